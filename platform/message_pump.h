// The thread's message pump as the blocking client uses it: a monotonic millisecond clock, a
// wait that sleeps in the event loop until something arrives, and the two pumps.
//
// The pumps differ only in who takes a quit request (TApplication::Terminate) that they
// dispatch: the application's pump marks the application terminating; the socket layer's own
// pump records it in SocketLayerTerminated() and leaves the application's flag alone.
#pragma once

#include <cstdint>

// Not installed: exported from the shared library for the program alone, which must share the
// library's one copy; no promise is made about these names.
#pragma GCC visibility push(default)

// Milliseconds on a monotonic clock: never goes back, unaffected by changes of the wall clock.
std::int64_t TickCountMs();

enum class TMessagePump {
  Application,  // TApplication::ProcessMessages
  SocketLayer,  // the socket layer's own pump
};

// Dispatches every event waiting in this thread's queue with the given pump; returns at once
// when none waits.
void PumpMessages(TMessagePump pump);

// Sleeps in this thread's event loop until any event arrives, at most maxMs milliseconds, then
// dispatches every waiting event with the given pump. Never spins: with nothing to do the
// thread sleeps for the whole bound.
void WaitAndPump(int maxMs, TMessagePump pump);

// The pump dispatching events right now on this thread (the innermost one when pumps nest);
// Application outside any pump of ours, e.g. in the main loop or a dialog's loop.
TMessagePump ActivePump();

// Whether the socket layer's pump has taken a quit request, and its reset.
bool SocketLayerTerminated();
void ResetSocketLayerTerminated();

#pragma GCC visibility pop
