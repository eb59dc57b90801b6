/*
 * Reads the account file and picks an account from it. ReadAccountsFile loads the file through
 * ReadPrivateFile and hands its text to AccountsParser, which walks it line by line: an optional
 * default line before any section, [name] lines that open accounts, and key = value lines sent
 * through kAccountKeys to a setter that checks and stores the value. Every fault throws
 * ConfigError with the path and line, so a file is taken whole or not at all. FindConfigFile
 * chooses which file to read, ChooseAccount picks an account by name, by sender address or by
 * default, and AccountQueues decides whether to queue.
 */
#include "app/login/accounts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "app/files/system_reason.h"
#include "app/login/credentials.h"
#include "app/login/private_file.h"
#include "app/report/message_text.h"
#include "mime/ascii_text.h"

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// A fault of a value: why it is refused (Windows-1252), or nothing when it is taken.
using ValueFault = std::optional<std::string>;

// "tls "x" inconnu (off, starttls ou tls)": the value as a message names it.
std::string Quoted(std::string_view value) { return "\"" + ShownParameter(value) + "\""; }

ValueFault SetPort(Account& account, std::string_view value) {
  // At most five characters, all of them digits, so atoi cannot overflow. "0", "65536" or "8a" end
  // up as 0 or out of range and are refused, and "0587" is stored as "587" because the number is
  // written back.
  const bool digits = value.size() <= 5 && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  const int number = digits ? std::atoi(std::string(value).c_str()) : 0;
  if (number < 1 || number > 65535) return "port " + Quoted(value) + " invalide (1 \xE0 65535)";
  account.port = std::to_string(number);
  return std::nullopt;
}

// Only these lowercase forms match; "TLS" or "StartTLS" is refused.
ValueFault SetTls(Account& account, std::string_view value) {
  static constexpr std::pair<std::string_view, ServerTls> kForms[] = {
      {"off", ServerTls::none}, {"starttls", ServerTls::startTls}, {"tls", ServerTls::implicit}};
  for (const auto& [name, tls] : kForms) {
    if (value != name) continue;
    account.tls = tls;
    return std::nullopt;
  }
  return "tls " + Quoted(value) + " inconnu (off, starttls ou tls)";
}

ValueFault SetAuth(Account& account, std::string_view value) {
  // account.auth is set even for an unknown name; the fault makes the parse throw, so that account
  // is never returned.
  account.auth = MechanismNamed(value);
  if (account.auth) return std::nullopt;
  return "auth " + Quoted(value) + " inconnu (plain, login, cram-md5, xoauth2 ou oauthbearer)";
}

// "yes"/"no", "on"/"off": which value is true.
std::optional<bool> Switch(std::string_view value, std::string_view yes, std::string_view no) {
  if (value == yes) return true;
  if (value == no) return false;
  return std::nullopt;
}

ValueFault SetAllowPlaintextAuth(Account& account, std::string_view value) {
  const auto allowed = Switch(value, "yes", "no");
  if (!allowed) return "allow_plaintext_auth " + Quoted(value) + " : yes ou no attendu";
  account.allowPlaintextAuth = *allowed;
  return std::nullopt;
}

ValueFault SetQueue(Account& account, std::string_view value) {
  // A bad value leaves queue empty, but the fault ends the parse, so no account keeps that state.
  account.queue = Switch(value, "on", "off");
  if (!account.queue) return "queue " + Quoted(value) + " : on ou off attendu";
  return std::nullopt;
}

