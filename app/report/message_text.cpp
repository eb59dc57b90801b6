/*
 * Holds message texts as UTF-8 and writes them for display. The constructors convert the program's
 * own Windows-1252 words, while Foreign decodes outside bytes and escapes every control in them,
 * CR included, so the CR that AddLine inserts is the only raw line break the text holds. Shown
 * passes the stored text to EscapedUtf8, which turns each remaining CR into the caller's line
 * break and escapes every other control.
 */
#include "app/report/message_text.h"

#include "app/text/windows1252.h"

namespace {

void AppendHex(unsigned char byte, std::string& out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  // Byte 0x07 gives "\x07": high nibble 0, low nibble 7.
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

void AppendEscapedControl(unsigned char byte, std::string& out) {
  switch (byte) {
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    case 0x1B: out += "\\e"; return;
    default: AppendHex(byte, out);
  }
}

// UTF-8 writes U+0080 to U+009F as 0xC2 and a second byte of that value.
constexpr unsigned char kC1Lead = 0xC2;
bool IsC1Second(unsigned char byte) { return byte >= 0x80 && byte <= 0x9F; }

}  // namespace

MessageText::MessageText(std::string_view windows1252) : utf8_(Windows1252ToUtf8(windows1252)) {}

MessageText MessageText::Foreign(std::string_view bytes) {
  MessageText text;
  // No lineBreak is passed, so a CR from the outside text becomes the two characters "\r" and
  // Shown cannot later split the line there.
  text.utf8_ = EscapedUtf8(DecodedText(bytes));
  return text;
}

MessageText& MessageText::AddLine(const MessageText& next) {
  // The raw CR is the marker that Shown later replaces with its lineBreak.
  utf8_ += '\r';
  utf8_ += next.utf8_;
  return *this;
}

MessageText& MessageText::Add(const MessageText& more) {
  utf8_ += more.utf8_;
  return *this;
}

std::string MessageText::Shown(std::string_view lineBreak) const { return EscapedUtf8(utf8_, lineBreak); }

std::string DecodedText(std::string_view bytes) {
  return IsValidUtf8(bytes) ? std::string(bytes) : Windows1252ToUtf8(bytes);
}

std::string EscapedUtf8(std::string_view utf8, std::string_view lineBreak) {
  std::string out;
  out.reserve(utf8.size() + 1);
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    // With an empty lineBreak, a CR falls through to the control branch and is written as "\r".
    if (byte == '\r' && !lineBreak.empty()) {
      out += lineBreak;
      // CR LF yields a single lineBreak; a lone LF is not a line break and is escaped as "\n".
      if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
    } else if (byte < 0x20 || byte == 0x7F) {
      AppendEscapedControl(byte, out);
    } else if (byte == kC1Lead && i + 1 < utf8.size() && IsC1Second(static_cast<unsigned char>(utf8[i + 1]))) {
      AppendHex(static_cast<unsigned char>(utf8[++i]), out);
    } else {
      out += utf8[i];
    }
  }
  return out;
}

std::string ShownParameter(std::string_view utf8) {
  // The escapes are plain ASCII, so they survive the conversion back to Windows-1252.
  return Utf8ToWindows1252(EscapedUtf8(utf8)).bytes;
}
