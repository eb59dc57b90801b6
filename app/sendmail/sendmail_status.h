// The exit statuses of the sendmail face: those of sysexits.h, which every caller of sendmail
// reads.
#pragma once

#include <string>

inline constexpr int SendmailSent = 0;
inline constexpr int SendmailUsage = 64;          // EX_USAGE: an option or its value refused
inline constexpr int SendmailBadMessage = 65;     // EX_DATAERR: no recipient, a broken header
inline constexpr int SendmailRefused = 69;        // EX_UNAVAILABLE: the server refused for good
inline constexpr int SendmailTryAgain = 75;       // EX_TEMPFAIL: 4xx, network, time-out
inline constexpr int SendmailSecretRefused = 77;  // EX_NOPERM: login refused, no usable secret
inline constexpr int SendmailConfigError = 78;    // EX_CONFIG: no usable configuration

// A failure of the face: the status it ends with and its reason (UTF-8, one line).
struct SendmailFailure {
  int status;
  std::string reason;
};
