// When the queue tries a message again, and when it gives up.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

inline constexpr const char* QueueRetryVariable = "QUILLPOST_QUEUE_RETRY";
inline constexpr const char* QueueLifetimeVariable = "QUILLPOST_QUEUE_LIFETIME";

struct QueuePolicy {
  std::chrono::seconds firstRetry{5 * 60};       // after the first failed attempt
  std::chrono::seconds longestRetry{4 * 60 * 60};  // the doubling stops there
  std::chrono::seconds lifetime{5 * 24 * 60 * 60};  // then the message is given up

  // The wait after the attempts-th failed attempt: firstRetry, doubled after each further
  // attempt, at most longestRetry (or firstRetry when that is longer).
  std::chrono::seconds RetryDelay(int attempts) const;
};

// "90", "90s", "30m", "12h", "5d": a number of seconds, minutes, hours or days; nothing when
// text is none of these.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

// The policy with $QUILLPOST_QUEUE_RETRY (firstRetry) and $QUILLPOST_QUEUE_LIFETIME when set.
// Throws QueueError for a value that is no duration.
QueuePolicy ReadQueuePolicy();
