// The application object's core (QtCore only; message boxes, beep, clipboard and shell open
// live in the GUI library, so that a batch run never loads QtGui or QtWidgets).
//
// Terminate() posts a quit request to the application thread's event queue. Whichever pump
// dispatches it takes it: the main loop (Run), ProcessMessages, the blocking client's wait with
// the application's pump, or a dialog's own loop mark the application terminating (Terminated()
// turns true, the terminate listeners are told, a running main loop ends); the socket layer's
// own pump records it in SocketLayerTerminated() instead (platform/message_pump.h).
//
// Everything here is called on the application's thread, except Terminated(), which any
// thread may read.
#pragma once

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

// Not installed: exported from the shared library for the program alone, which must share the
// library's one copy; no promise is made about these names.
#pragma GCC visibility push(default)

class TApplication {
 public:
  TApplication() = default;
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  // Posts a quit request; the pump that takes it decides what it ends (see above). Without a
  // QCoreApplication there is no pump, and the application is marked terminating at once.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }

  // Dispatches every event waiting in the thread's queue; returns at once when none waits.
  void ProcessMessages();

  // The main loop: runs the thread's event loop until the application is terminating (also
  // when the quit request is taken by a dialog opened from the loop), or until
  // QCoreApplication::quit(). Returns at once when the application is terminating already.
  void Run();

  // Called once when the application becomes terminating, on the application's thread, from
  // inside the pump that took the quit request. Returns an id for RemoveTerminateListener.
  using TerminateListener = std::function<void()>;
  int AddTerminateListener(TerminateListener listener);
  void RemoveTerminateListener(int id);

  // Clears the terminating flag and drops quit requests not yet taken (for tests).
  void ResetTerminated();

  // Marks the application terminating; called by the quit request when a pump takes it.
  void TakeQuitRequest();

 private:
  std::atomic<bool> terminated_{false};
  int runDepth_ = 0;
  int nextListenerId_ = 1;
  std::vector<std::pair<int, TerminateListener>> listeners_;
};

// The process's one application object.
TApplication& Application();

#pragma GCC visibility pop
