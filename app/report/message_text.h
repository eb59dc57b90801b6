// The text of a message box: the program's own words (Windows-1252), in which a CR (or CR LF)
// starts a new line, and texts from elsewhere (a server's reply, a parameter, a file name),
// which stay on their line. Held as UTF-8, so that a server's text keeps every character.
#pragma once

#include <string>
#include <string_view>

class MessageText {
 public:
  // The program's own words (Windows-1252).
  MessageText(std::string_view windows1252);  // NOLINT(google-explicit-constructor): a box text
  MessageText(const std::string& windows1252) : MessageText(std::string_view(windows1252)) {}  // NOLINT
  MessageText(const char* windows1252) : MessageText(std::string_view(windows1252)) {}         // NOLINT

  // Text from elsewhere: decoded as what it is (UTF-8 when it is well-formed UTF-8, else
  // Windows-1252), every control character escaped, line breaks included.
  static MessageText Foreign(std::string_view bytes);

  // This text, a line break, then next.
  MessageText& AddLine(const MessageText& next);
  // This text, then more on the same line.
  MessageText& Add(const MessageText& more);

  // The text in UTF-8, its line breaks as CR; control characters are left to the writer.
  const std::string& Utf8() const { return utf8_; }

  // The text in UTF-8 with every control character escaped (C1 ones included) and each line
  // break written as lineBreak.
  std::string Shown(std::string_view lineBreak) const;

 private:
  MessageText() = default;
  std::string utf8_;
};

// bytes decoded as what they are: UTF-8 when well-formed, else Windows-1252; in UTF-8.
std::string DecodedText(std::string_view bytes);

// utf8 with each control character written out: "\r", "\n", "\t", "\e" for ESC, else "\xHH"
// (C1 controls, U+0080 to U+009F, as "\x80" to "\x9F"). With a lineBreak, CR LF and a lone CR
// are written as it instead.
std::string EscapedUtf8(std::string_view utf8, std::string_view lineBreak = {});

// A parameter (UTF-8) as a message (Windows-1252) names it: its control characters escaped, so
// that a CR in it cannot start a line of its own.
std::string ShownParameter(std::string_view utf8);
