// TSyncSmtpCli over real loopback sockets against the scripted server: blocking requests, the
// time-out, a call while a request runs, and the application's quit request during a wait.
#include <gtest/gtest.h>

#include <QTimer>

#include "platform/application.h"
#include "platform/message_pump.h"
#include "smtp/smtp_blocking_client.h"
#include "tests/support/event_loop.h"
#include "tests/support/thread_cpu.h"
#include "tests/support/fake_socket.h"
#include "tests/support/given_socket_client.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

class BlockingClientTest : public ::testing::Test {
 protected:
  BlockingClientTest() {
    client.SetHost(server.Host());
    client.SetPort(server.Port());
    client.SetSignOn("client.example.test");
    client.SetTimeout(1);
  }
  ~BlockingClientTest() override {
    Application().ResetTerminated();
    ResetSocketLayerTerminated();
  }

  // Runs a blocking call; returns its result and the milliseconds it took.
  template <typename Call>
  std::pair<bool, std::int64_t> Timed(Call call) {
    const std::int64_t start = TickCountMs();
    const bool result = call();
    return {result, TickCountMs() - start};
  }

  // The connection has been dropped on both sides.
  void ExpectDropped() {
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(client.State(), smtpReady);
    EXPECT_TRUE(PumpUntil([&] { return server.ClientClosed(); }, 3000));
  }

  ScriptedSmtpServer server;
  TSyncSmtpCli client;
};

TEST_F(BlockingClientTest, OpenWithLoginAndQuitWaitForTheWholeExchange) {
  EXPECT_EQ(TSyncSmtpCli().Timeout(), 15);
  EXPECT_FALSE(TSyncSmtpCli().MultiThreaded());
  server.Greet("220 ready")
      .Expect("EHLO client.example.test")
      .Reply("250-hello\n250 AUTH LOGIN PLAIN")
      .Expect("AUTH LOGIN")
      .Reply("334 VXNlcm5hbWU6")
      .Expect("amFuZQ==")
      .ReplySplit("334 UGFzc3dvcmQ6", {5})
      .Expect("czNjcmV0")
      .Reply("235 welcome")
      .Expect("QUIT")
      .Reply("221 bye")
      .Close();
  client.SetAuthType(smtpAuthLogin);
  client.SetUsername("jane");
  client.SetPassword("s3cret");
  EXPECT_TRUE(client.OpenBlocking()) << client.ErrorMessage();
  EXPECT_EQ(client.State(), smtpReady);
  EXPECT_TRUE(client.QuitBlocking()) << client.ErrorMessage();
  EXPECT_FALSE(client.Connected());
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
}

// The step-down ends Open with 504 and starts the next mechanism in the same event: the wait
// never sees the client ready in between, and reports the mechanism that was tried last.
TEST_F(BlockingClientTest, OpenBlockingReportsTheLastMechanismOfAStepDown) {
  server.Greet("220 ready")
      .Expect("EHLO client.example.test")
      .Reply("250-hello\n250 AUTH CRAM-MD5 PLAIN")
      .Expect("AUTH CRAM-MD5")
      .Reply("504 unknown")
      .Expect("AUTH LOGIN")
      .Reply("504 unknown")
      .Expect("AUTH PLAIN amFuZQBqYW5lAHMzY3JldA==")
      .Reply("235 welcome");
  client.SetAuthType(smtpAuthAutoSelect);
  client.SetUsername("jane");
  client.SetPassword("s3cret");
  EXPECT_TRUE(client.OpenBlocking()) << client.ErrorMessage();
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
}

