/*
 * Reads the scale factor and multiplies each default limit by it, keeping every result at 1 or
 * more.
 */
#include "app/send/time_limits.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

double ScaleFromEnvironment() {
  const char* value = std::getenv(TimeScaleVariable);
  if (value == nullptr || *value == '\0') return 1.0;
  char* end = nullptr;
  const double scale = std::strtod(value, &end);
  // Trailing text, zero, a negative value, NaN (which fails scale > 0.0) or a value above 1 all
  // leave the limits at full length.
  if (*end != '\0' || !(scale > 0.0) || scale > 1.0) return 1.0;
  return scale;
}

int ScaledSeconds(int seconds, double scale) {
  // At 0.01, 600 s becomes 6 s, while 15 s becomes 0.15, which rounds to 0 and is raised to 1.
  return std::max(1, static_cast<int>(std::lround(seconds * scale)));
}

int ScaledMs(int ms, double scale) { return std::max(1, static_cast<int>(std::lround(ms * scale))); }

}  // namespace

TimeLimits ProgramTimeLimits() {
  const double scale = ScaleFromEnvironment();
  const TimeLimits full;
  if (scale == 1.0) return full;
  return {ScaledSeconds(full.replySeconds, scale), ScaledSeconds(full.dataEndSeconds, scale),
          ScaledMs(full.watchdogMs, scale), ScaledMs(full.deadlineGraceMs, scale)};
}
