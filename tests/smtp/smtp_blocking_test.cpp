// TSyncSmtpCli over real loopback sockets against the scripted server: blocking requests, the
// time-out, a call while a request runs, and the application's quit request during a wait.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QTimer>

#include "platform/application.h"
#include "platform/message_pump.h"
#include "smtp/smtp_blocking_client.h"
#include "tests/support/event_loop.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

double ThreadCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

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
  EXPECT_GE(elapsed, 950);  // Qt's coarse timers may wake a little early
  EXPECT_LT(elapsed, 4000);
  EXPECT_LT(ThreadCpuMs() - cpuStart, 300.0);  // it slept; a spinning wait burns the second
  ExpectDropped();
}

TEST_F(BlockingClientTest, QuitWhoseConnectionStaysOpenTimesOut) {
  server.Greet("220 ready")
      .Expect("HELO client.example.test")
      .Reply("250 hello")
      .Expect("QUIT")
      .Reply("221 bye")
      .StallForever();
  ASSERT_TRUE(client.OpenBlocking()) << client.ErrorMessage();
  EXPECT_FALSE(client.QuitBlocking());
  EXPECT_EQ(client.ErrorMessage(), "426 Timeout");
  ExpectDropped();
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

}  // namespace
