// The start-up shared by the window and the run without a display: the watchdog, the batch
// send followed by the terminate request, and arguments that were not UTF-8.
#include "app/send/sender_core.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/application.h"
#include "tests/app/report/recording_boxes.h"
#include "tests/support/event_loop.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

class SenderCoreTest : public ::testing::Test {
 protected:
  ~SenderCoreTest() override { Application().ResetTerminated(); }

  static ProgramArguments Arguments(std::vector<std::string> parameters) { return {std::move(parameters), {}}; }

  RecordingBoxes boxes;
  SenderCore core{boxes};
  MessageRequest request;
};

TEST_F(SenderCoreTest, NoTestAnywhereArmsTheThirtySecondWatchdog) {
  EXPECT_FALSE(core.WatchdogTimer().isActive());
  EXPECT_EQ(core.WatchdogTimer().interval(), 30000);

  const auto decisions = core.ApplyCommandLine(Arguments({"a@x", "relay", "NoTest", "b", "c@y", "six"}), request);
  EXPECT_TRUE(decisions.armWatchdog);
  EXPECT_FALSE(decisions.batchSend);
  EXPECT_TRUE(core.WatchdogTimer().isActive());
  EXPECT_FALSE(core.WatchdogTimer().isSingleShot());

  SenderCore other(boxes);
  other.ApplyCommandLine(Arguments({"a@x", "relay"}), request);
  EXPECT_FALSE(other.WatchdogTimer().isActive());
}

TEST_F(SenderCoreTest, AWatchdogTickAsksTheApplicationToTerminate) {
  core.ApplyCommandLine(Arguments({"notest"}), request);
  core.WatchdogTimer().setInterval(10);  // the tick itself, without the 30 s wait
  EXPECT_TRUE(PumpUntil([] { return Application().Terminated(); }, 3000));
}

// Progress starts the count again: a run that keeps moving outlives the interval; one that
// stops is ended an interval after its last progress.
TEST_F(SenderCoreTest, TheWatchdogCountsFromTheLastProgress) {
  ProgressWatchdog watchdog;
  watchdog.Timer().setInterval(400);
  watchdog.Arm();
  for (int i = 0; i < 8; ++i) {
    PumpFor(150);
    watchdog.Progress();
  }
  EXPECT_FALSE(Application().Terminated());  // 1.2 s in all, never 400 ms without progress
  EXPECT_TRUE(PumpUntil([] { return Application().Terminated(); }, 5000));
}

// Whatever blocks the thread that runs the event loop, the process deadline ends the process
// with 75 once the interval and the grace have passed without progress (in a child process).
TEST(WatchdogDeadline, EndsAProcessWhoseLoopIsBlocked) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ProgressWatchdog watchdog;
    watchdog.Timer().setInterval(100);
    watchdog.EnableProcessDeadline([](std::int64_t) { return std::string("deadline\n"); });
    ::sleep(60);  // blocked: no event loop, no progress
    ::_exit(3);
  }
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 300 && (ended = waitpid(child, &status, WNOHANG)) == 0; ++i) ::usleep(100 * 1000);
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the deadline did not end the process within 30 s";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), ExitTemporaryFailure);
}

// The exit status a scheduler acts on: nothing failed 0; any permanent failure 1; only
// temporary failures 75. The kind of the client's failure alone tells which, whatever its text.
TEST(ExitStatus, TellsTemporaryFromPermanentFailures) {
  const struct {
    TSmtpFailureKind kind;
    FailureClass counted;
  } cases[] = {
      {smtpFailureServerTemporary, FailureClass::temporary},  // 421 4.3.2 try later
      {smtpFailureTimeout, FailureClass::temporary},          // 426 Timeout
      {smtpFailureAborted, FailureClass::temporary},          // the run is ending
      {smtpFailureNetwork, FailureClass::temporary},          // refused, closed, lookup
      {smtpFailureServerPermanent, FailureClass::permanent},  // 550 5.1.1 no such user
      {smtpFailureTls, FailureClass::permanent},              // the certificate is not trusted
      {smtpFailureLocal, FailureClass::permanent},            // bad input
      {smtpFailureNone, FailureClass::permanent},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyFailure(c.kind), c.counted) << c.kind;

  EXPECT_EQ(SendOutcome{}.ExitStatus(), ExitSuccess);
  EXPECT_EQ((SendOutcome{.sent = 2, .failed = 1, .permanent = 0}).ExitStatus(), ExitTemporaryFailure);
  EXPECT_EQ((SendOutcome{.sent = 0, .failed = 3, .permanent = 1}).ExitStatus(), ExitSendFailed);
}

TEST_F(SenderCoreTest, BatchSendRecordsItsFailureAndAsksToTerminate) {
  ScriptedSmtpServer server;
  server.Greet("554 go away").ExpectClose();
  const std::string host = server.Host() + ":" + server.Port();
  const auto decisions = core.ApplyCommandLine(Arguments({"a@x", host, "s", "b", "c@y", "NoTest"}), request);
  ASSERT_TRUE(decisions.batchSend);

  core.BatchSend(request);
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
  EXPECT_TRUE(core.BatchSendFailed());
  // A batch send gives the reason under the failure text.
  EXPECT_EQ(boxes.messages, std::vector<std::string>{std::string(ConnectionFailedMessage) + "\r554 go away"});
  EXPECT_TRUE(PumpUntil([] { return Application().Terminated(); }, 3000));
}

TEST_F(SenderCoreTest, AnErrorThatStopsTheBatchSendCountsAsAFailure) {
  const auto decisions =
      core.ApplyCommandLine(Arguments({"a@x", "relay", "s", "-f/nonexistent/body", "c@y", "NoTest"}), request);
  ASSERT_TRUE(decisions.batchSend);
  EXPECT_THROW(core.BatchSend(request), std::runtime_error);
  EXPECT_TRUE(core.BatchSendFailed());
}

// An argument that was not UTF-8 stops a batch send (the message would go out altered) and is
// only shown otherwise.
TEST_F(SenderCoreTest, AnArgumentThatWasNotUtf8IsReported) {
  const char* argv[] = {"quillpost", "a@x", "relay", "caf\xE9", "body", "c@y", "NoTest"};
  const ProgramArguments arguments = ArgumentsAsText(7, argv);
  const std::string message = InvalidArgumentMessage(3);
  EXPECT_EQ(message, "Param\xE8tre 3 : texte UTF-8 invalide (caract\xE8res remplac\xE9s par \"?\")");

  EXPECT_THROW(core.ApplyCommandLine(arguments, request), std::runtime_error);
  EXPECT_TRUE(core.BatchSendFailed());

  SenderCore interactive(boxes);
  MessageRequest shown;
  const ProgramArguments five = ArgumentsAsText(5, argv);
  EXPECT_NO_THROW(interactive.ApplyCommandLine(five, shown));
  EXPECT_EQ(boxes.messages, std::vector<std::string>{message});
  EXPECT_EQ(shown.subject, "caf?");
}

}  // namespace
