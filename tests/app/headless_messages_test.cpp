/*
 * Checks that THeadlessMessages writes each message and error box to a stream as one UTF-8 line
 * ending in LF. The message's CR and CR LF become LF, and every other control character is
 * escaped, so server text cannot move the terminal or add lines.
 */
#include "app/headless_messages.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/send_operation.h"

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
  // All messages share one stream, so the test also checks their order and that each call adds
  // exactly one newline.
  std::ostringstream out;
  THeadlessMessages messages(out);
  std::string expected;
  for (const auto& c : cases) {
    messages.ShowMessage(c.text);
    expected += c.written;
  }
  messages.ShowErrorBox("Impossible de lire le fichier \"\xE9t\xE9.txt\" : No such file or directory");
  expected += "Impossible de lire le fichier \"été.txt\" : No such file or directory\n";
  EXPECT_EQ(out.str(), expected);
}

TEST(HeadlessMessages, EscapingKeepsOnlyTheProgramsOwnLineBreaks) {
  // EscapeControlCharacters escapes every control, CR and LF included.
  // EscapeControlsKeepingLineBreaks keeps CR, turns CR LF into CR and escapes only a bare LF.
  EXPECT_EQ(EscapeControlCharacters("a\rb\r\nc\nd\x1B\x01"), "a\\rb\\r\\nc\\nd\\e\\x01");
  EXPECT_EQ(EscapeControlsKeepingLineBreaks("a\rb\r\nc\nd\x1B"), "a\rb\rc\\nd\\e");
  EXPECT_EQ(EscapeControlCharacters("caf\xE9 \x80 \\e"), "caf\xE9 \x80 \\e");
}

}  // namespace
