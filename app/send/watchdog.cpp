#include "app/send/watchdog.h"

#include <unistd.h>

#include <chrono>

#include "app/report/exit_status.h"
#include "app/send/time_limits.h"
#include "platform/application.h"
#include "platform/message_pump.h"

namespace {
// Restarting a timer costs more than reading the clock: a run that sends many lines a
// millisecond restarts it at most this often, which moves its tick by as much at most.
constexpr std::int64_t kRestartEveryMs = 100;
constexpr auto kDeadlineCheck = std::chrono::milliseconds(500);
}  // namespace

ProgressWatchdog::ProgressWatchdog() : lastProgressMs_(TickCountMs()) {
  const TimeLimits limits = ProgramTimeLimits();
  graceMs_ = limits.deadlineGraceMs;
  timer_.setInterval(limits.watchdogMs);
  QObject::connect(&timer_, &QTimer::timeout, [] { Application().Terminate(); });
}

ProgressWatchdog::~ProgressWatchdog() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (deadline_.joinable()) deadline_.join();
}

void ProgressWatchdog::Arm() {
  lastProgressMs_.store(TickCountMs());
  lastRestartMs_ = lastProgressMs_.load();
  timer_.start();
}

void ProgressWatchdog::Progress() {
  const std::int64_t now = TickCountMs();
  lastProgressMs_.store(now, std::memory_order_relaxed);
  if (timer_.isActive() && now - lastRestartMs_ >= kRestartEveryMs) {
    lastRestartMs_ = now;
    timer_.start();
  }
}

ProgressWatchdog::Pause::Pause(ProgressWatchdog& watchdog)
    : watchdog_(watchdog), timerWasActive_(watchdog.timer_.isActive()) {
  watchdog_.paused_.store(true);
  watchdog_.timer_.stop();
}

ProgressWatchdog::Pause::~Pause() {
  watchdog_.lastProgressMs_.store(TickCountMs());
  watchdog_.paused_.store(false);
  if (timerWasActive_) watchdog_.Arm();
}

void ProgressWatchdog::BeginLongWait(int waitMs) {
  if (!longWait_) baseIntervalMs_ = timer_.interval();
  longWait_ = true;
  lastProgressMs_.store(TickCountMs());
  SetInterval(baseIntervalMs_ + waitMs);
}

void ProgressWatchdog::EndLongWait() {
  if (!longWait_) return;
  longWait_ = false;
  lastProgressMs_.store(TickCountMs());
  SetInterval(baseIntervalMs_);
}

// A running timer counts the new interval from now; the deadline takes it with the grace.
void ProgressWatchdog::SetInterval(int intervalMs) {
  timer_.setInterval(intervalMs);
  lastRestartMs_ = TickCountMs();
  const std::lock_guard lock(mutex_);
  deadlineLimitMs_ = std::int64_t{intervalMs} + graceMs_;
  if (deadlineText_) deadlineMessage_ = deadlineText_((deadlineLimitMs_ + 999) / 1000);
}

void ProgressWatchdog::EnableProcessDeadline(DeadlineText text) {
  if (deadline_.joinable()) return;
  deadlineText_ = std::move(text);
  lastProgressMs_.store(TickCountMs());
  SetInterval(timer_.interval());
  deadline_ = std::thread([this] { WatchDeadline(); });
}

void ProgressWatchdog::WatchDeadline() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kDeadlineCheck, [this] { return stopping_; })) {
    if (paused_.load() ||
        TickCountMs() - lastProgressMs_.load(std::memory_order_relaxed) <= deadlineLimitMs_)
      continue;
    // Whatever the main thread is blocked in, the process ends here: nothing of it can be
    // trusted to return, so only async-signal-safe calls follow.
    const std::string& text = deadlineMessage_;
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    ::_exit(ExitTemporaryFailure);
  }
}
