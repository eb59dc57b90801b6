#include "platform/message_pump.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/quit_request.h"

namespace {

thread_local TMessagePump activePump = TMessagePump::Application;
std::atomic<bool> socketLayerTerminated{false};

// Makes `pump` the active pump for the lifetime of the scope; pumps may nest.
class ActivePumpScope {
 public:
  explicit ActivePumpScope(TMessagePump pump) : saved_(activePump) { activePump = pump; }
  ~ActivePumpScope() { activePump = saved_; }
  ActivePumpScope(const ActivePumpScope&) = delete;
  ActivePumpScope& operator=(const ActivePumpScope&) = delete;

 private:
  TMessagePump saved_;
};

}  // namespace

std::int64_t TickCountMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void PumpMessages(TMessagePump pump) {
  ActivePumpScope scope(pump);
  QEventLoop loop;  // makes sure this thread has an event dispatcher
  loop.processEvents(QEventLoop::AllEvents);
}

void WaitAndPump(int maxMs, TMessagePump pump) {
  if (QCoreApplication::instance() == nullptr) {
    // No event loop: nothing can arrive, but the caller must not spin either.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(maxMs, 0)));
    return;
  }
  ActivePumpScope scope(pump);
  QEventLoop loop;
  QTimer bound;  // wakes the wait when nothing else does
  bound.setSingleShot(true);
  bound.start(maxMs > 0 ? maxMs : 0);
  loop.processEvents(QEventLoop::WaitForMoreEvents);
  loop.processEvents(QEventLoop::AllEvents);
}

TMessagePump ActivePump() { return activePump; }

bool SocketLayerTerminated() { return socketLayerTerminated.load(); }
void ResetSocketLayerTerminated() { socketLayerTerminated.store(false); }

// The socket layer's pump has taken a quit request (see TApplication).
void RecordSocketLayerQuit() { socketLayerTerminated.store(true); }
