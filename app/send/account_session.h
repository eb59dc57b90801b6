// A session through an account of the configuration file (login/accounts.h).
#pragma once

#include <optional>
#include <string_view>

#include "app/login/accounts.h"
#include "app/send/smtp_trace.h"
#include "smtp/smtp_blocking_client.h"

// Sets client up to send through account: the host (its A-label), port, TLS form, CA file, the
// login (the password, else the first line of the password command, else the secret the
// environment or the netrc file keeps for the host and user; the mechanism of auth, else chosen
// from the server's offer; no user: no login), whether a login may go in clear, a session that opens with
// EHLO (HELO only when EHLO is refused) and uses what the server offers, and the name given in
// EHLO/HELO and in Message-IDs (ehlo_name, else the host's fully qualified name, else its short
// name). Notes what it chose on trace (never the secret). A login that would cross the network
// in clear is refused before any connection, as for a server parameter, unless the account
// allows it. Throws CredentialsError, NetrcError, FileReadError (the CA file).
void ApplyAccount(const Account& account, TSyncSmtpCli& client, SmtpTrace* trace);

// The account a batch line names in place of its server: "@work" the account [work]; "@" alone
// the one QUILLPOST_ACCOUNT names, else the one sender's address chooses, else the default.
// userName, when not empty (the "/user" of the line), replaces the account's user; its queue key
// is always set, the file's default filled in (AccountQueues). Nothing when
// server names no account. Throws ConfigError (no configuration file, a bad line, no such
// account).
std::optional<Account> AccountOfBatchServer(std::string_view server, std::string_view userName,
                                            std::string_view sender);
