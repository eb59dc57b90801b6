// Accounts kept in a configuration file: where and how the program sends, so that a command line
// or a sendmail caller names an account instead of carrying a server, a TLS form and a secret.
//
// The file, first found: $QUILLPOST_CONFIG, $XDG_CONFIG_HOME/quillpost/config (default
// ~/.config/quillpost/config), /etc/quillpost.conf. Its format:
//   # a comment                 blank lines and comments are skipped
//   default = work              before the first section only
//   [work]                      one section per account
//   host = mail.example.org
//   port = 587                  without it, the port follows tls: off 25, starttls 587, tls 465
//   tls = starttls              off, starttls, tls
//   user = me@example.org
//   password_command = pass show mail     (or password = ..., refused in a file others may read)
//   auth = plain                plain, login, cram-md5, xoauth2, oauthbearer
//   from = *@example.org        an address, or *@domain: the senders this account serves
//   ca_file = /etc/ssl/private-ca.pem
//   ehlo_name = host.example.org
//   allow_plaintext_auth = no   yes, no
//   queue = on                  on, off
// Values run to the end of the line, trimmed. An unknown key, a key other than "default" outside
// a section, a bad value or a file others may read that holds a password is a ConfigError naming
// the file and the line.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/request/server_address.h"
#include "smtp/smtp_client.h"

inline constexpr const char* ConfigFileVariable = "QUILLPOST_CONFIG";
inline constexpr const char* AccountVariable = "QUILLPOST_ACCOUNT";
inline constexpr const char* SystemConfigVariable = "QUILLPOST_SYSTEM_CONFIG";
// The system's configuration file: its accounts queue unless they say otherwise.
inline constexpr const char* SystemConfigFile = "/etc/quillpost.conf";

// The system's configuration file: $QUILLPOST_SYSTEM_CONFIG (tests name their own), else
// SystemConfigFile.
std::string SystemConfigPath();

// A configuration that cannot be used. what() names the file and the line ("FILE:LINE: reason",
// Windows-1252, French), never a secret.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Account {
  std::string name;
  std::string host;
  std::string port;  // decimal; from tls when the file names none
  ServerTls tls = ServerTls::none;
  std::string user;
  std::string passwordCommand;
  std::string password;  // a secret: never in a trace, a message or an error
  std::optional<TSmtpAuthType> auth;  // none: chosen from the server's offer
  std::string from;       // an address, "*@domain", or empty
  std::string caFile;
  std::string ehloName;
  bool allowPlaintextAuth = false;
  std::optional<bool> queue;  // none: the face's default
};

struct AccountsFile {
  std::string path;
  std::string defaultName;  // "default = NAME", or empty
  std::vector<Account> accounts;
};

// The configuration file's path, first found; nothing when there is none. $QUILLPOST_CONFIG, when
// set, is returned whether or not it exists: reading a missing file it names is an error.
std::optional<std::string> FindConfigFile();

// Reads and checks the file at path. Throws ConfigError.
AccountsFile ReadAccountsFile(const std::string& path);

// The account to send through: the one named (an -a option, else QUILLPOST_ACCOUNT, passed by
// the caller; empty for none), else the first whose from is envelopeSender's address (any case),
// else the first whose from is "*@domain" of its domain, else the default. Throws ConfigError
// for a name that no section holds; nothing when no rule chooses one.
const Account* ChooseAccount(const AccountsFile& file, std::string_view explicitName,
                             std::string_view envelopeSender);

// Whether account, read from the file at configPath, queues what cannot go now: its queue key,
// else on for the system's configuration file and off for a user's.
bool AccountQueues(const Account& account, std::string_view configPath);
