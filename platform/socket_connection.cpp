/*
 * Keeps the state that one connection's parts share. The phase moves only through Advance, which
 * looks up the table below. Begin, Drop and End bracket a connection, and each of them bumps the
 * generation, so calls that PostForCurrentConnection queued for an earlier connection find it no
 * longer current and do nothing. The context object owns the sockets and receives the posted
 * calls.
 */
#include "platform/socket_connection.h"

#include <QCoreApplication>
#include <utility>

#include "platform/winsock_codes.h"

namespace {

using Phase = ConnectionPhase;
using Step = ConnectionStep;

struct Transition {
  Phase from;
  Step step;
  Phase to;
};

// A step not listed for the current phase changes nothing. The step ended returns every phase
// except idle and lookingUp to idle; a lookup ends only with lookupOver.
constexpr Transition kTransitions[] = {
    {Phase::idle, Step::lookupStarted, Phase::lookingUp},
    {Phase::lookingUp, Step::lookupOver, Phase::idle},
    {Phase::idle, Step::connectStarted, Phase::connecting},
    {Phase::connecting, Step::qtConnected, Phase::established},
    {Phase::established, Step::connectReported, Phase::open},
    {Phase::open, Step::tlsStarted, Phase::handshaking},
    {Phase::handshaking, Step::tlsUp, Phase::open},
    {Phase::handshaking, Step::tlsBroken, Phase::tlsFailed},
    {Phase::connecting, Step::ended, Phase::idle},
    {Phase::established, Step::ended, Phase::idle},
    {Phase::open, Step::ended, Phase::idle},
    {Phase::handshaking, Step::ended, Phase::idle},
    {Phase::tlsFailed, Step::ended, Phase::idle},
};

}  // namespace

SocketConnection::SocketConnection(TAsyncSocket& owner,
                                   std::function<void(std::uint16_t)> abortAfterThrow,
                                   std::function<void()> resetParts)
    : owner_(owner),
      abortAfterThrow_(std::move(abortAfterThrow)),
      resetParts_(std::move(resetParts)),
      context_(std::make_unique<QObject>()) {}

SocketConnection::~SocketConnection() {
  // The live socket is aborted and released first, so only sockets already in an orderly close are
  // adopted below.
  DisposeSocket();
  // Sockets closed in order may still be sending; the application adopts them so that their
  // bytes still go out, and frees them when they are done (or when it ends).
  if (QCoreApplication* app = QCoreApplication::instance()) {
    for (QTcpSocket* closing : context_->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly))
      if (closing->state() == QAbstractSocket::ClosingState) closing->setParent(app);
  }
  // Deletes the context's remaining children and drops the calls still posted to it.
  context_.reset();
}

bool SocketConnection::Advance(ConnectionStep step) {
  for (const Transition& transition : kTransitions) {
    // Each (from, step) pair appears at most once in the table, so the first match is the only
    // one.
    if (transition.from == phase_ && transition.step == step) {
      phase_ = transition.to;
      return true;
    }
  }
  return false;
}

TSocketState SocketConnection::State() const {
  switch (phase_) {
    case Phase::idle: return wsClosed;
    case Phase::lookingUp: return wsDnsLookup;
    case Phase::connecting:
    case Phase::established: return wsConnecting;
    case Phase::open:
    case Phase::handshaking:
    case Phase::tlsFailed: return wsConnected;
  }
  // Reached only if phase_ holds a value outside the enumerators.
  return wsClosed;
}

QTcpSocket* SocketConnection::ReleaseSocket() {
  QTcpSocket* socket = std::exchange(socket_, nullptr);
  // Cuts every signal connection from the socket to the context, so the parts wired there hear
  // nothing more from it.
  if (socket != nullptr) socket->disconnect(context_.get());
  return socket;
}

void SocketConnection::DisposeSocket() {
  QTcpSocket* socket = ReleaseSocket();
  if (socket == nullptr) return;
  socket->abort();
  socket->deleteLater();
}

void SocketConnection::LetSocketFinishSending() {
  QTcpSocket* socket = ReleaseSocket();
  if (socket == nullptr) return;
  QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
  QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, &QObject::deleteLater);
  socket->disconnectFromHost();
  // No disconnected or errorOccurred signal is awaited for a socket that is already unconnected,
  // so it is deleted here.
  if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
}

void SocketConnection::Fail(std::uint16_t code, const std::string& message) {
  lastError_ = code;
  throw ESocketException(message);
}

void SocketConnection::Begin() {
  resetParts_();
  // From here on, notifications posted for the previous connection are skipped.
  ++generation_;
  lastError_ = 0;
}

void SocketConnection::Drop() {
  // On idle or lookingUp the step does not apply and the phase stays as it is.
  Advance(Step::ended);
  // The generation moves on before the parts are reset and before End raises OnSessionClosed.
  ++generation_;
  resetParts_();
}

void SocketConnection::End(std::uint16_t code) {
  Drop();
  // A zero code keeps whatever error was recorded earlier.
  if (code != 0) lastError_ = code;
  Raise(owner_.OnSessionClosed, code);
}

// The handler is copied first: it may replace the event member while it runs.
void SocketConnection::Raise(TSocketEvent& event, std::uint16_t code) {
  if (!event) return;
  TSocketEvent handler = event;
  try {
    handler(owner_, code);
  } catch (...) {
    // Any exception is swallowed here and turned into an abort with kConnectionAborted.
    abortAfterThrow_(wsa::kConnectionAborted);
  }
}
