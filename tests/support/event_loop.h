// Helpers that run the test thread's Qt event loop.
#pragma once

#include <functional>

// Runs the event loop until done() holds or timeoutMs passes; returns done()'s last value.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Runs the event loop for ms milliseconds.
void PumpFor(int ms);
