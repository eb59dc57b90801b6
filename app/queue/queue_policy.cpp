/*
 * Turns a failure count into a wait and reads two of the policy's durations from the environment.
 * ReadQueuePolicy starts from the struct's defaults and overwrites a setting only when its
 * variable is set and non-empty, parsing it with ParseDuration. RetryDelay gives a doubling wait
 * that stops at a cap.
 */
#include "app/queue/queue_policy.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "app/queue/queue_store.h"

using std::chrono::seconds;

seconds QueuePolicy::RetryDelay(int attempts) const {
  const seconds longest = std::max(longestRetry, firstRetry);
  seconds delay = firstRetry;
  // Each attempt past the first doubles the wait, and the loop stops at the cap so the value
  // cannot grow without end. With 300 s and a 14400 s cap, attempts 3 gives 600, then 1200;
  // attempts 0 or 1 give 300.
  for (int attempt = 1; attempt < attempts && delay < longest; ++attempt) delay *= 2;
  return std::min(delay, longest);
}

std::optional<seconds> ParseDuration(std::string_view text) {
  constexpr std::pair<char, long long> units[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  long long unit = 1;
  if (!text.empty())
    for (const auto& [letter, size] : units)
      if (text.back() == letter) {
        unit = size;
        text.remove_suffix(1);
        break;
      }
  // Nine digits at most keeps the product with 86400 inside long long. "5d" gives 5 × 86400 =
  // 432000 s, while a bare unit letter leaves empty text and is refused.
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return seconds(std::stoll(std::string(text)) * unit);
}

QueuePolicy ReadQueuePolicy() {
  QueuePolicy policy;
  const std::pair<const char*, seconds*> settings[] = {{QueueRetryVariable, &policy.firstRetry},
                                                       {QueueLifetimeVariable, &policy.lifetime}};
  for (const auto& [variable, setting] : settings) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    const std::optional<seconds> duration = ParseDuration(value);
    if (!duration)
      throw QueueError(std::string(variable) + " : durée attendue (90, 90s, 30m, 12h, 5d), pas « " + value + " »");
    *setting = *duration;
  }
  return policy;
}
