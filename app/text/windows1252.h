// Conversion between UTF-8 (the text Linux and Qt hand us) and Windows-1252 bytes (the text
// the program and the mail it sends are made of).
//
// Windows-1252 leaves 0x81, 0x8D, 0x8F, 0x90 and 0x9D undefined; they decode to the C1 controls
// U+0081, U+008D, U+008F, U+0090 and U+009D and encode back from them, so that any byte string
// survives a round trip through UTF-8 unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct Windows1252Text {
  std::string bytes;                  // the Windows-1252 text
  std::size_t invalidSequences = 0;   // ill-formed UTF-8 sequences met, each written as one '?'
  bool IsValidUtf8() const { return invalidSequences == 0; }
};

// utf8 as Windows-1252. A character that Windows-1252 cannot hold becomes '?'; so does each
// ill-formed sequence (a maximal ill-formed subpart, as Unicode counts them), which is also
// counted so that the caller can report the input as invalid.
Windows1252Text Utf8ToWindows1252(std::string_view utf8);

// bytes (Windows-1252) as UTF-8; every byte has a character, so nothing is lost.
std::string Windows1252ToUtf8(std::string_view bytes);

// Whether text is well-formed UTF-8 throughout.
bool IsValidUtf8(std::string_view text);

// utf8 with each ill-formed sequence (counted as Utf8ToWindows1252 counts them) written as one
// '?'; every well-formed character is kept.
struct CheckedUtf8 {
  std::string text;
  std::size_t invalidSequences = 0;
};
CheckedUtf8 CheckUtf8(std::string_view utf8);

// The first count characters of utf8 (a character: a byte that is no continuation byte, and
// the continuation bytes after it).
std::string FirstUtf8Characters(std::string_view utf8, std::size_t count);
