#include "app/text/windows1252.h"

#include <array>

namespace {

// Characters of the bytes 0x80..0x9F; the undefined bytes stand for their own C1 control.
constexpr std::array<char32_t, 32> kHighControlRange = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

constexpr char kUnrepresentable = '?';

char32_t CharacterOfByte(unsigned char byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kHighControlRange[byte - 0x80];
  return byte;  // ASCII and 0xA0..0xFF are Latin-1
}

// The Windows-1252 byte for a character, or kUnrepresentable.
char ByteOfCharacter(char32_t character) {
  if (character < 0x80 || (character >= 0xA0 && character <= 0xFF)) return static_cast<char>(character);
  for (std::size_t i = 0; i < kHighControlRange.size(); ++i) {
    if (kHighControlRange[i] == character) return static_cast<char>(0x80 + i);
  }
  return kUnrepresentable;
}

struct DecodedSequence {
  char32_t character = 0;
  std::size_t length = 1;  // bytes consumed: the sequence, or its maximal ill-formed subpart
  bool wellFormed = false;
};

// Decodes the UTF-8 sequence starting at text[at]. Overlong forms, surrogates and values above
// U+10FFFF are ill-formed; the second byte's range is narrowed for E0, ED, F0 and F4 to rule
// them out, as the Unicode well-formedness table does.
DecodedSequence DecodeSequence(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};

  int continuationBytes = 0;
  char32_t character = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuationBytes = 1;
    character = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuationBytes = 2;
    character = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuationBytes = 3;
    character = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};  // a stray continuation byte, C0, C1 or F5..FF
  }

  std::size_t length = 1;
  for (int i = 0; i < continuationBytes; ++i) {
    if (at + length >= text.size()) return {0, length, false};
    const auto byte = static_cast<unsigned char>(text[at + length]);
    if (byte < low || byte > high) return {0, length, false};
    character = (character << 6) | (byte & 0x3F);
    ++length;
    low = 0x80;
    high = 0xBF;
  }
  return {character, length, true};
}

void AppendUtf8(std::string& out, char32_t character) {
  if (character < 0x80) {
    out += static_cast<char>(character);
  } else if (character < 0x800) {
    out += static_cast<char>(0xC0 | (character >> 6));
    out += static_cast<char>(0x80 | (character & 0x3F));
  } else {  // every Windows-1252 character lies in the Basic Multilingual Plane
    out += static_cast<char>(0xE0 | (character >> 12));
    out += static_cast<char>(0x80 | ((character >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (character & 0x3F));
  }
}

// Walks utf8 once, sequence by sequence: each well-formed one goes to take(sequence, at), each
// ill-formed one to replace(). Returns the count of ill-formed sequences.
template <typename Take, typename Replace>
std::size_t WalkUtf8(std::string_view utf8, Take take, Replace replace) {
  std::size_t invalid = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    const DecodedSequence sequence = DecodeSequence(utf8, at);
    if (sequence.wellFormed) {
      take(sequence, at);
    } else {
      replace();
      ++invalid;
    }
    at += sequence.length;
  }
  return invalid;
}

}  // namespace

Windows1252Text Utf8ToWindows1252(std::string_view utf8) {
  Windows1252Text result;
  result.bytes.reserve(utf8.size());
  result.invalidSequences = WalkUtf8(
      utf8, [&](const DecodedSequence& sequence, std::size_t) { result.bytes += ByteOfCharacter(sequence.character); },
      [&] { result.bytes += kUnrepresentable; });
  return result;
}

std::string Windows1252ToUtf8(std::string_view bytes) {
  std::string utf8;
  utf8.reserve(bytes.size() * 2);
  for (const char byte : bytes) AppendUtf8(utf8, CharacterOfByte(static_cast<unsigned char>(byte)));
  return utf8;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const DecodedSequence sequence = DecodeSequence(text, at);
    if (!sequence.wellFormed) return false;
    at += sequence.length;
  }
  return true;
}

CheckedUtf8 CheckUtf8(std::string_view utf8) {
  CheckedUtf8 result;
  result.text.reserve(utf8.size());
  result.invalidSequences = WalkUtf8(
      utf8,
      [&](const DecodedSequence& sequence, std::size_t at) { result.text.append(utf8.substr(at, sequence.length)); },
      [&] { result.text += kUnrepresentable; });
  return result;
}

std::string FirstUtf8Characters(std::string_view utf8, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t characters = 0; end < utf8.size(); ++end) {
    const bool continuation = (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80;
    if (!continuation && characters++ == count) break;
  }
  return std::string(utf8.substr(0, end));
}
