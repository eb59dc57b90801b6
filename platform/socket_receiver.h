// The receiving side of the Qt-backed socket: OnDataAvailable, raised while received bytes wait
// and the handler makes progress, and the server's close, reported after the bytes left unread.
#pragma once

#include <QAbstractSocket>
#include <cstdint>

#include "platform/socket_connection.h"

class SocketReceiver {
 public:
  explicit SocketReceiver(SocketConnection& connection) : connection_(connection) {}

  int Receive(char* buffer, int count);

  void OnQtReadyRead();
  // Offers the bytes that waited while the handshake ran.
  void OfferWaitingBytes();

  // The server closed or reset the established connection: reported once, from the event loop.
  bool PeerClosePending() const { return peerClosePending_; }
  void OnPeerClosed(std::uint16_t code);
  void OnPeerError(QAbstractSocket::SocketError error, int errnoAtSignal);

  // Forgets what belonged to the connection that ended.
  void Reset();

 private:
  void ScheduleDataNotification();
  void NotifyDataAvailable();
  void PeerClosed(std::uint16_t code);

  SocketConnection& connection_;
  bool peerClosePending_ = false;    // PeerClosed is on its way; it offers what is left
  bool dataNotifyPosted_ = false;    // a NotifyDataAvailable is on its way
  bool readSinceNotify_ = false;     // the handler read something since it was last raised
  bool inDataNotification_ = false;  // an OnDataAvailable handler runs further up the stack
};
