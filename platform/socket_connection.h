// What the parts of the Qt-backed socket share (async_socket_qt.cpp wires them): where the
// connection stands, the QTcpSocket that carries it, the generation that tells its posted
// notifications from an older connection's, the last error, and the one way events are raised.
#pragma once

#include <QObject>
#include <QTcpSocket>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/async_socket.h"

// Where a connection (or the host lookup before one) stands. The phases exclude each other;
// what may follow what is the table in socket_connection.cpp.
enum class ConnectionPhase : std::uint8_t {
  idle,         // nothing runs
  lookingUp,    // a host lookup runs
  connecting,   // Qt connects to one of the candidate addresses
  established,  // Qt has connected; OnSessionConnected is on its way
  open,         // reported connected: bytes go in and out, encrypted or not
  handshaking,  // StartTls's handshake runs; nothing is offered to read meanwhile
  tlsFailed,    // the handshake failed and its report is on its way; nothing goes in or out
};

// What moves a connection from one phase to the next.
enum class ConnectionStep : std::uint8_t {
  lookupStarted,
  lookupOver,  // answered or cancelled
  connectStarted,
  qtConnected,
  connectReported,  // OnSessionConnected(0) is raised
  tlsStarted,
  tlsUp,
  tlsBroken,
  ended,  // closed, aborted, or every address failed
};

class SocketConnection {
 public:
  // abortAfterThrow ends the connection (or lookup) when an event handler threw; resetParts
  // clears every part's state of the connection before a new one starts or once one ends.
  SocketConnection(TAsyncSocket& owner, std::function<void(std::uint16_t)> abortAfterThrow,
                   std::function<void()> resetParts);
  ~SocketConnection();
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  TAsyncSocket& Owner() const { return owner_; }
  // Receives the posted notifications and owns every QTcpSocket; deleting it drops whatever is
  // still pending.
  QObject* Context() const { return context_.get(); }

  ConnectionPhase Phase() const { return phase_; }
  bool Is(ConnectionPhase phase) const { return phase_ == phase; }
  // Moves on as the table says; false, and no move, when the step does not apply.
  bool Advance(ConnectionStep step);
  TSocketState State() const;
  bool IsConnected() const { return State() == wsConnected; }

  // The connection's QTcpSocket (a child of Context()); none between two attempts and once the
  // connection ends.
  QTcpSocket* Socket() const { return socket_; }
  void SetSocket(QTcpSocket* socket) { socket_ = socket; }
  // Takes the socket away from the connection: it raises nothing more here.
  QTcpSocket* ReleaseSocket();
  // Drops the socket at once. It is deleted later: Qt may still be inside one of its functions
  // further up the stack.
  void DisposeSocket();
  // Orderly close: what Qt holds still goes out, then FIN; the QTcpSocket frees itself once it
  // is done.
  void LetSocketFinishSending();

  std::uint64_t Generation() const { return generation_; }
  bool IsCurrent(std::uint64_t generation) const { return generation == generation_; }

  int LastError() const { return lastError_; }
  void SetLastError(int code) { lastError_ = code; }
  [[noreturn]] void Fail(std::uint16_t code, const std::string& message);

  // A new connection starts: the parts are reset, the error cleared.
  void Begin();
  // The connection (or attempt) is over: idle, a new generation, the parts reset.
  void Drop();
  // Drop, then OnSessionClosed(code); a non-zero code becomes the last error.
  void End(std::uint16_t code);

  // The one way every event is raised; a handler that throws aborts the connection.
  void Raise(TSocketEvent& event, std::uint16_t code);
  // Runs action from the event loop, unless the connection has since ended or been replaced.
  template <typename Action>
  void PostForCurrentConnection(Action action);

 private:
  TAsyncSocket& owner_;
  std::function<void(std::uint16_t)> abortAfterThrow_;
  std::function<void()> resetParts_;
  std::unique_ptr<QObject> context_;
  ConnectionPhase phase_ = ConnectionPhase::idle;
  QTcpSocket* socket_ = nullptr;
  std::uint64_t generation_ = 0;
  int lastError_ = 0;
};

template <typename Action>
void SocketConnection::PostForCurrentConnection(Action action) {
  QMetaObject::invokeMethod(
      context_.get(),
      [this, generation = generation_, action] {
        if (IsCurrent(generation)) action();
      },
      Qt::QueuedConnection);
}
