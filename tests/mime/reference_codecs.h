// Independent, deliberately plain decoders that the encoders' output is checked against.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

// Strict RFC 4648 base64 decoding; nullopt for a bad character, bad padding or a bad length.
std::optional<std::string> DecodeBase64(std::string_view text);

// Quoted-printable decoding of one piece: "=XX" (upper-case hex) is a byte, "=" at the very end is
// a soft break, underscoreIsSpace turns "_" into a space (RFC 2047 Q). nullopt for a malformed escape.
std::optional<std::string> DecodeQuotedPrintable(std::string_view piece, bool underscoreIsSpace);

struct EncodedWord {
  std::string charset;
  char encoding = 0;
  std::string text;  // the encoded text between the third "?" and "?="
  std::string word;  // the whole word as written
};

// Splits a header value made of RFC 2047 encoded words joined by CR LF TAB; nullopt when any part
// is not a well-formed word.
std::optional<std::vector<EncodedWord>> SplitEncodedWords(std::string_view value);

// The bytes a header value of encoded words stands for, words joined without separators.
std::optional<std::string> DecodeEncodedWords(std::string_view value);

// A reproducible byte string of the given length drawn from the given alphabet (all bytes when empty).
std::string RandomBytes(std::size_t length, unsigned seed, std::string_view alphabet = {});

}  // namespace reference
