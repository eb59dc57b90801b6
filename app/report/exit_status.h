// The program's exit statuses, which a scheduler acts on, and how a failed send counts.
#pragma once

#include <string_view>

inline constexpr int ExitSuccess = 0;           // everything asked for was sent
inline constexpr int ExitSendFailed = 1;        // a permanent failure: a 5xx reply, a refused
                                                // certificate, bad input, an unreadable file
inline constexpr int ExitNothingToDo = 2;       // no window and no batch send, or a NoTest line
                                                // that is no batch line
inline constexpr int ExitTemporaryFailure = 75; // only temporary failures (EX_TEMPFAIL): a 4xx
                                                // reply, a connection refused or lost, a
                                                // time-out, a failed name lookup

enum class FailureKind { temporary, permanent };

// How a failure whose reason is the client's ErrorMessage counts: a 4xx reply and the failures
// of the network (the texts that end with a Winsock error number: lookup, refused, lost,
// reset, timed out) are temporary; every other text (a 5xx reply, a local refusal, a reply
// without a number) is permanent.
FailureKind ClassifyFailure(std::string_view errorMessage);
