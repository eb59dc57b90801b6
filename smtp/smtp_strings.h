// Small byte-string helpers shared by the SMTP client's sources.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace smtp_strings {

// Without the bytes 0 to 32 at both ends.
inline std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// ASCII letters in upper case; every other byte unchanged.
inline std::string AsciiUpper(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return result;
}

inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return AsciiUpper(a) == AsciiUpper(b);
}

}  // namespace smtp_strings