bool HoldsBlank(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// An address (local@domain) or "*@domain", without blanks or angle brackets.
ValueFault SetFrom(Account& account, std::string_view value) {
  const std::size_t at = value.rfind('@');
  // The last @ splits the local part from the domain. "*@example.org" passes, with * only as the
  // whole local part, while "a*@x", "@x", "a@" and "a b@x" are refused.
  const bool wellFormed = at != std::string_view::npos && at > 0 && at + 1 < value.size() && !HoldsBlank(value) &&
                          value.find_first_of("<>") == std::string_view::npos &&
                          (value.find('*') == std::string_view::npos || value.substr(0, at) == "*");
  if (!wellFormed) return "from " + Quoted(value) + " : une adresse ou *@domaine attendu";
  account.from = value;
  return std::nullopt;
}

ValueFault SetHost(Account& account, std::string_view value) {
  if (HoldsBlank(value)) return "host " + Quoted(value) + " : un nom sans espace attendu";
  account.host = value;
  return std::nullopt;
}

ValueFault SetEhloName(Account& account, std::string_view value) {
  if (HoldsBlank(value)) return "ehlo_name " + Quoted(value) + " : un nom sans espace attendu";
  account.ehloName = value;
  return std::nullopt;
}

// A key whose value is taken as it is.
template <std::string Account::*field>
ValueFault SetText(Account& account, std::string_view value) {
  // Used for the keys that need no check of their own; ParseLine has already refused empty values
  // and control characters.
  account.*field = value;
  return std::nullopt;
}

struct AccountKey {
  std::string_view name;
  ValueFault (*set)(Account&, std::string_view);
};

// The only keys a section accepts. Each setter returns a fault instead of throwing, so the parser
// can add the file and line.
constexpr AccountKey kAccountKeys[] = {
    {"host", SetHost},
    {"port", SetPort},
    {"tls", SetTls},
    {"user", SetText<&Account::user>},
    {"password_command", SetText<&Account::passwordCommand>},
    {"password", SetText<&Account::password>},
    {"auth", SetAuth},
    {"from", SetFrom},
    {"ca_file", SetText<&Account::caFile>},
    {"ehlo_name", SetEhloName},
    {"allow_plaintext_auth", SetAllowPlaintextAuth},
    {"queue", SetQueue},
};

const AccountKey* KeyNamed(std::string_view name) {
  for (const AccountKey& key : kAccountKeys)
    if (key.name == name) return &key;
  return nullptr;
}

bool HoldsControlCharacter(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab is allowed inside a value; any other C0 byte, such as a stray CR, or DEL is refused.
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
  });
}

std::string_view DefaultPortFor(ServerTls tls) {
  switch (tls) {
    case ServerTls::startTls: return "587";
    case ServerTls::implicit: return "465";
    case ServerTls::none: break;
  }
  return "25";
}

// Reads the lines of one file into an AccountsFile, line by line.
class AccountsParser {
 public:
  AccountsParser(std::string path, const PrivateFile& file) : file_(file) { result_.path = std::move(path); }

  // Line numbers count from 1 and include comments and blank lines, so they match what an editor
  // shows. The last section is checked only after the loop, and the default only once every
  // section name is known.
  AccountsFile Parse() {
    std::string_view text = file_.text;
    // A leading UTF-8 byte-order mark is skipped, so the first line's key or [name] is still
    // recognised.
    if (text.starts_with(kUtf8Mark)) text.remove_prefix(kUtf8Mark.size());
    while (!text.empty()) {
      ++lineNumber_;
      // For "a\nb", end is 1, "a" is parsed and two bytes are removed. Then find fails, end
      // becomes 1 and min(2, 1) removes the last byte, so a final line without a newline is still
      // read.
      const std::size_t end = std::min(text.find('\n'), text.size());
      ParseLine(ascii::Trim(text.substr(0, end)));
      text.remove_prefix(std::min(end + 1, text.size()));
    }
    EndSection();
    CheckDefault();
    return std::move(result_);
  }

 private:
  // line is where the section's [name] stands, for the missing-host fault; keyLines holds the
  // first line of each key, for the duplicate fault.
  struct SectionFacts {
    int line = 0;
    std::map<std::string, int, std::less<>> keyLines;
  };

  // Fail never returns, so the steps that follow a check in the calling method run only for input
  // that passed it.
  [[noreturn]] void Fail(int line, const std::string& reason) const {
    throw ConfigError(ShownParameter(result_.path) + ":" + std::to_string(line) + ": " + reason);
  }

