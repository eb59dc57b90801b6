// Temporary stand-ins for the platform services that the smtp tests link against until the
// Qt-backed platform layer is merged. The tests give the client a FakeSocket; nothing here
// creates a real one.
#include <QCoreApplication>
#include <QEvent>
#include <QHostInfo>
#include <QObject>
#include <map>

#include "platform/async_socket.h"
#include "platform/message_window.h"

namespace {
// A custom event type above QEvent::User, so Impl can tell posted messages from Qt's own events.
const QEvent::Type PostedMessageType = static_cast<QEvent::Type>(QEvent::User + 17);

// Carries the three values of one Post, unchanged, to the handler.
struct PostedMessage : QEvent {
  PostedMessage(unsigned m, std::uintptr_t w, std::intptr_t l)
      : QEvent(PostedMessageType), msg(m), wParam(w), lParam(l) {}
  unsigned msg;
  std::uintptr_t wParam;
  std::intptr_t lParam;
};
}  // namespace

// Lives on the Qt event loop. Only PostedMessageType events reach the handler; the rest go to
// QObject::event so Qt's own events still work. Returning true marks the message handled.
class TMessageWindow::Impl : public QObject {
 public:
  explicit Impl(Handler handler) : handler_(std::move(handler)) {}
  bool event(QEvent* e) override {
    if (e->type() != PostedMessageType) return QObject::event(e);
    const auto* m = static_cast<PostedMessage*>(e);
    handler_(m->msg, m->wParam, m->lParam);
    return true;
  }

 private:
  Handler handler_;
};

TMessageWindow::TMessageWindow(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}
TMessageWindow::~TMessageWindow() = default;  // QObject's destructor drops pending messages

// Returns at once. postEvent takes ownership of the event and delivers it later from the event
// loop, so the handler never runs inside Post.
void TMessageWindow::Post(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
  QCoreApplication::postEvent(impl_.get(), new PostedMessage(msg, wParam, lParam));
}

std::unique_ptr<TAsyncSocket> CreateAsyncSocket() { return nullptr; }

// Any code not in the table gets the fallback text instead of an empty string.
std::string WSocketErrorDesc(int errorCode) {
  static const std::map<int, std::string> texts = {
      {0, "No Error"},
      {10004, "Interrupted system call"},
      {10054, "Connection reset by peer"},
      {10060, "Connection timed out"},
      {10061, "Connection refused"},
      {11001, "Host not found"},
  };
  const auto found = texts.find(errorCode);
  return found != texts.end() ? found->second : "Not a WinSock error";
}

std::string LocalHostName() {
  const std::string name = QHostInfo::localHostName().toStdString();
  // An empty name from Qt becomes an exception, so callers never get an empty host name.
  if (name.empty()) throw ESocketException("Winsock.GetHostName failed");
  return name;
}
