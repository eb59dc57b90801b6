// The time limits of the program, in one place: the client's waits, the watchdog of a batch run
// and its process deadline. One variable shortens them all, so that tests of the limits (the ten
// minutes a server may take to accept a message) run in seconds.
#pragma once

#include <cstdint>

// A factor above 0 and at most 1 that multiplies every limit below; anything else counts as 1.
inline constexpr const char* TimeScaleVariable = "QUILLPOST_TIME_SCALE";

struct TimeLimits {
  int replySeconds = 15;       // a reply to a command, or bytes leaving, within this
  int dataEndSeconds = 600;    // the reply to a message's final "." (RFC 5321 4.5.3.2.6)
  int watchdogMs = 30000;      // a batch run without progress ends after this
  int deadlineGraceMs = 5000;  // and the process ends this much later, whatever blocks
};

// The limits scaled by QUILLPOST_TIME_SCALE; the client's waits stay whole seconds, one at least.
TimeLimits ProgramTimeLimits();
