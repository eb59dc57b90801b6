// The account a sendmail run goes through, and the client set up for it: shared by the face and
// by the flush of its queue.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/login/accounts.h"
#include "app/send/smtp_trace.h"
#include "app/sendmail/sendmail_send.h"

struct LoadedAccount {
  Account account;
  std::string configPath;
  bool queues = false;  // AccountQueues
};

// The path of the system's configuration file when it is the one this run finds and the caller
// may not read it (it holds root's secret): such a run hands its message to root through the drop
// folder (drop_folder.h). Nothing for root, or when another file comes first, or it can be read.
std::optional<std::string> UnreadableSystemConfig();

// The account named (else QUILLPOST_ACCOUNT, else the one senderHint chooses, else the default)
// of the configuration file, or the failure (status 78) that says why there is none.
std::variant<LoadedAccount, SendmailFailure> LoadAccount(std::string_view name, std::string_view senderHint);

// Sets client up for account: DSN, time limits, the trace when asked for (verbose or
// QUILLPOST_TRACE), server and login. The failure (77, 78) when the account cannot be used.
std::optional<SendmailFailure> SetUpClient(SendmailClient& client, const Account& account, const DsnRequest& dsn,
                                           bool verbose, std::optional<SmtpTrace>& trace);