  void ParseLine(std::string_view line) {
    // Only whole-line comments: a # after a value stays part of the value.
    if (line.empty() || line.front() == '#') return;
    if (line.front() == '[') return StartSection(line);
    const std::size_t equals = line.find('=');
    // "ligne sans "=" : « clé = valeur » ou « [nom] » attendu"
    if (equals == std::string_view::npos) Fail(lineNumber_, "ligne sans \"=\" (cl\xE9 = valeur ou [nom] attendu)");
    const std::string_view key = ascii::Trim(line.substr(0, equals));
    const std::string_view value = ascii::Trim(line.substr(equals + 1));
    // An empty value is refused, so "key =" can never clear a field.
    if (value.empty()) Fail(lineNumber_, Quoted(key) + " sans valeur");
    if (HoldsControlCharacter(value)) Fail(lineNumber_, Quoted(key) + " : caract\xE8re de contr\xF4le dans la valeur");
    // Until the first [name] there is no account, so keys before it go to SetOutsideSections.
    if (result_.accounts.empty())
      SetOutsideSections(key, value);
    else
      SetInSection(key, value);
  }

  void SetOutsideSections(std::string_view key, std::string_view value) {
    // A known account key before the first section gets its own message, and an unknown one
    // another; both are refused.
    if (key != "default") {
      if (KeyNamed(key) == nullptr) Fail(lineNumber_, "cl\xE9 inconnue " + Quoted(key));
      Fail(lineNumber_, Quoted(key) + " hors d'une section (un [nom] doit la pr\xE9" "c\xE9" "der)");
    }
    if (defaultLine_ != 0) Fail(lineNumber_, "\"default\" d\xE9j\xE0 donn\xE9 ligne " + std::to_string(defaultLine_));
    result_.defaultName = value;
    defaultLine_ = lineNumber_;
  }

  void SetInSection(std::string_view key, std::string_view value) {
    const AccountKey* known = KeyNamed(key);
    if (key == "default") Fail(lineNumber_, "\"default\" seulement avant la premi\xE8re section");
    if (known == nullptr) Fail(lineNumber_, "cl\xE9 inconnue " + Quoted(key));
    // emplace keeps the first line on a repeat, so the message names where the key first appeared.
    const auto [seen, first] = section_.keyLines.emplace(std::string(key), lineNumber_);
    if (!first) Fail(lineNumber_, Quoted(key) + " d\xE9j\xE0 donn\xE9 ligne " + std::to_string(seen->second));
    // Checked at the key itself, so the fault carries the password line; both checks look at
    // file_, the file as it was read.
    if (key == "password") RefuseExposedPassword();
    if (key == "password" || key == "password_command") RefuseForeignOwner();
    if (const ValueFault fault = known->set(result_.accounts.back(), value)) Fail(lineNumber_, *fault);
  }

  // A password in a file that others may read is refused; so is a password, or a command to
  // run, in a file that another user owns.
  void RefuseExposedPassword() const {
    if (const auto refusal = ExposedSecretRefusal(file_)) Fail(lineNumber_, *refusal);
  }
  void RefuseForeignOwner() const {
    if (const auto refusal = ForeignOwnerRefusal(file_)) Fail(lineNumber_, *refusal);
  }

  void StartSection(std::string_view line) {
    // For "[work]" the inner text is "work". A line without a closing bracket only loses its [
    // here and is refused by the check below.
    const std::string_view name = ascii::Trim(line.substr(1, line.size() - 1 - (line.ends_with(']') ? 1 : 0)));
    if (!line.ends_with(']') || name.empty() || name.find_first_of("[]") != std::string_view::npos ||
        HoldsControlCharacter(name))
      Fail(lineNumber_, "section mal form\xE9" "e ([nom] attendu)");
    // Names are compared exactly after trimming, so [Work] and [work] are two sections.
    if (const auto previous = sectionLines_.find(name); previous != sectionLines_.end())
      Fail(lineNumber_, "section [" + ShownParameter(name) + "] d\xE9j\xE0 d\xE9" "finie ligne " +
                            std::to_string(previous->second));
    // EndSection works on accounts.back(), so the previous account is closed before the new one is
    // appended.
    EndSection();
    sectionLines_.emplace(std::string(name), lineNumber_);
    section_ = SectionFacts{lineNumber_, {}};
    result_.accounts.emplace_back().name = name;
  }

  void EndSection() {
    if (result_.accounts.empty()) return;
    Account& account = result_.accounts.back();
    if (account.host.empty()) Fail(section_.line, "section [" + ShownParameter(account.name) + "] sans host");
    // Run after all of the section's keys, so the default port follows tls wherever the tls line
    // stands: starttls 587, tls 465, off or absent 25.
    if (account.port.empty()) account.port = DefaultPortFor(account.tls);
  }

