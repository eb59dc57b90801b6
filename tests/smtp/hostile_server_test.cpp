// The blocking client against servers that misbehave, over real loopback connections: a server
// that never greets, stalls in the middle of a reply, drops the connection in the middle of the
// dialogue or of the message, sends overlong lines, NUL bytes, bare LF line ends, codes out of
// range, or floods lines nobody asked for. Each case must end its request with one failure,
// reported once and explained by ErrorMessage, and leave the same client object able to send
// through a well-behaved server afterwards.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "smtp/smtp_blocking_client.h"
#include "tests/smtp/client_fixture.h"  // RequestDone
#include "tests/support/event_loop.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

using Lines = std::vector<std::string>;

constexpr const char* kClosed = "500 Connection closed (Winsock error #10004)";

// Which request meets the misbehaviour: Open itself, or the Mail after a normal Open.
enum class Phase { Open, Mail };

struct HostileCase {
  const char* name;
  Phase phase;
  std::function<void(ScriptedSmtpServer&)> misbehave;  // the script after the normal part
  std::uint16_t doneCode;                              // what OnRequestDone reports
  std::string errorStart;                              // how ErrorMessage starts
  std::size_t bodyLines = 1;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::string Bytes(const char* text, std::size_t size) { return std::string(text, size); }

// The script's opening that Mail cases build on: greeting and HELO, answered normally.
void NormalOpen(ScriptedSmtpServer& server) {
  server.Greet("220 ready").Expect("HELO client.test").Reply("250 hello");
}

void NormalEnvelope(ScriptedSmtpServer& server) {
  server.Expect("MAIL FROM:<jane@example.test>")
      .Reply("250 ok")
      .Expect("RCPT TO:<bob@example.test>")
      .Reply("250 ok")
      .Expect("DATA")
      .Reply("354 go on");
}

const std::string k100KB(100 * 1024, 'x');

const HostileCase kCases[] = {
    {"never greets", Phase::Open, [](ScriptedSmtpServer& s) { s.StallForever(); }, 426,
     "426 Timeout"},
    {"stalls in the middle of the greeting", Phase::Open,
     [](ScriptedSmtpServer& s) { s.ReplyRaw("22").StallForever(); }, 426, "426 Timeout"},
    {"greets, then stalls in the middle of a multi-line reply", Phase::Open,
     [](ScriptedSmtpServer& s) {
       s.Greet("220 ready").Expect("HELO client.test").ReplyRaw("250-hello\r\n250-SIZE 10").StallForever();
     },
     426, "426 Timeout"},
    {"closes after MAIL FROM", Phase::Mail,
     [](ScriptedSmtpServer& s) { s.ExpectPrefix("MAIL FROM:").Close(); }, 10004, kClosed},
    {"resets after MAIL FROM", Phase::Mail,
     [](ScriptedSmtpServer& s) { s.ExpectPrefix("MAIL FROM:").Abort(); }, 10004, kClosed},
    {"closes in the middle of the message", Phase::Mail,
     [](ScriptedSmtpServer& s) {
       NormalEnvelope(s);
       s.ReceiveLines(1000).Close();
     },
     10004, "500 ", 50000},
    {"resets in the middle of the message", Phase::Mail,
     [](ScriptedSmtpServer& s) {
       NormalEnvelope(s);
       s.ReceiveLines(1000).Abort();
     },
     10004, "500 ", 50000},
    {"refuses MAIL FROM with a reply line of 100 KB", Phase::Mail,
     [](ScriptedSmtpServer& s) { s.ExpectPrefix("MAIL FROM:").Reply("550 " + k100KB); }, 550,
     "550 xxxxxxxx"},
    {"sends 100 KB without a line end, then stalls", Phase::Open,
     [](ScriptedSmtpServer& s) {
       s.Greet("220 ready").Expect("HELO client.test").ReplyRaw("250-" + k100KB).StallForever();
     },
     426, "426 Timeout"},
    {"starts its reply with NUL bytes", Phase::Open,
     [](ScriptedSmtpServer& s) {
       s.Greet("220 ready").Expect("HELO client.test").ReplyRaw(Bytes("\0\0\0 250 hello\r\n", 15));
     },
     20600, Bytes("\0\0\0 250 hello", 13)},
    {"puts a NUL byte inside its code", Phase::Open,
     [](ScriptedSmtpServer& s) {
       s.Greet("220 ready").Expect("HELO client.test").ReplyRaw(Bytes("25\0 hello\r\n", 11));
     },
     25, Bytes("25\0 hello", 9)},
    {"ends its reply with a bare LF, then stalls", Phase::Open,
     [](ScriptedSmtpServer& s) {
       s.Greet("220 ready").Expect("HELO client.test").ReplyRaw("250 hello\n").StallForever();
     },
     426, "426 Timeout"},
    {"ends a line with a bare LF before a final line", Phase::Open,
     [](ScriptedSmtpServer& s) {
       s.Greet("220 ready").Expect("HELO client.test").ReplyRaw("421 closing\n250 hello\r\n");
     },
     421, "421 closing\n250 hello"},
    {"answers code 000", Phase::Mail,
     [](ScriptedSmtpServer& s) { s.ExpectPrefix("MAIL FROM:").Reply("000 ok"); }, 20600, "000 ok"},
    {"answers code 999", Phase::Mail,
     [](ScriptedSmtpServer& s) { s.ExpectPrefix("MAIL FROM:").Reply("999 ok"); }, 999, "999 ok"},
    {"answers code 2500", Phase::Mail,
     [](ScriptedSmtpServer& s) { s.ExpectPrefix("MAIL FROM:").Reply("2500 ok"); }, 2500, "2500 ok"},
    {"answers a code that is 250 in 16 bits", Phase::Mail,
     [](ScriptedSmtpServer& s) { s.ExpectPrefix("MAIL FROM:").Reply("65786 ok"); }, 250, "65786 ok"},
    {"greets with code 2200", Phase::Open,
     [](ScriptedSmtpServer& s) { s.Greet("2200 ready").ExpectClose(); }, 2200, "2200 ready"},
    // The flood is still arriving when MAIL FROM goes out: its first line is taken for the
    // reply. The client cannot tell the two apart, but it fails rather than succeeds.
    {"floods while idle, on into the next request", Phase::Mail,
     [](ScriptedSmtpServer& s) { s.Flood("421 unsolicited", 200000).StallForever(); }, 421,
     "421 unsolicited"},
};

class HostileServerTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  HostileServerTest() {
    client.SetSignOn("client.test");
    client.SetTimeout(1);
    client.OnRequestDone = [this](TCustomSmtpClient& c, TSmtpRequest rq, std::uint16_t code) {
      done.push_back({rq, code, c.State()});
    };
  }

