#include "platform/socket_receiver.h"

#include <utility>

#include "platform/socket_error_codes.h"
#include "platform/winsock_codes.h"

int SocketReceiver::Receive(char* buffer, int count) {
  if (count <= 0 || buffer == nullptr) return 0;
  QTcpSocket* socket = connection_.Socket();
  if (!connection_.IsConnected() || socket == nullptr) {
    connection_.SetLastError(wsa::kNotConnected);
    return -1;
  }
  if (connection_.Is(ConnectionPhase::tlsFailed)) return 0;
  const qint64 received = socket->read(buffer, count);
  if (received > 0) readSinceNotify_ = true;
  return static_cast<int>(received);
}

// Raised at once: posting it would cost every request/reply exchange one more event-loop
// wake-up. While an OnDataAvailable handler runs (and pumps a nested loop), it is posted
// instead, and raised from that nested loop as a new turn of it.
void SocketReceiver::OnQtReadyRead() {
  if (inDataNotification_) {
    ScheduleDataNotification();
    return;
  }
  NotifyDataAvailable();
}

void SocketReceiver::OfferWaitingBytes() {
  const QTcpSocket* socket = connection_.Socket();
  if (socket != nullptr && socket->bytesAvailable() > 0) ScheduleDataNotification();
}

void SocketReceiver::ScheduleDataNotification() {
  if (dataNotifyPosted_) return;
  dataNotifyPosted_ = true;
  connection_.PostForCurrentConnection([this] {
    dataNotifyPosted_ = false;
    NotifyDataAvailable();
  });
}

void SocketReceiver::NotifyDataAvailable() {
  // While the handshake runs, the bytes are offered after OnTlsDone; after a close by the
  // server, PeerClosed offers what is left.
  if (!connection_.Is(ConnectionPhase::open) || peerClosePending_) return;
  QTcpSocket* socket = connection_.Socket();
  const qint64 waitingBefore = socket->bytesAvailable();
  if (waitingBefore <= 0) return;
  const std::uint64_t generation = connection_.Generation();
  readSinceNotify_ = false;
  const bool nested = std::exchange(inDataNotification_, true);
  connection_.Raise(connection_.Owner().OnDataAvailable, 0);
  inDataNotification_ = nested;
  if (!connection_.IsCurrent(generation)) return;  // closed, aborted or replaced meanwhile
  // Again while the handler makes progress, or when bytes arrived while it ran.
  const qint64 waiting = socket->bytesAvailable();
  if (waiting > 0 && (readSinceNotify_ || waiting > waitingBefore)) ScheduleDataNotification();
}

void SocketReceiver::OnPeerClosed(std::uint16_t code) {
  if (std::exchange(peerClosePending_, true)) return;
  connection_.PostForCurrentConnection([this, code] { PeerClosed(code); });
}

void SocketReceiver::OnPeerError(QAbstractSocket::SocketError error, int errnoAtSignal) {
  if (peerClosePending_) return;
  OnPeerClosed(PeerCloseCode(error, errnoAtSignal, connection_.Socket()->errorString()));
}

void SocketReceiver::PeerClosed(std::uint16_t code) {
  if (!connection_.IsConnected()) return;
  const std::uint64_t generation = connection_.Generation();
  const QTcpSocket* socket = connection_.Socket();
  while (socket != nullptr && socket->bytesAvailable() > 0) {
    readSinceNotify_ = false;
    connection_.Raise(connection_.Owner().OnDataAvailable, 0);
    if (!connection_.IsCurrent(generation)) return;  // the handler closed the connection itself
    if (!readSinceNotify_) break;
  }
  connection_.DisposeSocket();
  connection_.End(code);
}

void SocketReceiver::Reset() {
  peerClosePending_ = false;
  dataNotifyPosted_ = false;
  readSinceNotify_ = false;
}
