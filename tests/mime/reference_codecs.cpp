/*
 * Plain decoders that check the encoders' output, plus a seeded byte generator. DecodeEncodedWords
 * splits a header value with SplitEncodedWords. It then decodes each word's text with DecodeBase64
 * when the encoding letter is 'B', and otherwise with DecodeQuotedPrintable reading underscores as
 * spaces, and concatenates the bytes. Each decoder returns nullopt at the first malformed input
 * rather than guessing, so a check that needs a value fails on malformed encoder output.
 */
#include "tests/mime/reference_codecs.h"

#include <random>

namespace reference {

namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Only upper-case hex digits are found, so an escape such as "=e9" makes the decoder return
// nullopt.
std::optional<unsigned> HexValue(char c) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  const auto at = kDigits.find(c);
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<unsigned>(at);
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t group = 0; group < text.size(); group += 4) {
    // Padding is accepted only in the last group of four.
    const bool last = group + 4 == text.size();
    unsigned bits = 0;
    int pads = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[group + k];
      if (c == '=') {
        // "=" may appear only at offsets 2 or 3 of that group: "QQ==" is accepted, "Q===" is not.
        if (!last || k < 2) return std::nullopt;
        ++pads;
        // A pad counts as six zero bits, so four symbols always fill 24 bits. For "QQ==": 16, then
        // 16*64+16 = 1040, then 1040 << 12 = 0x410000; the top byte is 0x41 and 3 - 2 = 1 byte is
        // appended.
        bits <<= 6;
        continue;
      }
      // Once a pad has been seen, any later data character makes the group invalid.
      if (pads > 0) return std::nullopt;  // data after a pad
      const auto value = kBase64Alphabet.find(c);
      if (value == std::string_view::npos) return std::nullopt;
      bits = (bits << 6) | static_cast<unsigned>(value);
    }
    const char bytes[3] = {static_cast<char>(bits >> 16), static_cast<char>((bits >> 8) & 0xFF),
                           static_cast<char>(bits & 0xFF)};
    out.append(bytes, static_cast<std::size_t>(3 - pads));
  }
  return out;
}

std::optional<std::string> DecodeQuotedPrintable(std::string_view piece, bool underscoreIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '_' && underscoreIsSpace) {
      out.push_back(' ');
    } else if (c != '=') {
      out.push_back(c);
    } else if (i + 1 == piece.size()) {
      break;  // soft break
    } else {
      // Fewer than two characters after "=" make a truncated escape.
      if (i + 2 >= piece.size()) return std::nullopt;
      const auto high = HexValue(piece[i + 1]), low = HexValue(piece[i + 2]);
      if (!high || !low) return std::nullopt;
      out.push_back(static_cast<char>(*high * 16 + *low));
      i += 2;
    }
  }
  return out;
}

std::optional<std::vector<EncodedWord>> SplitEncodedWords(std::string_view value) {
  std::vector<EncodedWord> words;
  std::size_t at = 0;
  while (true) {
    // Words must be joined by exactly CR LF TAB; any other separator leaves a part that fails the
    // word checks below.
    const auto end = value.find("\r\n\t", at);
    const std::string_view word = value.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // =?charset?X?text?=
    if (word.size() < 8 || !word.starts_with("=?") || !word.ends_with("?=")) return std::nullopt;
    const auto q1 = word.find('?', 2);
    // The charset ends at the first "?" after "=?"; the encoding is the single character after it,
    // which must be followed by a third "?".
    if (q1 == std::string_view::npos || q1 + 2 >= word.size() || word[q1 + 2] != '?') return std::nullopt;
    // The text lies between the third "?" and the closing "?=".
    const std::string_view text = word.substr(q1 + 3, word.size() - 2 - (q1 + 3));
    if (text.find('?') != std::string_view::npos) return std::nullopt;
    words.push_back({std::string(word.substr(2, q1 - 2)), word[q1 + 1], std::string(text), std::string(word)});
    if (end == std::string_view::npos) break;
    at = end + 3;
  }
  return words;
}

std::optional<std::string> DecodeEncodedWords(std::string_view value) {
  const auto words = SplitEncodedWords(value);
  if (!words) return std::nullopt;
  std::string out;
  for (const auto& word : *words) {
    // Any encoding letter other than 'B' is decoded as Q, with "_" read as a space.
    const auto bytes = word.encoding == 'B' ? DecodeBase64(word.text) : DecodeQuotedPrintable(word.text, true);
    if (!bytes) return std::nullopt;
    out += *bytes;
  }
  return out;
}

std::string RandomBytes(std::size_t length, unsigned seed, std::string_view alphabet) {
  std::mt19937 engine(seed);
  std::string out(length, '\0');
  for (char& c : out) {
    // With an empty alphabet each byte is the low 8 bits of an engine output; otherwise the output
    // picks a character by modulo. std::mt19937 is fully specified, so a seed gives the same bytes
    // on every platform.
    c = alphabet.empty() ? static_cast<char>(engine() & 0xFF) : alphabet[engine() % alphabet.size()];
  }
  return out;
}

}  // namespace reference
