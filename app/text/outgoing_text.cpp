/*
 * Turns the program's texts into labelled bytes and header forms for outgoing mail. A typed UTF-8
 * text is tried as Windows-1252 and stays UTF-8 only when the round trip changes it. File lines
 * are surveyed one at a time by TextSurvey, which picks a charset without holding the body.
 * HeaderText and DisplayNameWord hand non-ASCII text to HdrEncodeInLine in the Q form; HeaderText
 * first cuts it into pieces of whole characters that fit kMaxEncodedWord.
 */
#include "app/text/outgoing_text.h"

#include <algorithm>

#include "app/text/windows1252.h"
#include "mime/ascii_text.h"
#include "mime/mime_utils.h"

namespace {

// The RFC 2047 limit on one encoded word, its "=?charset?Q?" and "?=" included.
constexpr std::size_t kMaxEncodedWord = 75;

bool IsHighControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 && byte <= 0x9F;
}

// Bytes from 0x80 up fail this test whether char is signed (negative) or unsigned (above 126).
bool IsPrintableAscii(char c) { return c >= 32 && c <= 126; }

// Columns a byte takes in the Q form with MailSpecials: "_" for a space, the byte itself when
// plain, "=XX" otherwise.
std::size_t QColumns(char c) {
  if (c == ' ') return 1;
  const bool escaped = !IsPrintableAscii(c) || c == '=' || c == '?' || c == '_' ||
                       MailSpecials.test(static_cast<unsigned char>(c));
  return escaped ? 3 : 1;
}

// The length of the character starting at text[at]: one byte in a single-byte charset, the
// sequence that its lead byte announces in UTF-8.
std::size_t CharacterLength(std::string_view text, std::size_t at, bool utf8) {
  std::size_t length = 1;
  if (utf8) {
    const auto lead = static_cast<unsigned char>(text[at]);
    length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  }
  // The minimum keeps a sequence cut short by the end inside the text: a lead 0xE2 with one byte
  // after it gives min(3, 2) = 2. A stray continuation byte counts as one character.
  return std::min(length, text.size() - at);
}

}  // namespace

std::string_view SingleByteCharset(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(), IsHighControl) ? Windows1252Charset : Latin1Charset;
}

LabelledText TypedText(std::string_view utf8) {
  Windows1252Text converted = Utf8ToWindows1252(utf8);
  // A character outside Windows-1252 came back as "?", so the round trip tells whether all fit.
  if (Windows1252ToUtf8(converted.bytes) == utf8) {
    const std::string_view charset = SingleByteCharset(converted.bytes);
    return {std::move(converted.bytes), std::string(charset)};
  }
  return {std::string(utf8), std::string(Utf8Charset)};
}

void TextSurvey::Add(std::string_view line) {
  longestLine_ = std::max(longestLine_, line.size());
  // ASCII lines only stretch the longest line; validUtf8_ needs no test for them, since ASCII is
  // valid UTF-8.
  if (ascii::IsAscii(line)) return;
  eightBit_ = true;
  highControl_ = highControl_ || std::any_of(line.begin(), line.end(), IsHighControl);
  validUtf8_ = validUtf8_ && IsValidUtf8(line);
}

std::string_view TextSurvey::Charset() const {
  // A body without any 8-bit byte never sets highControl_, so it is labelled "iso-8859-1", as
  // SingleByteCharset labels ASCII.
  if (eightBit_ && validUtf8_) return Utf8Charset;
  return highControl_ ? Windows1252Charset : Latin1Charset;
}

TextSurvey SurveyOf(const std::vector<std::string>& lines) {
  TextSurvey survey;
  for (const std::string& line : lines) survey.Add(line);
  return survey;
}

std::string FileTextAsUtf8(std::string_view bytes) {
  // The choice is for the whole text: one ill-formed sequence makes every byte, valid UTF-8 ones
  // included, read as Windows-1252.
  if (IsValidUtf8(bytes)) return std::string(bytes);
  return Windows1252ToUtf8(bytes);
}

std::string HeaderText(const LabelledText& text) {
  const std::string_view bytes = text.bytes;
  if (ascii::IsAscii(bytes)) return text.bytes;

  const bool utf8 = text.charset == Utf8Charset;
  // For "utf-8" the delimiters and name take 2 + 5 + 3 + 2 = 12 columns, leaving 63; for
  // "windows-1252" they take 19, leaving 56.
  const std::size_t room = kMaxEncodedWord - (std::string("=?") + text.charset + "?Q?" + "?=").size();
  std::string words;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t end = at;
    std::size_t columns = 0;
    while (end < bytes.size()) {
      const std::size_t length = CharacterLength(bytes, end, utf8);
      std::size_t added = 0;
      for (std::size_t i = end; i < end + length; ++i) added += QColumns(bytes[i]);
      // The end > at test lets a word take its first character even past room, so each pass moves
      // on. With room 63, ten "é" in UTF-8 (6 columns each) make 60; the eleventh would reach 66,
      // so the word ends after ten.
      if (end > at && columns + added > room) break;
      columns += added;
      end += length;
    }
    // RFC 2047 readers drop the white space between adjacent encoded words, so this fold adds no
    // space to the text.
    if (!words.empty()) words += "\r\n\t";
    words += HdrEncodeInLine(bytes.substr(at, end - at), MailSpecials, 'Q', text.charset, static_cast<int>(kMaxEncodedWord) + 1, false);
    at = end;
  }
  return words;
}

std::string DisplayNameWord(const LabelledText& text) {
  const std::string_view bytes = text.bytes;
  if (ascii::IsAscii(bytes)) return text.bytes;
  // No cutting here: the whole name becomes one word, whatever its length.
  return HdrEncodeInLine(bytes, MailSpecials, 'Q', text.charset, static_cast<int>(kMaxEncodedWord) + 1, false);
}