// Each completion is delivered while the next blocking call already waits, after that call has
// started its own request: the completion must still name the request that ended, and its code.
TEST_F(BlockingClientTest, CompletionsOfBlockingCallsInARowNameTheirOwnRequest) {
  server.Greet("220 ready")
      .Expect("HELO client.example.test")
      .Reply("550 not you")
      .Expect("RSET")
      .Reply("250 flushed")
      .Expect("QUIT")
      .Reply("221 bye")
      .Close();
  std::vector<std::pair<TSmtpRequest, std::uint16_t>> done;
  client.OnRequestDone = [&](TCustomSmtpClient&, TSmtpRequest rq, std::uint16_t code) {
    done.emplace_back(rq, code);
  };
  EXPECT_TRUE(client.ConnectBlocking()) << client.ErrorMessage();
  EXPECT_FALSE(client.HeloBlocking());
  EXPECT_TRUE(client.RsetBlocking()) << client.ErrorMessage();
  EXPECT_TRUE(client.QuitBlocking()) << client.ErrorMessage();
  EXPECT_TRUE(PumpUntil([&] { return done.size() >= 4; }, 3000));
  const std::vector<std::pair<TSmtpRequest, std::uint16_t>> expected = {
      {smtpConnect, 0}, {smtpHelo, 550}, {smtpRset, 0}, {smtpQuit, 0}};
  EXPECT_EQ(done, expected);
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
}

TEST_F(BlockingClientTest, FailedRequestReturnsFalseWithItsReply) {
  server.Greet("220 ready").Expect("HELO client.example.test").Reply("550 not you");
  EXPECT_FALSE(client.OpenBlocking());
  EXPECT_EQ(client.ErrorMessage(), "550 not you");
  EXPECT_EQ(client.StatusCode(), 550);
  EXPECT_TRUE(client.Connected());
}

TEST_F(BlockingClientTest, ServerThatNeverGreetsTimesOutAndIsDropped) {
  server.StallForever();
  const double cpuStart = ThreadCpuMs();
  const auto [result, elapsed] = Timed([&] { return client.OpenBlocking(); });
  EXPECT_FALSE(result);
  EXPECT_EQ(client.ErrorMessage(), "426 Timeout");
  EXPECT_EQ(client.StatusCode(), 426);
  EXPECT_EQ(client.FailureKind(), smtpFailureTimeout);
  EXPECT_GE(elapsed, 950);  // Qt's coarse timers may wake a little early
  EXPECT_LT(elapsed, 4000);
  EXPECT_LT(ThreadCpuMs() - cpuStart, 300.0);  // it slept; a spinning wait burns the second
  ExpectDropped();
}

// A server that answers QUIT and keeps the connection open does not hold the client until its
// time-out: the client closes the connection after the reply.
TEST_F(BlockingClientTest, QuitWhoseConnectionStaysOpenEndsAtTheReply) {
  server.Greet("220 ready")
      .Expect("HELO client.example.test")
      .Reply("250 hello")
      .Expect("QUIT")
      .Reply("221 bye")
      .ExpectClose();
  client.SetTimeout(30);  // a wait for the time-out would outlast the script's own wait
  ASSERT_TRUE(client.OpenBlocking()) << client.ErrorMessage();
  EXPECT_TRUE(client.QuitBlocking()) << client.ErrorMessage();
  EXPECT_FALSE(client.Connected());
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
}

TEST_F(BlockingClientTest, NoTimeoutWaitsAsLongAsTheServerTakes) {
  server.Stall(1300).Reply("220 late").Expect("HELO client.example.test").Reply("250 hello");
  client.SetTimeout(0);
  EXPECT_TRUE(client.OpenBlocking()) << client.ErrorMessage();
}

TEST_F(BlockingClientTest, CallWhileARequestRunsFailsAtOnceAndLeavesErrorMessage) {
  server.Greet("220 ready")
      .Expect("HELO client.example.test")
      .Reply("250 hello")
      .Expect("RSET")
      .Stall(300)
      .Reply("250 flushed");
  ASSERT_TRUE(client.OpenBlocking());
  client.Rset();  // awaits its reply
  const std::string errorBefore = client.ErrorMessage();
  const auto [result, elapsed] = Timed([&] { return client.HeloBlocking(); });
  EXPECT_FALSE(result);
  EXPECT_LT(elapsed, 200);
  EXPECT_EQ(client.ErrorMessage(), errorBefore);
  EXPECT_FALSE(client.AuthBlocking());
  EXPECT_FALSE(client.QuitBlocking());
  EXPECT_TRUE(client.WaitForCompletion());  // the running RSET is unharmed
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
}

