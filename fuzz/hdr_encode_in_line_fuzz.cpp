// HdrEncodeInLine on any text: the result is encoded words of printable ASCII, joined only by
// CR LF TAB, each word no longer than the column asked for when folding, and the words decode
// back to the text exactly.
//
// Input: flags (bit 0: Q else B, bit 1: fold, bit 2: MailSpecials), maxCol (1 byte), charset
// length % 16 and its bytes, then the text.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "mime/mime_utils.h"

namespace {

constexpr std::string_view kSeparator = "\r\n\t";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string DecodeQ(std::string_view payload) {
  std::string bytes;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '_') {
      bytes.push_back(' ');
    } else if (payload[i] == '=') {
      FUZZ_CHECK(i + 2 < payload.size());
      const int high = HexValue(payload[i + 1]), low = HexValue(payload[i + 2]);
      FUZZ_CHECK(high >= 0 && low >= 0);
      bytes.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      bytes.push_back(payload[i]);
    }
  }
  return bytes;
}

bool IsPlainCharsetName(std::string_view charSet) {
  for (char c : charSet) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 3) return 0;
  const auto flags = static_cast<unsigned char>(in[0]);
  const int maxCol = static_cast<unsigned char>(in[1]);
  const std::size_t charsetLength = static_cast<unsigned char>(in[2]) % 16;
  in.remove_prefix(3);
  const std::string_view charSet = in.substr(0, charsetLength);
  in.remove_prefix(charSet.size());
  const std::string_view text = in;

  const char encType = (flags & 1) ? 'Q' : 'B';
  const bool doFold = (flags & 2) != 0;
  const ByteSet specials = (flags & 4) ? MailSpecials : ByteSet();

  std::string encoded;
  try {
    encoded = HdrEncodeInLine(text, specials, encType, charSet, maxCol, doFold);
  } catch (const std::runtime_error&) {
    FUZZ_CHECK(charSet.size() < 4);
    return 0;
  }
  FUZZ_CHECK(charSet.size() >= 4);
  if (!IsPlainCharsetName(charSet)) return 0;  // the checks below read the words back

  std::string prefix = "=?";
  for (char c : charSet) prefix.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  prefix += std::string("?") + encType + "?";
  const int foldColumn = maxCol < 25 ? 25 : maxCol;

  if (encoded.empty()) {
    FUZZ_CHECK(text.empty());
    return 0;
  }
  std::string decoded;
  std::string_view rest = encoded;
  while (true) {
    const std::size_t end = rest.find(kSeparator);
    const std::string_view word = rest.substr(0, end);
    for (char c : word) FUZZ_CHECK(c > ' ' && c < 127);
    FUZZ_CHECK(word.size() >= prefix.size() + 2 && word.starts_with(prefix) && word.ends_with("?="));
    if (doFold && charSet.size() <= 12) FUZZ_CHECK(static_cast<int>(word.size()) <= foldColumn);
    const std::string_view payload = word.substr(prefix.size(), word.size() - prefix.size() - 2);
    FUZZ_CHECK(payload.find("?=") == std::string_view::npos);
    decoded += encType == 'B' ? DecodeTextBase64(payload) : DecodeQ(payload);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + kSeparator.size());
  }
  FUZZ_CHECK(decoded == text);
  return 0;
}
