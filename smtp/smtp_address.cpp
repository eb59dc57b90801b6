#include "smtp/smtp_address.h"

#include "smtp/smtp_strings.h"

namespace {

constexpr auto npos = std::string_view::npos;

std::string Trim(std::string_view text) { return std::string(smtp_strings::Trim(text)); }

// The text after the "<" at or after from, up to the next ">" or the end; empty without a "<".
std::string AngleBracketed(std::string_view text, std::size_t from) {
  const std::size_t open = text.find('<', from);
  if (open == npos) return {};
  const std::size_t start = open + 1;
  const std::size_t close = text.find('>', start);
  return std::string(text.substr(start, close == npos ? npos : close - start));
}

// "box@host (Comment)": the first word is the mailbox and the comment names its owner.
bool SplitCommentForm(const std::string& firstWord, const std::string& rest,
                      ParsedAddress& result) {
  if (firstWord.find('@') == npos) return false;
  if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return false;
  result.mailbox = firstWord;
  result.displayName = Trim(std::string_view(rest).substr(1, rest.size() - 2));
  return true;
}

}  // namespace

ParsedAddress ParseAddress(std::string_view text) {
  ParsedAddress result;
  const bool hasAngle = text.find('<') != npos;
  const std::size_t start = text.find_first_not_of(' ');
  if (start == npos) return result;

  const char first = text[start];
  if (first == '"' || first == '\'') {
    const std::size_t nameStart = start + 1;
    const std::size_t close = text.find(first, nameStart);
    result.displayName = std::string(text.substr(nameStart, close == npos ? npos : close - nameStart));
    const std::size_t after = close == npos ? text.size() : close + 1;
    result.mailbox = hasAngle ? AngleBracketed(text, after) : Trim(text.substr(after));
  } else if (hasAngle) {
    const std::size_t open = text.find('<', start);
    result.displayName = Trim(text.substr(start, open - start));
    result.mailbox = AngleBracketed(text, open);
  } else {
    const std::size_t space = text.find(' ', start);
    const std::string firstWord = Trim(text.substr(start, space == npos ? npos : space - start));
    const std::string rest = space == npos ? std::string() : Trim(text.substr(space + 1));
    if (SplitCommentForm(firstWord, rest, result)) return result;
    result.displayName = firstWord;
    result.mailbox = rest;
  }

  if (result.mailbox.empty() && result.displayName.find('@') != npos) {
    result.mailbox = std::move(result.displayName);
    result.displayName.clear();
  }
  return result;
}
