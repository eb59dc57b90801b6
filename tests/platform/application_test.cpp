/*
 * Tests the application's quit request. Terminate posts a request that is taken only when some
 * pump or event loop runs, and Terminated reports whether the application's own pump took it. A
 * socket-layer pump takes the request into a separate socket-layer flag instead. The state behind
 * Application() persists from one test to the next, so the fixture clears both flags before and
 * after each test. The cases cover which pump takes the request, blocking waits and Run ending
 * early, nested loops, listeners, and dropping a request that was not yet taken.
 */
#include "platform/application.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <functional>

#include "platform/message_pump.h"
#include "tests/support/event_loop.h"

namespace {

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Both flags are cleared, because which one a test sets depends on the pump that took the
  // request.
  static void Reset() {
    Application().ResetTerminated();
    ResetSocketLayerTerminated();
  }
};

TEST_F(ApplicationTest, TerminateIsAQuitRequestTakenByAPump) {
  Application().Terminate();
  EXPECT_FALSE(Application().Terminated());  // posted, not taken inside the call
  Application().ProcessMessages();
  EXPECT_TRUE(Application().Terminated());
}

// Which flag each pump sets when it takes the quit request.
TEST_F(ApplicationTest, EachPumpTakesTheQuitRequest) {
  const struct {
    const char* pump;
    std::function<void()> run;
    bool applicationTerminated;
  } cases[] = {
      {"ProcessMessages", [] { Application().ProcessMessages(); }, true},
      {"wait, application pump", [] { WaitAndPump(5000, TMessagePump::Application); }, true},
      {"socket layer pump", [] { PumpMessages(TMessagePump::SocketLayer); }, false},
      {"wait, socket layer pump", [] { WaitAndPump(5000, TMessagePump::SocketLayer); }, false},
      {"any other event loop", [] { PumpFor(20); }, true},
  };
  // Reset runs before each case because the previous case left one flag set; exactly one of the
  // two flags must be set afterwards.
  for (const auto& c : cases) {
    Reset();
    Application().Terminate();
    c.run();
    EXPECT_EQ(Application().Terminated(), c.applicationTerminated) << c.pump;
    EXPECT_EQ(SocketLayerTerminated(), !c.applicationTerminated) << c.pump;
  }
}

TEST_F(ApplicationTest, QuitRequestEndsABlockingWaitEarly) {
  // The timer fires from inside the pump's wait. The loop's 10-second cap keeps a broken wait from
  // hanging the test, and finishing in under 9 seconds shows the wait was cut short.
  QTimer::singleShot(20, [] { Application().Terminate(); });
  const std::int64_t start = TickCountMs();
  while (!Application().Terminated() && TickCountMs() - start < 10000)
    WaitAndPump(10000, TMessagePump::Application);
  EXPECT_TRUE(Application().Terminated());
  EXPECT_LT(TickCountMs() - start, 9000);
}

TEST_F(ApplicationTest, RunEndsWhenItTakesTheQuitRequest) {
  QTimer::singleShot(20, [] { Application().Terminate(); });
  Application().Run();
  EXPECT_TRUE(Application().Terminated());
}

TEST_F(ApplicationTest, RunReturnsAtOnceWhenTerminatingAlready) {
  Application().Terminate();
  // The request is taken before Run starts. The zero-delay timer not firing shows that Run
  // returned without running the loop, and PumpFor then runs the pending timer.
  Application().ProcessMessages();
  bool ranLoop = false;
  QTimer::singleShot(0, [&] { ranLoop = true; });
  Application().Run();
  EXPECT_FALSE(ranLoop);
  PumpFor(10);
}

// A dialog's loop inside the main loop takes the request: listeners hear of it (so that a
// dialog can close), and both loops end.
TEST_F(ApplicationTest, QuitTakenByANestedLoopEndsItAndTheMainLoop) {
  int told = 0;
  // The listener must be told exactly once, although the request ends both the dialog's loop and
  // the main loop.
  const int id = Application().AddTerminateListener([&] { ++told; });
  bool dialogLoopEnded = false;
  // The dialog loop runs inside Run, and the request arrives while only the dialog loop is
  // pumping.
  QTimer::singleShot(0, [&] {
    QEventLoop dialog;
    QTimer::singleShot(20, [] { Application().Terminate(); });
    dialog.exec();
    dialogLoopEnded = true;
  });
  Application().Run();
  Application().RemoveTerminateListener(id);
  EXPECT_TRUE(dialogLoopEnded);
  EXPECT_TRUE(Application().Terminated());
  EXPECT_EQ(told, 1);
}

TEST_F(ApplicationTest, ListenersAreToldOnceAndCanBeRemoved) {
  int first = 0, second = 0;
  const int firstId = Application().AddTerminateListener([&] { ++first; });
  const int secondId = Application().AddTerminateListener([&] { ++second; });
  Application().RemoveTerminateListener(secondId);
  // Two requests before a single pump still tell the remaining listener only once; the removed
  // listener is never told.
  Application().Terminate();
  Application().Terminate();
  Application().ProcessMessages();
  Application().RemoveTerminateListener(firstId);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

TEST_F(ApplicationTest, ResetDropsRequestsNotYetTaken) {
  Application().Terminate();
  Application().ResetTerminated();
  // A request cleared before any pump runs is not taken afterwards.
  Application().ProcessMessages();
  EXPECT_FALSE(Application().Terminated());
}

}  // namespace
