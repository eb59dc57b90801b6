// The watchdog of a run that nobody watches (WatchdogTimer). It belongs to the application, not to the
// window, so that it outlives a window whose creation failed and ends the run from inside any
// message box: every tick asks the application to terminate, which closes the open boxes.
//
// Armed, it ticks after its interval without progress: each reply received and each time bytes
// leave for the network (Progress) start the count again, so a long list that keeps moving is
// never cut short. A wait that may rightly stay silent longer (the reply to a message's final
// ".", which a server may take minutes to give) is announced with BeginLongWait: until
// EndLongWait the interval grows by that wait, so the client's own limit ends it first.
//
// A batch run also has a deadline of the process: a thread of its own ends the process with
// ExitTemporaryFailure when no progress has come for the interval plus the grace, whatever
// blocks the event loop (a name lookup, a file read, a blocked write, the end of a thread at
// exit).
#pragma once

#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class ProgressWatchdog {
 public:
  // The limits without QUILLPOST_TIME_SCALE (time_limits.h).
  static constexpr int IntervalMs = 30000;
  static constexpr int DeadlineGraceMs = 5000;

  // The text written when the process deadline ends the run (UTF-8), for the seconds it waited.
  using DeadlineText = std::function<std::string(std::int64_t seconds)>;

  ProgressWatchdog();
  ~ProgressWatchdog();
  ProgressWatchdog(const ProgressWatchdog&) = delete;
  ProgressWatchdog& operator=(const ProgressWatchdog&) = delete;

  // The timer (WatchdogTimer): created disabled with the program's interval; each tick asks to
  // terminate.
  QTimer& Timer() { return timer_; }

  // Enables the timer, counting from now.
  void Arm();
  // A reply received or bytes sent: the count starts again (cheap enough to call per line).
  void Progress();

  // Holds the count while the run waits on what is not its own to hurry (standard input being
  // read to its end): neither the timer nor the process deadline ends the run meanwhile, and
  // the count starts again from the end of the pause.
  class Pause {
   public:
    explicit Pause(ProgressWatchdog& watchdog);
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    ProgressWatchdog& watchdog_;
    bool timerWasActive_;
  };

  // A wait of up to waitMs without progress begins, and ends: the timer and the process
  // deadline allow it on top of their own limits, counting from now.
  void BeginLongWait(int waitMs);
  void EndLongWait();

  // Starts the deadline of the process; its text is written to standard error before it ends
  // the process. Only the program itself asks for it: it would end a test process too.
  void EnableProcessDeadline(DeadlineText text);

 private:
  void SetInterval(int intervalMs);
  void WatchDeadline();

  QTimer timer_;
  int graceMs_;
  int baseIntervalMs_ = 0;  // the timer's interval outside a long wait
  bool longWait_ = false;
  std::atomic<std::int64_t> lastProgressMs_;
  std::atomic<bool> paused_ = false;
  std::int64_t lastRestartMs_ = 0;
  DeadlineText deadlineText_;
  std::mutex mutex_;
  // Under mutex_: the deadline's limit and its text.
  std::int64_t deadlineLimitMs_ = 0;
  std::string deadlineMessage_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread deadline_;
};
