// The program's exit statuses, which a scheduler acts on, and how a failed send counts.
#pragma once

inline constexpr int ExitSuccess = 0;           // everything asked for was sent
inline constexpr int ExitSendFailed = 1;        // a permanent failure: a 5xx reply, a refused
                                                // certificate, bad input, an unreadable file
inline constexpr int ExitNothingToDo = 2;       // no window and no batch send, or a NoTest line
                                                // that is no batch line
inline constexpr int ExitTemporaryFailure = 75; // only temporary failures (EX_TEMPFAIL): a 4xx
                                                // reply, a connection refused or lost, a
                                                // time-out, a failed name lookup

// How a failed send counts: a temporary failure may succeed when tried again later.
enum class FailureClass { temporary, permanent };
