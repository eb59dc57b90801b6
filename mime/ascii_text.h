// Small operations on 8-bit text that the MIME utilities, the SMTP client and the program share:
// ASCII case, trimming, byte sets and quoting. Bytes outside ASCII letters never change case.
#pragma once

#include <algorithm>
#include <bitset>
#include <string>
#include <string_view>

namespace ascii {

inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string Lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](char c) { return Lower(c); });
  return result;
}

inline std::string Upper(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](char c) { return Upper(c); });
  return result;
}

inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return Lower(x) == Lower(y); });
}

inline bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Without the bytes 0 to 32 at both ends.
inline std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Whether every byte of text is ASCII (below 0x80). Every byte is or-ed in, without stopping at
// the first 8-bit one, so that the loop works on many bytes at a time: whole body files are
// checked with it.
inline bool IsAscii(std::string_view text) {
  unsigned char any = 0;
  for (const char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// The set of the bytes of chars.
inline std::bitset<256> ByteSetOf(std::string_view chars) {
  std::bitset<256> set;
  for (const char c : chars) set.set(static_cast<unsigned char>(c));
  return set;
}

// value as the inside of a quoted string: a backslash before each double quote and backslash.
inline std::string QuotedStringContent(std::string_view value) {
  std::string quoted;
  quoted.reserve(value.size());
  for (const char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

}  // namespace ascii
