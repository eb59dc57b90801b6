/*
 * Terminate posts a custom event to a hidden receiver object, which is created on first use. When
 * an event loop dispatches that event, the receiver asks ActivePump which pump is running: under
 * the socket layer's pump the request is only recorded, otherwise TakeQuitRequest marks the
 * application terminating. Listeners run once, on the first request taken, and a running Run loop
 * is ended.
 */
#include "platform/application.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <algorithm>

#include "platform/message_pump.h"
#include "platform/quit_request.h"

namespace {

// A type registered once per process, so the receiver can tell quit requests apart from every
// other event.
const QEvent::Type kQuitRequestEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// The target of quit requests: whichever pump dispatches one decides who takes it.
class QuitRequestReceiver : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool event(QEvent* event) override {
    if (event->type() != kQuitRequestEvent) return QObject::event(event);
    if (ActivePump() == TMessagePump::SocketLayer)
      RecordSocketLayerQuit();
    else
      Application().TakeQuitRequest();
    return true;
  }
};

// Created on first use as a child of the QCoreApplication, so it ends with it.
QObject* QuitReceiver() {
  // QPointer turns null when the QCoreApplication deletes its child, so a later application
  // instance gets a fresh receiver.
  static QPointer<QuitRequestReceiver> receiver;
  if (receiver.isNull()) receiver = new QuitRequestReceiver(QCoreApplication::instance());
  return receiver.data();
}

}  // namespace

TApplication& Application() {
  static TApplication application;
  return application;
}

void TApplication::Terminate() {
  if (QCoreApplication::instance() == nullptr) {
    TakeQuitRequest();
    return;
  }
  QCoreApplication::postEvent(QuitReceiver(), new QEvent(kQuitRequestEvent));
}

void TApplication::TakeQuitRequest() {
  // exchange makes only the first request notify listeners; a repeated request still ends a
  // running loop.
  const bool wasTerminated = terminated_.exchange(true);
  if (!wasTerminated) {
    const auto listeners = listeners_;  // a listener may add or remove listeners
    for (const auto& [id, listener] : listeners) listener();
  }
  // runDepth_ is non-zero only while Run is inside exec, so exit is called just when Run's loop
  // can end.
  if (runDepth_ > 0) QCoreApplication::exit(0);
}

void TApplication::ProcessMessages() { PumpMessages(TMessagePump::Application); }

void TApplication::Run() {
  if (Terminated() || QCoreApplication::instance() == nullptr) return;
  ++runDepth_;
  QCoreApplication::exec();
  --runDepth_;
}

int TApplication::AddTerminateListener(TerminateListener listener) {
  const int id = nextListenerId_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void TApplication::RemoveTerminateListener(int id) {
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void TApplication::ResetTerminated() {
  // Requests already posted but not yet dispatched are removed; otherwise they would mark the
  // application terminating again right after the reset.
  if (QCoreApplication::instance() != nullptr)
    QCoreApplication::removePostedEvents(QuitReceiver(), kQuitRequestEvent);
  terminated_.store(false);
}