  // Run after the last section, so default may name a section defined further down.
  void CheckDefault() const {
    if (defaultLine_ != 0 && !sectionLines_.contains(result_.defaultName))
      Fail(defaultLine_, "default : aucune section [" + ShownParameter(result_.defaultName) + "]");
  }

  const PrivateFile& file_;
  AccountsFile result_;
  int lineNumber_ = 0;
  int defaultLine_ = 0;
  SectionFacts section_;
  std::map<std::string, int, std::less<>> sectionLines_;
};

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The mailbox of a sender written "Name <box>" or "<box>"; the text itself otherwise.
std::string_view MailboxOf(std::string_view sender) {
  const std::size_t open = sender.rfind('<');
  const std::size_t close = sender.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open)
    return ascii::Trim(sender.substr(open + 1, close - open - 1));
  return ascii::Trim(sender);
}

}  // namespace

std::string SystemConfigPath() {
  // A non-empty SystemConfigVariable replaces the built-in path; an empty one counts as unset.
  if (std::string named = Environment(SystemConfigVariable); !named.empty()) return named;
  return SystemConfigFile;
}

std::optional<std::string> FindConfigFile() {
  // A file the user names is the one meant: when it is missing, reading it says so, rather than
  // another file being used in its place.
  if (std::string named = Environment(ConfigFileVariable); !named.empty()) return named;
  std::vector<std::string> candidates;
  // XDG_CONFIG_HOME is used only when it is absolute; otherwise HOME is used. Without either, only
  // the system path is tried.
  if (const std::string xdg = Environment("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/')
    candidates.push_back(xdg + "/quillpost/config");
  else if (const std::string home = Environment("HOME"); !home.empty())
    candidates.push_back(home + "/.config/quillpost/config");
  candidates.push_back(SystemConfigPath());
  // The first path that stat finds wins even if it cannot be read; reading it then reports why.
  for (std::string& path : candidates)
    if (Exists(path)) return std::move(path);
  return std::nullopt;
}

AccountsFile ReadAccountsFile(const std::string& path) {
  std::optional<PrivateFile> file;
  try {
    file = ReadPrivateFile(path);
  } catch (const PrivateFileError& error) {
    throw ConfigError(ShownParameter(path) + ": " + error.what());
  }
  // ReadPrivateFile giving nothing is reported as a missing file.
  if (!file) throw ConfigError(ShownParameter(path) + ": " + SystemReason(ENOENT));
  return AccountsParser(path, *file).Parse();
}

// Null when there is no explicit name, no from match and no default; an explicit name that matches
// no account throws instead.
const Account* ChooseAccount(const AccountsFile& file, std::string_view explicitName,
                             std::string_view envelopeSender) {
  const auto named = [&file](std::string_view name) {
    const auto found = std::find_if(file.accounts.begin(), file.accounts.end(),
                                     [name](const Account& account) { return account.name == name; });
    return found == file.accounts.end() ? nullptr : &*found;
  };
  if (!explicitName.empty()) {
    if (const Account* account = named(explicitName)) return account;
    throw ConfigError(ShownParameter(file.path) + ": aucun compte [" + ShownParameter(explicitName) + "]");
  }
  const std::string_view mailbox = MailboxOf(envelopeSender);
  const std::size_t at = mailbox.rfind('@');
  if (at != std::string_view::npos) {
    // The address itself wins over a domain that also serves it.
    for (const Account& account : file.accounts)
      if (ascii::EqualsIgnoringCase(account.from, mailbox)) return &account;
    const std::string anyOfDomain = "*" + std::string(mailbox.substr(at));
    for (const Account& account : file.accounts)
      if (ascii::EqualsIgnoringCase(account.from, anyOfDomain)) return &account;
  }
  // In a file read through Parse, a default naming no section was already refused, so named finds
  // it.
  return file.defaultName.empty() ? nullptr : named(file.defaultName);
}

bool AccountQueues(const Account& account, std::string_view configPath) {
  // An account without a queue line queues only when configPath equals SystemConfigPath() as text;
  // a user's own file needs queue = on.
  return account.queue.value_or(configPath == SystemConfigPath());
}
