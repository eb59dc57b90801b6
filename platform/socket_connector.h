// The connecting side of the Qt-backed socket: the host lookup and its result, the attempts on
// each candidate address, the errors that end an attempt, and the TLS handshake StartTls runs.
#pragma once

#include <QAbstractSocket>
#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QSslError>
#include <QString>
#include <QTcpSocket>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket_connection.h"

class SocketConnector {
 public:
  // wireSignals connects a new QTcpSocket's signals before it starts connecting;
  // afterHandshake runs once OnTlsDone(0) has been raised, while the connection is current.
  SocketConnector(SocketConnection& connection, std::function<void(QTcpSocket&)> wireSignals,
                  std::function<void()> afterHandshake);

  // Host lookup (async_socket_qt.h).
  void DnsLookup(const std::string& hostName);
  void CancelLookup();
  const std::string& DnsResult() const { return dnsResult_; }
  const std::vector<std::string>& DnsResults() const { return dnsResults_; }
  void SetDnsResultsForTesting(const std::vector<std::string>& addresses);

  // Connecting, and what Qt reports of an attempt.
  void Connect();
  void OnQtConnected();
  void OnAttemptError(QAbstractSocket::SocketError error);

  // TLS. plaintextQueued: bytes were staged for sending before the handshake.
  void StartTls(bool plaintextQueued);
  const std::string& TlsFailure() const { return tlsFailure_; }
  void OnQtEncrypted();
  void OnCertificateErrors(const QList<QSslError>& errors) { certificateErrors_ = errors; }
  // The handshake broke off: Qt's error text, or the server closed the connection.
  void OnHandshakeError(const QString& qtText);
  void OnHandshakeClosedByServer();

  // Forgets what belonged to the connection that ended.
  void Reset();

 private:
  void LookupFinished(const QHostInfo& info);
  void StoreLookupResult(const QList<QHostAddress>& addresses);

  std::vector<QHostAddress> CandidateAddresses();
  struct BindError {
    std::uint16_t code = 0;
    std::string reason;
  };
  BindError StartAttempt();
  void AttemptFailed(std::uint16_t code);
  void ConnectionEstablished();

  void HandshakeFailed(std::string reason);
  void TlsFailed(const std::string& reason);

  SocketConnection& connection_;
  std::function<void(QTcpSocket&)> wireSignals_;
  std::function<void()> afterHandshake_;

  int lookupId_ = -1;
  QObject* lookupReceiver_ = nullptr;  // child of the context, one per pending lookup
  std::string dnsResult_;
  std::vector<std::string> dnsResults_;
  std::vector<QHostAddress> resolved_;

  std::vector<QHostAddress> candidates_;
  std::size_t candidateIndex_ = 0;
  std::uint16_t port_ = 0;
  std::optional<QHostAddress> localAddress_;
  bool tlsCapable_ = false;  // connections are QSslSockets, which StartTls can encrypt

  bool encrypted_ = false;
  QList<QSslError> certificateErrors_;  // what verification found during the handshake
  std::string tlsFailure_;
};
