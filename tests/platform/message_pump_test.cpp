/*
 * Tests the millisecond tick counter and WaitAndPump for both pump kinds. WaitAndPump must block
 * without spinning when idle, wake early for posted window messages, and dispatch messages already
 * queued before it is called.
 */
#include "platform/message_pump.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>
#include <thread>

#include "platform/message_window.h"
#include "tests/support/event_loop.h"
#include "tests/support/thread_cpu.h"

namespace {

TEST(TickCountTest, IsMonotonicMilliseconds) {
  const std::int64_t start = TickCountMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const std::int64_t later = TickCountMs();
  EXPECT_GE(later - start, 30);
  EXPECT_LE(start, TickCountMs());
}

TEST(WaitAndPumpTest, SleepsForItsBoundWhenNothingArrives) {
  for (TMessagePump pump : {TMessagePump::Application, TMessagePump::SocketLayer}) {
    PumpMessages(pump);  // start from an empty queue
    const std::int64_t start = TickCountMs();
    const double cpuStart = ThreadCpuMs();
    WaitAndPump(300, pump);
    EXPECT_GE(TickCountMs() - start, 250);  // Qt's coarse timers may fire 5% early
    EXPECT_LT(ThreadCpuMs() - cpuStart, 150.0);  // it slept; a spinning wait burns the 300 ms
  }
}

TEST(WaitAndPumpTest, WakesWhenAnEventArrivesAndDispatchesWhatWaits) {
  int delivered = 0;
  TMessageWindow window([&](unsigned, std::uintptr_t, std::intptr_t) { ++delivered; });
  // Posting from a timer 30 ms later makes the messages arrive while WaitAndPump is already
  // blocked, not before it starts.
  QTimer::singleShot(30, [&] {
    window.Post(WM_USER, 0, 0);
    window.Post(WM_USER, 0, 0);
  });
  const std::int64_t start = TickCountMs();
  while (delivered < 2 && TickCountMs() - start < 10000) WaitAndPump(10000, TMessagePump::Application);
  EXPECT_EQ(delivered, 2);
  EXPECT_LT(TickCountMs() - start, 9000);  // woken by the events, not by the bound
}

TEST(WaitAndPumpTest, ReturnsAtOnceWhenEventsAlreadyWait) {
  int delivered = 0;
  TMessageWindow window([&](unsigned, std::uintptr_t, std::intptr_t) { ++delivered; });
  // Both messages are queued before the call, so WaitAndPump must dispatch them without waiting
  // for anything new.
  window.Post(WM_USER, 0, 0);
  window.Post(WM_USER, 0, 0);
  WaitAndPump(10000, TMessagePump::SocketLayer);
  EXPECT_EQ(delivered, 2);
}

}  // namespace
