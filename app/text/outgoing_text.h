// The program's texts as they go into a message: bytes, and the charset that names them.
//
// Typed texts (the command line's arguments and the window's fields, UTF-8 as Linux and Qt
// hand them over) go out as Windows-1252 bytes when every character fits, as they always
// have; a text with any other character goes out as UTF-8. File contents go out as the bytes
// they hold. Either way the label says what the bytes are, and nothing is replaced.
#pragma once

#include <algorithm>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view Latin1Charset = "iso-8859-1";
inline constexpr std::string_view Windows1252Charset = "windows-1252";
inline constexpr std::string_view Utf8Charset = "utf-8";

struct LabelledText {
  std::string bytes;
  std::string charset;  // one of the three above
};

// The charset of single-byte text: "windows-1252" when it uses a byte from 0x80 to 0x9F (where
// ISO-8859-1 has only control codes), else "iso-8859-1" (pure ASCII included).
std::string_view SingleByteCharset(std::string_view bytes);

// A typed text (UTF-8): Windows-1252 bytes when every character fits, labelled by
// SingleByteCharset; else the UTF-8 bytes, labelled "utf-8".
LabelledText TypedText(std::string_view utf8);

// The longest line that SMTP carries, in bytes before its CR LF (RFC 5321, RFC 5322).
inline constexpr std::size_t MaxWireLineBytes = 998;

// What the lines of a file hold, learnt line by line so that a body of any size can be surveyed
// without being held.
class TextSurvey {
 public:
  void Add(std::string_view line);  // a line, without its line end
  // What Add records for ASCII lines of which the longest is length bytes long.
  void AddAsciiLines(std::size_t longest) { longestLine_ = std::max(longestLine_, longest); }
  bool HoldsEightBit() const { return eightBit_; }
  std::size_t LongestLine() const { return longestLine_; }
  // "utf-8" when the lines are valid UTF-8 and hold a non-ASCII byte, else SingleByteCharset of
  // their bytes.
  std::string_view Charset() const;

 private:
  bool eightBit_ = false;
  bool validUtf8_ = true;
  bool highControl_ = false;
  std::size_t longestLine_ = 0;
};

// The survey of lines held whole.
TextSurvey SurveyOf(const std::vector<std::string>& lines);

// File bytes as UTF-8, for a text that must be read as characters (an address, the window's
// body field): valid UTF-8 is kept, other bytes are read as Windows-1252.
std::string FileTextAsUtf8(std::string_view bytes);

// A header text as RFC 2047 encoded words ("=?charset?Q?...?="), each of whole characters and
// at most 75 columns long, joined by CR LF TAB; an ASCII text comes back unchanged, as it
// always went out.
std::string HeaderText(const LabelledText& text);

// A display name as one encoded word, however long (readers put a space between the words of a
// display name split over several), or unchanged when it is ASCII.
std::string DisplayNameWord(const LabelledText& text);
