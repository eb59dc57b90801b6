/*
 * Tests TMessageWindow's deferred delivery. Post queues a message for the handler to receive on a
 * later event-loop turn, in posting order and never inside Post itself. Destroying the window,
 * even from its own handler, drops anything still queued.
 */
#include "platform/message_window.h"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

#include "tests/support/event_loop.h"

namespace {

using Message = std::tuple<unsigned, std::uintptr_t, std::intptr_t>;

TEST(MessageWindowTest, DeliversLaterInTheOrderPosted) {
  std::vector<Message> delivered;
  TMessageWindow window(
      [&](unsigned msg, std::uintptr_t w, std::intptr_t l) { delivered.emplace_back(msg, w, l); });
  window.Post(WM_USER + 1, 0, 10061);
  window.Post(WM_USER + 2, 7, -1);
  window.Post(WM_USER + 1, 0, 0);
  // Post never calls the handler directly, so nothing arrives until the loop runs.
  EXPECT_TRUE(delivered.empty());
  ASSERT_TRUE(PumpUntil([&] { return delivered.size() == 3; }));
  EXPECT_EQ(delivered, (std::vector<Message>{
                           {WM_USER + 1, 0, 10061}, {WM_USER + 2, 7, -1}, {WM_USER + 1, 0, 0}}));
}

TEST(MessageWindowTest, MessagePostedByTheHandlerComesInALaterTurn) {
  int depth = 0, maxDepth = 0, handled = 0;
  std::unique_ptr<TMessageWindow> window;
  window = std::make_unique<TMessageWindow>([&](unsigned, std::uintptr_t, std::intptr_t) {
    // depth counts nested handler calls. maxDepth staying at 1 proves that a Post made inside the
    // handler is not delivered until the handler returns.
    maxDepth = std::max(maxDepth, ++depth);
    // The first Post plus 99 from the handler make exactly 100 deliveries.
    if (++handled < 100) window->Post(WM_USER, 0, 0);
    --depth;
  });
  window->Post(WM_USER, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return handled == 100; }));
  EXPECT_EQ(maxDepth, 1);
}

TEST(MessageWindowTest, MessagesPendingAtDestructionAreDropped) {
  int delivered = 0;
  auto window = std::make_unique<TMessageWindow>(
      [&](unsigned, std::uintptr_t, std::intptr_t) { ++delivered; });
  window->Post(WM_USER, 0, 0);
  window->Post(WM_USER, 0, 0);
  window.reset();
  PumpFor(50);
  EXPECT_EQ(delivered, 0);
}

TEST(MessageWindowTest, HandlerMayDestroyItsWindow) {
  int delivered = 0;
  std::unique_ptr<TMessageWindow> window;
  window = std::make_unique<TMessageWindow>([&](unsigned, std::uintptr_t, std::intptr_t) {
    ++delivered;
    // Destroying the window inside its own handler must drop the second queued message, so only
    // one delivery is counted.
    window.reset();
  });
  window->Post(WM_USER, 0, 0);
  window->Post(WM_USER, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return window == nullptr; }));
  PumpFor(50);
  EXPECT_EQ(delivered, 1);
}

}  // namespace
