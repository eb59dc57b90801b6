// The watchdog of a run that nobody watches (Timer1). It belongs to the application, not to the
// window, so that it outlives a window whose creation failed and ends the run from inside any
// message box: every tick asks the application to terminate, which closes the open boxes.
//
// Armed, it ticks after IntervalMs without progress: each reply received and each line sent
// (Progress) starts the count again, so a long list that keeps moving is never cut short.
//
// A batch run also has a deadline of the process: a thread of its own ends the process with
// ExitTemporaryFailure when no progress has come for the interval plus DeadlineGraceMs,
// whatever blocks the event loop (a name lookup, a file read, a blocked write, the end of a
// thread at exit).
#pragma once

#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class TWatchdog {
 public:
  static constexpr int IntervalMs = 30000;
  static constexpr int DeadlineGraceMs = 5000;
  // A test setting: milliseconds (100 to IntervalMs) that replace IntervalMs, so that a test of
  // what waits need not wait 30 s.
  static constexpr const char* IntervalVariable = "QUILLPOST_WATCHDOG_MS";

  TWatchdog();
  ~TWatchdog();
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

  // The timer (Timer1): created disabled with IntervalMs (or IntervalVariable's value); each
  // tick asks to terminate.
  QTimer& Timer() { return timer_; }

  // Enables the timer, counting from now.
  void Arm();
  // A reply received or a line sent: the count starts again (cheap enough to call per line).
  void Progress();

  // Holds the count while the run waits on what is not its own to hurry (standard input being
  // read to its end): neither the timer nor the process deadline ends the run meanwhile, and
  // the count starts again from the end of the pause.
  class Pause {
   public:
    explicit Pause(TWatchdog& watchdog);
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    TWatchdog& watchdog_;
    bool timerWasActive_;
  };

  // Starts the deadline of the process; message (UTF-8) is written to standard error before it
  // ends the process. Only the program itself asks for it: it would end a test process too.
  void EnableProcessDeadline(std::string message);

 private:
  void WatchDeadline(std::int64_t limitMs);

  QTimer timer_;
  std::atomic<std::int64_t> lastProgressMs_;
  std::atomic<bool> paused_ = false;
  std::int64_t lastRestartMs_ = 0;
  std::string deadlineMessage_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread deadline_;
};
