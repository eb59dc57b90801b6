// The trace of a batch run, fed through the client's events as the engine raises them: commands
// and replies marked, the message summarised, control bytes escaped.
#include "app/send/smtp_trace.h"

#include <gtest/gtest.h>

#include <sstream>

#include "smtp/smtp_client.h"

namespace {

class SmtpTraceTest : public ::testing::Test {
 protected:
  SmtpTraceTest() { trace.Attach(client); }

  // As the engine raises them: OnCommand, then OnDisplay with "> ".
  void Command(const std::string& shown) {
    client.OnCommand(client, shown);
    client.OnDisplay(client, "> " + shown);
  }
  void Reply(const std::string& line) {
    client.OnResponse(client, line);
    client.OnDisplay(client, "< " + line);
  }
  void MessageLine(const std::string& wire) { client.OnDisplay(client, "> " + wire); }

  std::ostringstream out;
  SmtpTrace trace{out};
  TCustomSmtpClient client;
};

TEST_F(SmtpTraceTest, ShowsTheHeaderCountsTheBodyAndEscapesControlBytes) {
  Reply("220 ready\x1B[2J");
  Command("DATA");
  Reply("354 go");
  MessageLine("Subject: caf\xE9");
  MessageLine("Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit");
  MessageLine("");
  MessageLine("secret body line");
  MessageLine("..stuffed");
  MessageLine("two\r\nlines");
  Command(".");
  Reply("250 queued");
  EXPECT_EQ(out.str(),
            "<- 220 ready\\x1B[2J\n"
            "-> DATA\n"
            "<- 354 go\n"
            "-> Subject: caf\xC3\xA9\n"
            "-> Content-Type: text/plain\n"
            "-> Content-Transfer-Encoding: 8bit\n"
            "-> \n"
            "-> (4 lignes de corps)\n"
            "-> .\n"
            "<- 250 queued\n");
}

// The body's summary agrees with its count: "1 ligne", "0 ligne" as French says them.
TEST_F(SmtpTraceTest, CountsTheBodyLinesInTheRightNumber) {
  const struct {
    int lines;
    const char* summary;
  } cases[] = {{0, "-> (0 ligne de corps)\n"}, {1, "-> (1 ligne de corps)\n"}, {2, "-> (2 lignes de corps)\n"}};
  for (const auto& c : cases) {
    out.str("");
    Command("DATA");
    MessageLine("Subject: s");
    MessageLine("");
    for (int i = 0; i < c.lines; ++i) MessageLine("body");
    Command(".");
    EXPECT_NE(out.str().find(c.summary), std::string::npos) << out.str();
  }
}

}  // namespace
