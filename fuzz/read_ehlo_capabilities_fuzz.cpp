// ReadEhloCapabilities on an EHLO reply (the input cut at LF into its lines): the keywords and
// the mechanisms it gives are non-empty upper-case words without blanks, each listed once and
// each found in the reply; at most MaxKeywords keywords; a mechanism has no "=" and comes from a
// line that names AUTH.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "smtp/ehlo_capabilities.h"
#include "smtp/smtp_strings.h"

namespace {

SmtpReply ReplyOf(std::string_view input) {
  SmtpReply reply;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    reply.AddLine(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  return reply;
}

bool InSomeLine(const SmtpReply& reply, const std::string& word, std::string_view alsoNamed = {}) {
  return std::any_of(reply.lines.begin(), reply.lines.end(), [&](const std::string& line) {
    const std::string upper = smtp_strings::AsciiUpper(line);
    return upper.find(word) != std::string::npos && upper.find(alsoNamed) != std::string::npos;
  });
}

void CheckWords(const std::vector<std::string>& words, const SmtpReply& reply, std::string_view alsoNamed) {
  for (const std::string& word : words) {
    FUZZ_CHECK(!word.empty());
    FUZZ_CHECK(word == smtp_strings::AsciiUpper(word));
    FUZZ_CHECK(word.find(' ') == std::string::npos);
    FUZZ_CHECK(std::count(words.begin(), words.end(), word) == 1);
    FUZZ_CHECK(InSomeLine(reply, word, alsoNamed));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const SmtpReply reply = ReplyOf(std::string_view(reinterpret_cast<const char*>(data), size));
  const EhloCapabilities offered = ReadEhloCapabilities(reply);
  FUZZ_CHECK(offered.keywords.size() <= EhloCapabilities::MaxKeywords);
  CheckWords(offered.keywords, reply, {});
  CheckWords(offered.authMechanisms, reply, "AUTH");
  for (const std::string& mechanism : offered.authMechanisms) FUZZ_CHECK(mechanism.find('=') == std::string::npos);
  for (const std::string& keyword : offered.keywords) FUZZ_CHECK(offered.Offers(keyword));
  return 0;
}
