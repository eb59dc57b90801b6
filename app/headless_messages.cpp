/*
 * Turns message-box texts into escaped lines for a stream. Escaped walks the text once, writing
 * the chosen line break for each CR (and skipping an LF right after it) and a backslash escape for
 * each other control byte. The public functions pick the break: none, CR, or LF with a final LF
 * and UTF-8 conversion, which is what THeadlessMessages writes.
 */
#include "app/headless_messages.h"

#include "app/windows1252.h"

namespace {

// Only C0 bytes and DEL count; bytes of 0x80 and above, the accented Windows-1252 letters, pass
// through unchanged.
bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

void AppendEscaped(char c, std::string& out) {
  switch (c) {
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    case '\x1B': out += "\\e"; return;
    default: break;
  }
  if (!IsControl(c)) {
    out += c;
    return;
  }
  // A byte without a named escape, such as 0x1F, is written as \x1F, its high and low four bits
  // indexing kDigits.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

// text escaped; each line break kept is written as lineBreak.
std::string Escaped(std::string_view text, std::string_view lineBreak) {
  std::string out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // With an empty lineBreak a CR is not treated as a break and falls through to AppendEscaped,
    // so it shows as \r.
    if (text[i] == '\r' && !lineBreak.empty()) {
      out += lineBreak;
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      continue;
    }
    AppendEscaped(text[i], out);
  }
  return out;
}

}  // namespace

std::string EscapeControlCharacters(std::string_view text) { return Escaped(text, {}); }

std::string EscapeControlsKeepingLineBreaks(std::string_view text) { return Escaped(text, "\r"); }

std::string HeadlessLines(std::string_view text) { return Windows1252ToUtf8(Escaped(text, "\n") + '\n'); }

void THeadlessMessages::ShowMessage(std::string_view text) { out_ << HeadlessLines(text) << std::flush; }

void THeadlessMessages::ShowErrorBox(std::string_view text) { ShowMessage(text); }
