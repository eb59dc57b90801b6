#include "app/login/netrc.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "app/login/private_file.h"
#include "app/report/message_text.h"
#include "app/text/windows1252.h"
#include "mime/ascii_text.h"

namespace {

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
  std::optional<PrivateFile> file;
  try {
    file = ReadPrivateFile(path);
  } catch (const PrivateFileError& error) {
    ThrowNetrcError(path, error.what());
  }
  if (!file) return std::nullopt;
  std::optional<NetrcEntry> entry = FindNetrcEntry(file->text, host, user);
  if (!entry) return entry;
  if (const auto refusal = ForeignOwnerRefusal(*file)) ThrowNetrcError(path, *refusal);
  // Refused rather than sent, so that the user learns of it.
  if (!entry->password.empty())
    if (const auto refusal = ExposedSecretRefusal(*file)) ThrowNetrcError(path, *refusal);
  return entry;
}
