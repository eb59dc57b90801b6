// ParseEhloLine on the lines of an EHLO reply (the input cut at LF): the mechanisms it collects
// are non-empty upper-case words without blanks or "=", each listed once, each taken from an
// "AUTH" line that named it.
#include <QCoreApplication>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "smtp/smtp_client.h"

namespace {

class EhloParser : public TCustomSmtpClient {
 public:
  using TCustomSmtpClient::ParseEhloLine;
};

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication app(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  EhloParser parser;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

    const std::size_t before = parser.AuthTypesSupported().size();
    parser.ParseEhloLine(line);
    const auto& mechanisms = parser.AuthTypesSupported();
    if (mechanisms.size() > before) FUZZ_CHECK(Upper(line).find("AUTH") != std::string::npos);
    for (std::size_t i = before; i < mechanisms.size(); ++i) {
      const std::string& name = mechanisms[i];
      FUZZ_CHECK(!name.empty());
      FUZZ_CHECK(name == Upper(name));
      FUZZ_CHECK(name.find_first_of(" =") == std::string::npos);
      FUZZ_CHECK(Upper(line).find(name) != std::string::npos);
      FUZZ_CHECK(std::count(mechanisms.begin(), mechanisms.end(), name) == 1);
    }
  }
  return 0;
}
