// What a batch run adds to a send (none for the window's).
#pragma once

class ProgressWatchdog;
class SmtpTrace;

// The login from the environment, "-f-" for the body from standard input, the reason under
// every failure, and the trace.
struct BatchRun {
  SmtpTrace* trace = nullptr;  // none without QUILLPOST_TRACE
  ProgressWatchdog* watchdog = nullptr;  // paused while standard input is read
};
