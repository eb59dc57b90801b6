#include "tests/support/event_loop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace {
// Sleeps in the event loop until an event arrives; a 10 ms ticker bounds each sleep so that
// deadlines and conditions set outside the loop are noticed.
template <typename Stop>
void PumpWhileNot(Stop stop) {
  QTimer ticker;
  ticker.start(10);
  while (!stop()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}
}  // namespace

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  PumpWhileNot([&] { return done() || deadline.hasExpired(); });
  return done();
}

void PumpFor(int ms) {
  QDeadlineTimer deadline(ms);
  PumpWhileNot([&] { return deadline.hasExpired(); });
}
