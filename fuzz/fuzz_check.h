// The fuzz targets' assertion: a violated property stops the run at once, with the reason on
// stderr, so that libFuzzer records the input as a crash.
#pragma once

#include <cstdio>

#define FUZZ_CHECK(condition)                                                             \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #condition); \
      __builtin_trap();                                                                   \
    }                                                                                     \
  } while (false)
