/*
 * Checks what ConsoleMessages writes to a stream. The program's own texts are kept as Windows-1252
 * bytes and come out as UTF-8, each ended by one newline, with control characters written as
 * visible escapes. A CR or CR LF in the program's own words becomes a line break, while a bare LF,
 * ESC or other control is escaped. Parts that MessageText marks as foreign are decoded as UTF-8
 * when they are well-formed, otherwise as Windows-1252. They are escaped whole, so even their CR
 * stays on its line. The last test checks the two escaping functions directly.
 */
#include "app/report/console_messages.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/report/message_text.h"
#include "app/send/send_operation.h"

namespace {

TEST(HeadlessMessages, WritesEachTextAsUtf8LinesEndingInANewline) {
  const struct {
    std::string text;
    const char* written;
  } cases[] = {
      {std::string(MessageSentMessage), "Le message a été envoyé\n"},
      {std::string(NumberedSendFailedMessage) + "2\r550 5.1.1 refused",
       "Echec lors de l'envoi du message N° 2\n550 5.1.1 refused\n"},
      {"one\r\ntwo", "one\ntwo\n"},
      {"\x80 \x9C", "€ œ\n"},
      {"", "\n"},
      // A server's text cannot drive the terminal or forge a line of its own.
      {"550 \x1B]0;owned\x07\x1B[2J\nLe message a \xE9t\xE9 envoy\xE9\t\x7F",
       "550 \\e]0;owned\\x07\\e[2J\\nLe message a été envoyé\\t\\x7F\n"},
  };
  // One stream collects every case, so each text must end in exactly one newline. An empty text
  // still writes one.
  std::ostringstream out;
  ConsoleMessages messages(out);
  std::string expected;
  for (const auto& c : cases) {
    messages.ShowMessage(c.text);
    expected += c.written;
  }
  // Error boxes are written the same way as messages.
  messages.ShowErrorBox("Impossible de lire le fichier \"\xE9t\xE9.txt\" : No such file or directory");
  expected += "Impossible de lire le fichier \"été.txt\" : No such file or directory\n";
  EXPECT_EQ(out.str(), expected);
}

// What a message made of the program's words and of text from elsewhere (a server's reply, a
// parameter) writes on standard error: the other text decoded as what it is, escaped whole, so
// that only the program's own line breaks start lines.
TEST(HeadlessMessages, TextFromElsewhereIsDecodedAsWhatItIsAndStaysOnItsLine) {
  const struct {
    const char* name;
    MessageText text;
    const char* written;
  } cases[] = {
      {"UTF-8 from the server, once",
       MessageText("Echec lors de l'envoi du message").AddLine(MessageText::Foreign("550 \xE7\x94\xA8\xE6\x88\xB7 inconnu")),
       "Echec lors de l'envoi du message\n550 用户 inconnu\n"},
      {"Windows-1252 from the server", MessageText::Foreign("550 caf\xE9 \x80"), "550 café €\n"},
      {"C1 controls in UTF-8", MessageText::Foreign("550 \xC2\x9B" "31m \xC2\x9D" "0;x \xC2\x85"),
       "550 \\x9B31m \\x9D0;x \\x85\n"},
      {"Windows-1252 bytes that are C1 controls", MessageText("a \x81\x8D\x8F\x90\x9D b"),
       "a \\x81\\x8D\\x8F\\x90\\x9D b\n"},
      {"a CR in a server's text forges no line",
       MessageText("Echec").AddLine(MessageText::Foreign("550 no\rLe message a \xC3\xA9t\xC3\xA9 envoy\xC3\xA9")),
       "Echec\n550 no\\rLe message a été envoyé\n"},
      {"a CR in a parameter forges no line",
       MessageText("Le fichier \"" + ShownParameter("x\rLe message a \xC3\xA9t\xC3\xA9 envoy\xC3\xA9") + "\" manque"),
       "Le fichier \"x\\rLe message a été envoyé\" manque\n"},
      {"reasons joined as lines",
       MessageText("Impossible").AddLine(MessageText::Foreign("500 undetermined")).AddLine(MessageText::Foreign("535 no")),
       "Impossible\n500 undetermined\n535 no\n"},
      {"text on the same line", MessageText("Refus : ").Add(MessageText::Foreign("535 \x1B[2J")), "Refus : 535 \\e[2J\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    ConsoleMessages(out).ShowMessage(c.text);
    EXPECT_EQ(out.str(), c.written);
  }
}

TEST(HeadlessMessages, EscapingKeepsOnlyTheProgramsOwnLineBreaks) {
  EXPECT_EQ(EscapeControlCharacters("a\rb\r\nc\nd\x1B\x01"), "a\\rb\\r\\nc\\nd\\e\\x01");
  // This variant turns CR LF into one CR, keeps a bare CR and escapes only LF and the other
  // controls.
  EXPECT_EQ(EscapeControlsKeepingLineBreaks("a\rb\r\nc\nd\x1B"), "a\rb\rc\\nd\\e");
  // Bytes over 127 and a backslash pass unchanged.
  EXPECT_EQ(EscapeControlCharacters("caf\xE9 \x80 \\e"), "caf\xE9 \x80 \\e");
  EXPECT_EQ(EscapeControlCharacters("\x81\x9D"), "\\x81\\x9D");  // undefined in Windows-1252: C1 controls
}

}  // namespace