TEST_F(BlockingClientTest, QuitWithoutConnectionSucceedsAtOnceEvenWhileTerminating) {
  EXPECT_TRUE(client.QuitBlocking());
  Application().Terminate();
  PumpMessages(TMessagePump::Application);
  ASSERT_TRUE(Application().Terminated());
  EXPECT_TRUE(client.QuitBlocking());
  // What cannot end inside its call fails at once.
  server.Greet("220 ready");
  const auto [result, elapsed] = Timed([&] { return client.ConnectBlocking(); });
  EXPECT_FALSE(result);
  EXPECT_EQ(client.ErrorMessage(), "426 Timeout");
  EXPECT_LT(elapsed, 200);
}

TEST_F(BlockingClientTest, QuitRequestDuringAWaitEndsItWithinASecond) {
  struct Case {
    bool multiThreaded;
    bool applicationTerminated;  // who took the quit request
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.multiThreaded);
    ScriptedSmtpServer silent;
    silent.StallForever();
    client.SetPort(silent.Port());
    client.SetTimeout(5);  // a wait that missed the request fails instead of hanging
    client.SetMultiThreaded(c.multiThreaded);
    QTimer::singleShot(200, [] { Application().Terminate(); });
    const auto [result, elapsed] = Timed([&] { return client.OpenBlocking(); });
    EXPECT_FALSE(result);
    EXPECT_EQ(client.ErrorMessage(), "426 Timeout");
    EXPECT_LT(elapsed, 2500);
    EXPECT_EQ(Application().Terminated(), c.applicationTerminated);
    EXPECT_EQ(SocketLayerTerminated(), !c.applicationTerminated);
    EXPECT_FALSE(client.Connected());
    Application().ResetTerminated();
    ResetSocketLayerTerminated();
  }
}

// The reply to a message's final "." may come later than the time-out: a server that checks
// the message before it answers is waited for up to DataEndTimeout, counted from the "."; past
// that, the wait fails as any other. The next wait has the ordinary time-out again.
TEST_F(BlockingClientTest, TheReplyToTheFinalDotMayTakeTheDataEndTimeout) {
  struct Case {
    const char* name;
    int replyDelayMs;  // 0: never
    bool delivered;
  };
  for (const Case c : {Case{"checked for longer than the time-out", 1600, true}, Case{"never answered", 0, false}}) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer checking;
    checking.Greet("220 ready").Expect("HELO client.example.test").Reply("250 hello");
    checking.Expect("MAIL FROM:<me@example.test>").Reply("250 ok").Expect("RCPT TO:<joe@example.test>").Reply("250 ok");
    checking.Expect("DATA").Reply("354 go").ReceiveData();
    if (c.replyDelayMs > 0)
      checking.Stall(c.replyDelayMs).Reply("250 accepted").Expect("RSET").StallForever();
    else
      checking.StallForever();
    client.SetPort(checking.Port());
    client.SetDataEndTimeout(2);
    client.SetOwnHeaders(true);
    client.SetFromName("me@example.test");
    client.SetRcptName({"joe@example.test"});
    client.SetMailMessage({"checked", "at length"});
    ASSERT_TRUE(client.OpenBlocking()) << client.ErrorMessage();
    const auto [delivered, elapsed] = Timed([&] { return client.MailBlocking(); });
    EXPECT_EQ(delivered, c.delivered) << client.ErrorMessage();
    EXPECT_FALSE(client.AwaitingDataEnd());
    if (c.delivered) {
      EXPECT_EQ(client.LastResponse(), "250 accepted");
      const auto [reset, resetElapsed] = Timed([&] { return client.RsetBlocking(); });
      EXPECT_FALSE(reset);
      EXPECT_EQ(client.ErrorMessage(), "426 Timeout");
      EXPECT_LT(resetElapsed, 1900);  // the ordinary time-out, not the message's
    } else {
      EXPECT_EQ(client.ErrorMessage(), "426 Timeout");
      EXPECT_GE(elapsed, 1900);
      EXPECT_FALSE(client.Connected());
    }
  }
}