  void Aim(const ScriptedSmtpServer& server) {
    client.SetHost(server.Host());
    client.SetPort(server.Port());
  }

  void SetMessage(std::size_t bodyLines) {
    client.SetHdrFrom("jane@example.test");
    client.SetFromName("jane@example.test");
    client.SetHdrTo("bob@example.test");
    client.SetRcptName(Lines{"bob@example.test"});
    Lines body(bodyLines, std::string(98, 'b'));
    client.SetMailMessage(body);
  }

  // The posted completion of a request that ended in a wait's last turn arrives on the next.
  void DeliverPosted() { PumpFor(20); }

  TSyncSmtpCli client;
  std::vector<RequestDone> done;
};

TEST_P(HostileServerTest, RequestFailsOnceAndTheClientStaysUsable) {
  const HostileCase& c = GetParam();
  {
    ScriptedSmtpServer hostile;
    if (c.phase == Phase::Mail) NormalOpen(hostile);
    c.misbehave(hostile);
    Aim(hostile);
    SetMessage(c.bodyLines);

    TSmtpRequest request = smtpOpen;
    if (c.phase == Phase::Mail) {
      ASSERT_TRUE(client.OpenBlocking()) << client.ErrorMessage() << hostile.Report();
      DeliverPosted();
      done.clear();
      request = smtpMail;
    }
    const bool succeeded = request == smtpOpen ? client.OpenBlocking() : client.MailBlocking();
    DeliverPosted();
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(done, (std::vector<RequestDone>{{request, c.doneCode, smtpReady}})) << hostile.Report();
    EXPECT_NE(client.RequestResult() == 0 ? client.StatusCode() : client.RequestResult(), 0);
    EXPECT_TRUE(client.ErrorMessage().starts_with(c.errorStart))
        << "ErrorMessage: " << client.ErrorMessage().substr(0, 200);
    // What a server says is held in a bounded buffer, however long its line.
    EXPECT_LE(client.ErrorMessage().size(), 4096u);
    EXPECT_LE(client.LastResponse().size(), 4096u);
    EXPECT_EQ(client.State(), smtpReady);
    if (client.Connected()) client.Abort();
    DeliverPosted();
  }

  ScriptedSmtpServer normal;
  NormalOpen(normal);
  NormalEnvelope(normal);
  normal.ReceiveData().Reply("250 queued").Expect("QUIT").Reply("221 bye").Close();
  Aim(normal);
  SetMessage(1);
  done.clear();
  EXPECT_TRUE(client.OpenBlocking()) << client.ErrorMessage();
  DeliverPosted();
  EXPECT_TRUE(client.MailBlocking()) << client.ErrorMessage();
  DeliverPosted();
  EXPECT_TRUE(client.QuitBlocking()) << client.ErrorMessage();
  DeliverPosted();
  EXPECT_TRUE(normal.WaitUntilFinished()) << normal.Report();
  ASSERT_EQ(normal.Messages().size(), 1u);
  EXPECT_EQ(normal.Messages()[0].back(), std::string(98, 'b'));
  EXPECT_EQ(done, (std::vector<RequestDone>{{smtpOpen, 0, smtpReady},
                                            {smtpMail, 0, smtpReady},
                                            {smtpQuit, 0, smtpReady}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileServerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           std::string name;
                           for (const char ch : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

// ---- A server slow at every step, but never stalled ----

// Every recipient takes the server most of the time-out: the request as a whole lasts far longer
// than the time-out, yet never waits that long for one reply, so it must not time out.
TEST_F(HostileServerTest, SlowButSteadyServerIsNotTimedOut) {
  const Lines recipients = {"a@example.test", "b@example.test", "c@example.test", "d@example.test"};
  ScriptedSmtpServer server;
  NormalOpen(server);
  server.Expect("MAIL FROM:<jane@example.test>").Reply("250 ok");
  for (const std::string& recipient : recipients)
    server.Expect("RCPT TO:<" + recipient + ">").Stall(600).Reply("250 ok");
  server.Expect("DATA").Reply("354 go on").ReceiveData().Reply("250 queued");
  Aim(server);
  SetMessage(1);
  client.SetRcptName(recipients);
  ASSERT_TRUE(client.OpenBlocking()) << client.ErrorMessage();
  EXPECT_TRUE(client.MailBlocking()) << client.ErrorMessage();
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
}

// ---- A flood that ends while the client is idle ----

// The peak resident memory of this process, in KB, since the last ResetPeakMemory.
long PeakMemoryKb() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word)
    if (word == "VmHWM:") {
      long kb = 0;
      status >> kb;
      return kb;
    }
  return -1;
}

bool ResetPeakMemory() {
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5";
  return static_cast<bool>(clearRefs.flush());
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsMeasurable = false;  // the sanitizer's quarantine keeps freed memory
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// 32 MB of lines nobody asked for arrive between two requests: each is only shown, the next
// request is judged by its own reply, and the client holds a bounded part of the flood at a time
// (the server writes it as the connection takes it, so any growth is the client's).
TEST_F(HostileServerTest, FloodWhileIdleIsDroppedWithBoundedMemory) {
  constexpr std::size_t kFloodLines = 1'000'000;
  const std::string floodLine = "250 unsolicited line, 32 bytes";  // 32 with its CR LF
  ScriptedSmtpServer server;
  NormalOpen(server);
  server.Flood(floodLine, kFloodLines);
  NormalEnvelope(server);
  server.ReceiveData().Reply("250 queued").Expect("QUIT").Reply("221 bye").Close();
  Aim(server);
  SetMessage(1);
  std::size_t unsolicited = 0;
  client.OnResponse = [&](TCustomSmtpClient&, const std::string& line) {
    if (line == floodLine) ++unsolicited;
  };

  ASSERT_TRUE(client.OpenBlocking()) << client.ErrorMessage();
  DeliverPosted();
  const bool measured = kMemoryIsMeasurable && ResetPeakMemory();
  const long before = PeakMemoryKb();
  ASSERT_TRUE(PumpUntil([&] { return unsolicited == kFloodLines; }, 60000)) << unsolicited;
  const long growthKb = PeakMemoryKb() - before;
  EXPECT_EQ(client.State(), smtpReady);
  EXPECT_TRUE(client.MailBlocking()) << client.ErrorMessage();
  DeliverPosted();
  EXPECT_TRUE(client.QuitBlocking()) << client.ErrorMessage();
  DeliverPosted();
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
  EXPECT_EQ(done, (std::vector<RequestDone>{{smtpOpen, 0, smtpReady},
                                            {smtpMail, 0, smtpReady},
                                            {smtpQuit, 0, smtpReady}}));
  std::printf("flood of %zu MB while idle: peak memory grew by %ld KB\n",
              kFloodLines * 32 / 1000000, growthKb);
  if (measured) {
    EXPECT_LT(growthKb, 8 * 1024);
  }
}

}  // namespace
