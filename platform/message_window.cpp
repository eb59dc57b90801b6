#include "platform/message_window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace {

const QEvent::Type kWindowMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class WindowMessageEvent : public QEvent {
 public:
  WindowMessageEvent(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam)
      : QEvent(kWindowMessageEvent), msg(msg), wParam(wParam), lParam(lParam) {}
  const unsigned msg;
  const std::uintptr_t wParam;
  const std::intptr_t lParam;
};

}  // namespace

// Qt delivers posted events to one receiver in the order posted, from the event loop of the
// receiver's thread, and drops those still pending when the receiver is deleted.
class TMessageWindow::Impl : public QObject {
 public:
  explicit Impl(Handler handler) : handler_(std::move(handler)) {}

  // True while a message is being handled: the window is then destroyed from inside its
  // handler, and this object must outlive that call.
  bool Dispatching() const { return dispatching_; }

 protected:
  bool event(QEvent* event) override {
    if (event->type() != kWindowMessageEvent) return QObject::event(event);
    const auto& message = static_cast<const WindowMessageEvent&>(*event);
    struct DispatchingScope {
      bool& flag;
      explicit DispatchingScope(bool& f) : flag(f) { flag = true; }
      ~DispatchingScope() { flag = false; }
    } scope(dispatching_);
    if (handler_) handler_(message.msg, message.wParam, message.lParam);
    return true;
  }

 private:
  Handler handler_;
  bool dispatching_ = false;
};

TMessageWindow::TMessageWindow(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

TMessageWindow::~TMessageWindow() {
  QCoreApplication::removePostedEvents(impl_.get(), kWindowMessageEvent);
  if (impl_->Dispatching()) impl_.release()->deleteLater();
}

void TMessageWindow::Post(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
  QCoreApplication::postEvent(impl_.get(), new WindowMessageEvent(msg, wParam, lParam));
}
