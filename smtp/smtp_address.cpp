/*
 * Parses free-form address text into a display name and a mailbox. It also checks a mailbox before
 * it goes between the brackets of an envelope command, and recognises the null reverse-path and
 * loopback host names. ParseAddress chooses a form from the first non-blank character and from
 * whether a "<" occurs anywhere in the text. At the end it moves a display name holding "@" into
 * an empty mailbox.
 */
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
  // A missing ">" takes the rest of the text: "Ann <a@b" gives "a@b"; the text inside is not
  // trimmed.
  return std::string(text.substr(start, close == npos ? npos : close - start));
}

// "box@host (Comment)": the first word is the mailbox and the comment names its owner.
bool SplitCommentForm(const std::string& firstWord, const std::string& rest,
                      ParsedAddress& result) {
  if (firstWord.find('@') == npos) return false;
  if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return false;
  result.mailbox = firstWord;
  // "a@b ( Ann )" gives mailbox "a@b" and name "Ann".
  result.displayName = Trim(std::string_view(rest).substr(1, rest.size() - 2));
  return true;
}

}  // namespace

ParsedAddress ParseAddress(std::string_view text) {
  ParsedAddress result;
  const bool hasAngle = text.find('<') != npos;
  // Only spaces are skipped; an empty or all-space text returns both fields empty.
  const std::size_t start = text.find_first_not_of(' ');
  if (start == npos) return result;

  const char first = text[start];
  if (first == '"' || first == '\'') {
    const std::size_t nameStart = start + 1;
    const std::size_t close = text.find(first, nameStart);
    // The name runs to the matching quote, or to the end when there is none: "'Ann' <a@b>" gives
    // Ann and a@b.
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
    // The text is split at the first space: "Ann a@b" gives name Ann and mailbox a@b, unless the
    // comment form matches.
    const std::string rest = space == npos ? std::string() : Trim(text.substr(space + 1));
    if (SplitCommentForm(firstWord, rest, result)) return result;
    result.displayName = firstWord;
    result.mailbox = rest;
  }

  // A bare "a@b" lands in displayName with rest empty, and moves here into mailbox.
  if (result.mailbox.empty() && result.displayName.find('@') != npos) {
    result.mailbox = std::move(result.displayName);
    result.displayName.clear();
  }
  return result;
}

std::string EnvelopeMailboxFault(std::string_view mailbox) {
  if (mailbox.empty()) return "the mailbox is empty";
  for (const char c : mailbox) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ') return "the mailbox holds a space";
    if (c == '<' || c == '>') return "the mailbox holds an angle bracket";
    // This is checked after the space test, so a tab is reported as a control character; bytes
    // from 0x80 up pass.
    if (byte < 0x20 || byte == 0x7F) return "the mailbox holds a control character";
  }
  return {};
}

bool IsNullReversePath(std::string_view text) { return smtp_strings::Trim(text) == "<>"; }

namespace {

bool IsDottedLoopback(std::string_view host) {
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (const char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3 && host.back() != '.';
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (smtp_strings::EqualsIgnoringCase(host, "localhost")) return true;
  if (host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  constexpr std::string_view kMappedPrefix = "::ffff:";
  if (host.size() > kMappedPrefix.size() &&
      smtp_strings::EqualsIgnoringCase(host.substr(0, kMappedPrefix.size()), kMappedPrefix))
    host = host.substr(kMappedPrefix.size());
  return IsDottedLoopback(host);
}
