#include "app/watchdog.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/exit_status.h"
#include "platform/application.h"
#include "platform/message_pump.h"

namespace {
// Restarting a timer costs more than reading the clock: a run that sends many lines a
// millisecond restarts it at most this often, which moves its tick by as much at most.
constexpr std::int64_t kRestartEveryMs = 100;
constexpr auto kDeadlineCheck = std::chrono::milliseconds(500);

int IntervalFromEnvironment() {
  const char* value = std::getenv(TWatchdog::IntervalVariable);
  if (value == nullptr) return TWatchdog::IntervalMs;
  try {
    const int ms = std::stoi(value);
    if (ms >= 100 && ms <= TWatchdog::IntervalMs) return ms;
  } catch (const std::exception&) {
  }
  return TWatchdog::IntervalMs;
}
}  // namespace

TWatchdog::TWatchdog() : lastProgressMs_(TickCountMs()) {
  timer_.setInterval(IntervalFromEnvironment());
  QObject::connect(&timer_, &QTimer::timeout, [] { Application().Terminate(); });
}

TWatchdog::~TWatchdog() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (deadline_.joinable()) deadline_.join();
}

void TWatchdog::Arm() {
  lastProgressMs_.store(TickCountMs());
  lastRestartMs_ = lastProgressMs_.load();
  timer_.start();
}

void TWatchdog::Progress() {
  const std::int64_t now = TickCountMs();
  lastProgressMs_.store(now, std::memory_order_relaxed);
  if (timer_.isActive() && now - lastRestartMs_ >= kRestartEveryMs) {
    lastRestartMs_ = now;
    timer_.start();
  }
}

TWatchdog::Pause::Pause(TWatchdog& watchdog) : watchdog_(watchdog), timerWasActive_(watchdog.timer_.isActive()) {
  watchdog_.paused_.store(true);
  watchdog_.timer_.stop();
}

TWatchdog::Pause::~Pause() {
  watchdog_.lastProgressMs_.store(TickCountMs());
  watchdog_.paused_.store(false);
  if (timerWasActive_) watchdog_.Arm();
}

void TWatchdog::EnableProcessDeadline(std::string message) {
  if (deadline_.joinable()) return;
  deadlineMessage_ = std::move(message);
  lastProgressMs_.store(TickCountMs());
  const std::int64_t limitMs = std::int64_t{timer_.interval()} + DeadlineGraceMs;
  deadline_ = std::thread([this, limitMs] { WatchDeadline(limitMs); });
}

void TWatchdog::WatchDeadline(std::int64_t limitMs) {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kDeadlineCheck, [this] { return stopping_; })) {
    if (paused_.load() || TickCountMs() - lastProgressMs_.load(std::memory_order_relaxed) <= limitMs) continue;
    // Whatever the main thread is blocked in, the process ends here: nothing of it can be
    // trusted to return, so only async-signal-safe calls follow.
    const std::string& text = deadlineMessage_;
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    ::_exit(ExitTemporaryFailure);
  }
}
