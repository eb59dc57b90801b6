/*
 * Finds and loads the account a sendmail run sends through, detects a non-root caller whose
 * configuration file is the system one it may not open, and prepares the SMTP client for an
 * account. Each function turns configuration and credential exceptions into a SendmailFailure with
 * a status and a one-line reason, so callers never see those exceptions.
 */
#include "app/sendmail/sendmail_account.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "app/login/credentials.h"
#include "app/send/account_session.h"
#include "app/send/time_limits.h"

std::variant<LoadedAccount, SendmailFailure> LoadAccount(std::string_view name, std::string_view senderHint) {
  const std::optional<std::string> path = FindConfigFile();
  // With no configuration file at all the run fails with the configuration status, and the reason
  // names the places looked at.
  if (!path)
    return SendmailFailure{SendmailConfigError, std::string("aucun fichier de configuration ($") + ConfigFileVariable +
                                                    ", ~/.config/quillpost/config, /etc/quillpost.conf)"};
  try {
    const AccountsFile file = ReadAccountsFile(*path);
    std::string chosen(name);
    // An empty name (no -a) falls back to the account variable; when that is unset, chosen stays
    // empty and ChooseAccount gets only the sender hint to go by.
    if (chosen.empty())
      if (const char* variable = std::getenv(AccountVariable); variable != nullptr) chosen = variable;
    const Account* account = ChooseAccount(file, chosen, senderHint);
    if (account == nullptr)
      return SendmailFailure{SendmailConfigError,
                             "aucun compte de " + OneLine(*path) + " ne convient (ni -a, ni from, ni default)"};
    // Whether the account queues is settled once here, from the account and the file's path.
    return LoadedAccount{*account, *path, AccountQueues(*account, *path)};
  } catch (const ConfigError& error) {
    return SendmailFailure{SendmailConfigError, OneLine(error.what())};
  }
}

std::optional<std::string> UnreadableSystemConfig() {
  // An effective uid of 0 returns nothing at once, so only other users are ever sent to the drop
  // folder.
  if (::geteuid() == 0) return std::nullopt;
  const std::optional<std::string> path = FindConfigFile();
  if (!path || *path != SystemConfigPath()) return std::nullopt;
  // The open only probes permission and is closed at once; O_NONBLOCK keeps a FIFO at that path
  // from blocking the probe.
  const int fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Only EACCES counts as unreadable; a missing file or any other error gives nothing, leaving
  // LoadAccount to report it.
  if (errno != EACCES) return std::nullopt;
  return path;
}

std::optional<SendmailFailure> SetUpClient(SendmailClient& client, const Account& account, const DsnRequest& dsn,
                                           bool verbose, std::optional<SmtpTrace>& trace) {
  client.SetDsn(dsn);
  const TimeLimits limits = ProgramTimeLimits();
  client.SetTimeout(limits.replySeconds);
  client.SetDataEndTimeout(limits.dataEndSeconds);
  // The trace writes to standard error and is attached before ApplyAccount, so whatever
  // ApplyAccount does with the client can be traced.
  if (verbose || TraceRequested()) trace.emplace(std::cerr).Attach(client);
  try {
    ApplyAccount(account, client, trace ? &*trace : nullptr);
  } catch (const CredentialsError& error) {
    return SendmailFailure{SendmailSecretRefused, OneLine(error.what())};
  } catch (const std::exception& error) {
    return SendmailFailure{SendmailConfigError, OneLine(error.what())};
  }
  return std::nullopt;
}