// A server behind a fake socket that accepts everything at once but takes every line of the
// message lineDelayMs to transmit: the socket reports each line sent (its bytes written) only
// that much later. A link that leaves nothing reports the lines taken but never written, as a
// socket does whose peer stopped reading.
class SlowLinkSocket : public FakeSocket {
 public:
  SlowLinkSocket(int lineDelayMs, bool leaves) : lineDelayMs_(lineDelayMs), leaves_(leaves) {}

  void Connect() override {
    FakeSocket::Connect();
    Later(0, [this] {
      AcceptConnection();
      Feed("220 ready\r\n");
    });
  }

  void Send(std::string_view data) override {
    FakeSocket::Send(data);
    inbox_ += TakeSent();
    for (std::size_t end; (end = inbox_.find("\r\n")) != std::string::npos;) {
      const std::string line = inbox_.substr(0, end);
      inbox_.erase(0, end + 2);
      Answer(line);
    }
  }

  int MessageLines() const { return messageLines_; }

 private:
  void Answer(const std::string& line) {
    if (inMessage_ && line != ".") {
      ++messageLines_;
      const std::size_t bytes = leaves_ ? line.size() + 2 : 0;
      Later(lineDelayMs_, [this, bytes] {
        ReportBytesWritten(bytes);
        ReportDataSent();
      });
      return;
    }
    inMessage_ = line == "DATA";
    const char* reply = line == "DATA" ? "354 go ahead\r\n" : line == "QUIT" ? "221 bye\r\n" : "250 ok\r\n";
    Later(0, [this, reply] { Feed(reply); });
  }

  void Later(int ms, std::function<void()> action) {
    QTimer::singleShot(ms, &context_, std::move(action));
  }

  int lineDelayMs_;
  bool leaves_;
  std::string inbox_;
  bool inMessage_ = false;
  int messageLines_ = 0;
  QObject context_;  // drops the timers of a destroyed socket
};

using SlowLinkClient = GivenSocketClient<TSyncSmtpCli>;

struct SlowLinkCase {
  const char* name;
  int lineDelayMs;
  bool leaves;
  bool delivered;
};

// Every body line that leaves restarts the time-out: a message that takes several times the
// time-out in all, but less than it per line, goes through; a line that takes longer times out,
// also in the middle of the message. Lines the socket takes but never writes are no progress,
// however many it takes.
TEST(BlockingSlowLinkTest, TimeoutCountsFromTheLastBytesThatLeft) {
  const SlowLinkCase cases[] = {
      {"each line within the time-out", 450, true, true},
      {"a line slower than the time-out", 1500, true, false},
      {"lines taken but never leaving", 300, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = std::make_unique<SlowLinkSocket>(c.lineDelayMs, c.leaves);
    SlowLinkSocket* link = socket.get();
    SlowLinkClient client(std::move(socket));
    client.SetHost("192.0.2.1");
    client.SetSignOn("client.example.test");
    client.SetTimeout(1);
    client.SetOwnHeaders(true);  // body lines only: each one is progress
    client.SetFromName("me@example.test");
    client.SetRcptName({"joe@example.test"});
    client.SetMailMessage({"one", "two", "three", "four", "five", "six"});
    ASSERT_TRUE(client.OpenBlocking()) << client.ErrorMessage();
    const auto start = TickCountMs();
    EXPECT_EQ(client.MailBlocking(), c.delivered) << client.ErrorMessage();
    if (c.delivered) {
      EXPECT_GE(TickCountMs() - start, 2000);  // longer than the time-out in all
      EXPECT_EQ(link->MessageLines(), 6);
    } else {
      EXPECT_EQ(client.ErrorMessage(), "426 Timeout");
      EXPECT_LT(link->MessageLines(), 6);
      EXPECT_FALSE(client.Connected());
    }
  }
}

}  // namespace
