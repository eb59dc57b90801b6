#include "smtp/ehlo_capabilities.h"

#include <algorithm>

#include "smtp/smtp_strings.h"

namespace {

void AddOnce(std::vector<std::string>& list, std::string word) {
  if (std::find(list.begin(), list.end(), word) == list.end()) list.push_back(std::move(word));
}

// The word after the code of "250-PIPELINING" or "250 SIZE 1000"; empty when there is none.
std::string_view KeywordOf(std::string_view line) {
  const ReplyNumber number = ReadNumber(line);
  if (number.next >= line.size()) return {};
  const std::string_view rest = smtp_strings::Trim(line.substr(number.next + 1));
  return rest.substr(0, rest.find(' '));
}

// The text after the code and the character that follows it, trimmed, upper case; empty for a
// line too short to name anything.
std::string ExtensionText(std::string_view line) {
  std::string text = smtp_strings::AsciiUpper(smtp_strings::Trim(line));
  if (text.size() < 10) return {};
  return text.substr(4);
}

// "AUTH LOGIN PLAIN" or "AUTH=LOGIN PLAIN": each mechanism it names.
void ReadAuthMechanisms(std::string text, std::vector<std::string>& mechanisms) {
  if (!text.starts_with("AUTH ") && !text.starts_with("AUTH=")) return;
  text.erase(0, 5);
  std::replace(text.begin(), text.end(), '=', ' ');
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    const std::string_view piece = smtp_strings::Trim(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    if (!piece.empty()) AddOnce(mechanisms, std::string(piece));
  }
}

}  // namespace

bool EhloCapabilities::Offers(std::string_view keyword) const {
  return std::find(keywords.begin(), keywords.end(), smtp_strings::AsciiUpper(keyword)) != keywords.end();
}

EhloCapabilities ReadEhloCapabilities(const SmtpReply& reply) {
  EhloCapabilities offered;
  for (std::size_t i = 0; i < reply.lines.size(); ++i) {
    const std::string_view line = reply.lines[i];
    const std::string_view keyword = i == 0 ? std::string_view() : KeywordOf(line);
    if (!keyword.empty() && offered.keywords.size() < EhloCapabilities::MaxKeywords)
      AddOnce(offered.keywords, smtp_strings::AsciiUpper(keyword));
    const std::string text = ExtensionText(line);
    if (text == "STARTTLS") offered.startTls = true;
    ReadAuthMechanisms(text, offered.authMechanisms);
  }
  return offered;
}
