#include "app/login/netrc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/files/system_reason.h"
#include "app/report/message_text.h"
#include "app/text/windows1252.h"
#include "mime/ascii_text.h"

namespace {

// A netrc file is a few lines; anything larger is no netrc file.
constexpr std::size_t kMaxNetrcBytes = 1024 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Cuts the text into tokens, one at a time.
class NetrcTokens {
 public:
  explicit NetrcTokens(std::string_view text) : text_(text) {}

  std::optional<std::string> Next() {
    SkipBlanksAndComments();
    if (at_ >= text_.size()) return std::nullopt;
    return text_[at_] == '"' ? QuotedToken() : PlainToken();
  }

  // A macro definition runs from the line after its name to the next empty line (empty once
  // the CR of a CR LF line end is left out).
  void SkipMacroDefinition() {
    SkipRestOfLine();
    while (at_ < text_.size()) {
      const std::size_t start = at_;
      SkipRestOfLine();
      std::string_view line = text_.substr(start, at_ - start);
      if (line.ends_with('\n')) line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) return;
    }
  }

 private:
  // A "#" first on its line (after blanks) starts a comment that runs to the end of the line.
  void SkipBlanksAndComments() {
    while (at_ < text_.size()) {
      if (IsBlank(text_[at_])) {
        ++at_;
      } else if (text_[at_] == '#' && OnlyBlanksBeforeOnItsLine(at_)) {
        SkipRestOfLine();
      } else {
        return;
      }
    }
  }

  bool OnlyBlanksBeforeOnItsLine(std::size_t position) const {
    while (position > 0 && !IsLineEnd(text_[position - 1])) {
      if (!IsBlank(text_[position - 1])) return false;
      --position;
    }
    return true;
  }

  // Past the next LF, or to the end of the text.
  void SkipRestOfLine() {
    const std::size_t end = text_.find('\n', at_);
    at_ = end == std::string_view::npos ? text_.size() : end + 1;
  }

  std::string PlainToken() {
    std::string token;
    while (at_ < text_.size() && !IsBlank(text_[at_])) token += text_[at_++];
    return token;
  }

  // Between double quotes, a backslash taking the next character as it is. A quote left open
  // ends at the end of its line: a line break never becomes part of a token.
  std::string QuotedToken() {
    std::string token;
    ++at_;  // the opening quote
    while (at_ < text_.size() && text_[at_] != '"' && !IsLineEnd(text_[at_])) {
      if (text_[at_] == '\\') {
        ++at_;  // the character after it, unless the line ends there
        if (at_ >= text_.size() || IsLineEnd(text_[at_])) break;
      }
      token += text_[at_++];
    }
    if (at_ < text_.size() && text_[at_] == '"') ++at_;  // the closing quote
    return token;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

struct ParsedEntry {
  bool isDefault = false;
  std::string machine;
  NetrcEntry entry;
};

std::vector<ParsedEntry> ParseNetrc(std::string_view text) {
  std::vector<ParsedEntry> entries;
  NetrcTokens tokens(text);
  while (auto token = tokens.Next()) {
    if (*token == "machine") {
      entries.push_back({false, tokens.Next().value_or(""), {}});
    } else if (*token == "default") {
      entries.push_back({true, {}, {}});
    } else if (*token == "macdef") {
      tokens.Next();  // its name
      tokens.SkipMacroDefinition();
    } else if (*token == "login" || *token == "password" || *token == "account") {
      const std::string value = tokens.Next().value_or("");
      if (entries.empty()) continue;  // a value before any entry belongs to none
      if (*token == "login") entries.back().entry.login = value;
      if (*token == "password") entries.back().entry.password = value;
    }
    // Anything else is a word this reader does not know: passed over.
  }
  return entries;
}

bool Fits(const NetrcEntry& entry, std::string_view user) { return user.empty() || entry.login == user; }

// "Fichier netrc "path" : reason" (Windows-1252).
[[noreturn]] void ThrowNetrcError(const std::string& path, const std::string& reason) {
  throw NetrcError("Fichier netrc \"" + ShownParameter(path) + "\" : " + reason);
}

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

struct NetrcFile {
  std::string text;
  mode_t mode = 0;
  uid_t owner = 0;
};

// The file's content and mode, or nothing when it does not exist.
std::optional<NetrcFile> ReadNetrcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    ThrowNetrcError(path, SystemReason(errno));
  }
  const FdCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) ThrowNetrcError(path, SystemReason(errno));
  if (!S_ISREG(info.st_mode)) ThrowNetrcError(path, "ce n'est pas un fichier ordinaire");
  if (static_cast<std::size_t>(info.st_size) > kMaxNetrcBytes) ThrowNetrcError(path, "fichier trop volumineux");
  NetrcFile file{std::string(static_cast<std::size_t>(info.st_size), '\0'), info.st_mode, info.st_uid};
  std::size_t got = 0;
  while (got < file.text.size()) {
    const ssize_t count = ::read(fd, file.text.data() + got, file.text.size() - got);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) ThrowNetrcError(path, SystemReason(errno));
    if (count == 0) break;
    got += static_cast<std::size_t>(count);
  }
  file.text.resize(got);
  return file;
}

}  // namespace

std::optional<NetrcEntry> FindNetrcEntry(std::string_view text, std::string_view host, std::string_view user) {
  const std::vector<ParsedEntry> entries = ParseNetrc(text);
  for (const ParsedEntry& parsed : entries)
    if (!parsed.isDefault && ascii::EqualsIgnoringCase(parsed.machine, host) && Fits(parsed.entry, user)) return parsed.entry;
  for (const ParsedEntry& parsed : entries)
    if (parsed.isDefault && Fits(parsed.entry, user)) return parsed.entry;
  return std::nullopt;
}

std::string NetrcPath() {
  if (const char* named = std::getenv("NETRC"); named != nullptr && *named != '\0') return named;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home) + "/.netrc";
  return {};
}

std::optional<NetrcEntry> ReadNetrcEntry(const std::string& path, std::string_view host, std::string_view user) {
  const std::optional<NetrcFile> file = ReadNetrcFile(path);
  if (!file) return std::nullopt;
  std::optional<NetrcEntry> entry = FindNetrcEntry(file->text, host, user);
  // Whoever owns the file chooses the login and where the secret goes: only the user's own
  // file (or root's, as ssh takes it) is used.
  if (entry && file->owner != ::geteuid() && file->owner != 0)
    // "... appartient à un autre utilisateur (uid 1001) : refusé (chown le corrige)"
    ThrowNetrcError(path, "appartient \xE0 un autre utilisateur (uid " + std::to_string(file->owner) +
                              ") : refus\xE9 (chown le corrige)");
  // A password that others may read is no secret any more: refuse to use it, so that the user
  // learns of it, rather than send it.
  if (entry && !entry->password.empty() && (file->mode & (S_IRWXG | S_IRWXO)) != 0)
    // "... accessible à d'autres utilisateurs (mode 0644) : refusé, il contient des mots de passe"
    ThrowNetrcError(path, "accessible \xE0 d'autres utilisateurs (mode " + OctalMode(file->mode) +
                              ") : refus\xE9, il contient un mot de passe (chmod 600 le corrige)");
  return entry;
}
