#include "app/report/console_messages.h"

#include "app/text/windows1252.h"

namespace {

// text (Windows-1252) escaped as its UTF-8 form is, then back: every byte of it has a
// character, so the round trip keeps all but the controls.
std::string Escaped(std::string_view text, std::string_view lineBreak) {
  return Utf8ToWindows1252(EscapedUtf8(Windows1252ToUtf8(text), lineBreak)).bytes;
}

}  // namespace

std::string EscapeControlCharacters(std::string_view text) { return Escaped(text, {}); }

std::string EscapeControlsKeepingLineBreaks(std::string_view text) { return Escaped(text, "\r"); }

std::string HeadlessLines(const MessageText& text) { return text.Shown("\n") + '\n'; }

void ConsoleMessages::ShowMessage(const MessageText& text) { out_ << HeadlessLines(text) << std::flush; }

void ConsoleMessages::ShowErrorBox(const MessageText& text) { ShowMessage(text); }

std::string DeadlineMessage(std::int64_t seconds) {
  // "Délai dépassé : rien n'a avancé depuis 35 s ; le programme s'arrête."
  return HeadlessLines("D\xE9lai d\xE9pass\xE9 : rien n'a avanc\xE9 depuis " + std::to_string(seconds) +
                       " s ; le programme s'arr\xEAte.");
}
