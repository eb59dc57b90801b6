/*
 * Implements TQtAsyncSocket as a facade over Impl, which owns four parts sharing one
 * SocketConnection. The connector handles lookups, connects and TLS, the receiver handles incoming
 * bytes and peer closes, and the send queue handles staging, writing and byte counts. Impl wires
 * the Qt signals of each new socket to these parts. Errors and disconnects are routed according to
 * the connection's phase. Close and Abort act according to the socket state and end the connection
 * through SocketConnection::End.
 */
#include "platform/async_socket_qt.h"

#include <QHostInfo>
#include <QSslSocket>
#include <QTcpSocket>
#include <cerrno>

#include "platform/socket_connection.h"
#include "platform/socket_connector.h"
#include "platform/socket_receiver.h"
#include "platform/socket_send_queue.h"

// Wires the socket's parts together: the connection they share, the connector, the receiver
// and the send queue; hands each the Qt signals it handles and the calls it answers.
class TQtAsyncSocket::Impl {
 public:
  explicit Impl(TQtAsyncSocket& self);
  // Cancelling the lookup here keeps a pending resolver answer from reaching parts that are being
  // destroyed.
  ~Impl() { connector_.CancelLookup(); }

  void DnsLookup(const std::string& hostName) { connector_.DnsLookup(hostName); }
  const std::string& DnsResult() const { return connector_.DnsResult(); }
  const std::vector<std::string>& DnsResults() const { return connector_.DnsResults(); }
  void SetDnsResultsForTesting(const std::vector<std::string>& addresses) {
    connector_.SetDnsResultsForTesting(addresses);
  }
  void Connect() { connector_.Connect(); }
  // The connector is told whether staged bytes wait; such unsent plain bytes make StartTls fail.
  void StartTls() { connector_.StartTls(sendQueue_.HasStagedBytes()); }
  const std::string& TlsFailure() const { return connector_.TlsFailure(); }

  int Receive(char* buffer, int count) { return receiver_.Receive(buffer, count); }
  void Send(std::string_view data) { sendQueue_.Send(data); }
  void PutDataInSendBuffer(std::string_view data) { sendQueue_.PutDataInSendBuffer(data); }

  void Close();
  void Abort(std::uint16_t code);
  TSocketState State() const { return connection_.State(); }
  int LastError() const { return connection_.LastError(); }
  std::uint64_t BytesWritten() const { return sendQueue_.BytesWritten(); }

 private:
  void WireSignals(QTcpSocket& socket);
  void OnQtError(QAbstractSocket::SocketError error, int errnoAtSignal);
  void OnQtDisconnected();
  void ResetParts();

  SocketConnection connection_;
  SocketConnector connector_;
  SocketReceiver receiver_;
  SocketSendQueue sendQueue_;
};

// Members are built in declaration order, so connection_ exists before the three parts that take
// it by reference. Its callbacks let it call back into Abort and ResetParts, and the connector's
// callbacks wire each new socket and then offer any waiting bytes to the receiver.
TQtAsyncSocket::Impl::Impl(TQtAsyncSocket& self)
    : connection_(
          self, [this](std::uint16_t code) { Abort(code); }, [this] { ResetParts(); }),
      connector_(
          connection_, [this](QTcpSocket& socket) { WireSignals(socket); },
          [this] { receiver_.OfferWaitingBytes(); }),
      receiver_(connection_),
      sendQueue_(connection_) {}

// Every connection uses the shared context object, so Qt drops these connections once that object
// is destroyed.
void TQtAsyncSocket::Impl::WireSignals(QTcpSocket& socket) {
  QObject* context = connection_.Context();
  QObject::connect(&socket, &QTcpSocket::connected, context,
                   [this] { connector_.OnQtConnected(); });
  // channelReadyRead, unlike readyRead, is emitted even while a readyRead handler runs: a
  // handler that pumps a nested loop must still hear of the bytes that arrive meanwhile.
  QObject::connect(&socket, &QTcpSocket::channelReadyRead, context,
                   [this] { receiver_.OnQtReadyRead(); });
  // Null for a plain QTcpSocket, so the TLS signals below are wired only on TLS-capable
  // connections.
  auto* secure = qobject_cast<QSslSocket*>(&socket);
  // Once TLS is on, Qt reports here the bytes it has encrypted, not those the kernel took; those
  // come with encryptedBytesWritten.
  QObject::connect(&socket, &QTcpSocket::bytesWritten, context, [this, secure](qint64 count) {
    // Once encryption is on, bytesWritten only reports progress taken from the queue; the kernel
    // count comes from encryptedBytesWritten below.
    if (secure != nullptr && secure->mode() != QSslSocket::UnencryptedMode)
      sendQueue_.OnQtBytesTaken();
    else
      sendQueue_.OnQtBytesWritten(count);
  });
  QObject::connect(
      &socket, &QTcpSocket::errorOccurred, context, [this](QAbstractSocket::SocketError error) {
        // First: nothing may overwrite errno before it is read. Then cleared, so that a later
        // clean close cannot pass for this reset.
        const int errnoAtSignal = errno;
        errno = 0;
        OnQtError(error, errnoAtSignal);
      });
  QObject::connect(&socket, &QTcpSocket::disconnected, context, [this] { OnQtDisconnected(); });
  if (secure != nullptr) {
    QObject::connect(secure, &QSslSocket::encryptedBytesWritten, context,
                     [this](qint64 count) { sendQueue_.OnQtBytesWritten(count); });
    QObject::connect(secure, &QSslSocket::encrypted, context,
                     [this] { connector_.OnQtEncrypted(); });
    // Not ignored, so Qt ends the handshake after this with SslHandshakeFailedError.
    QObject::connect(
        secure, &QSslSocket::sslErrors, context,
        [this](const QList<QSslError>& errors) { connector_.OnCertificateErrors(errors); });
  }
}

// An error ends the attempt while connecting, the handshake while it runs, and otherwise the
// connection; once its end is on its way, nothing more is reported.
void TQtAsyncSocket::Impl::OnQtError(QAbstractSocket::SocketError error, int errnoAtSignal) {
  switch (connection_.Phase()) {
    case ConnectionPhase::connecting: connector_.OnAttemptError(error); return;
    case ConnectionPhase::handshaking:
      // While the receiver still has a peer close pending, no handshake error is reported.
      if (!receiver_.PeerClosePending())
        connector_.OnHandshakeError(connection_.Socket()->errorString());
      return;
    case ConnectionPhase::established:
    case ConnectionPhase::open: receiver_.OnPeerError(error, errnoAtSignal); return;
    case ConnectionPhase::idle:
    case ConnectionPhase::lookingUp:
    case ConnectionPhase::tlsFailed: return;
  }
}

// A disconnect during the handshake counts as the server ending it; on an open connection it is an
// orderly peer close with code 0; in any other phase it is ignored.
void TQtAsyncSocket::Impl::OnQtDisconnected() {
  switch (connection_.Phase()) {
    case ConnectionPhase::handshaking:
      if (!receiver_.PeerClosePending()) connector_.OnHandshakeClosedByServer();
      return;
    case ConnectionPhase::established:
    case ConnectionPhase::open: receiver_.OnPeerClosed(0); return;
    case ConnectionPhase::idle:
    case ConnectionPhase::lookingUp:
    case ConnectionPhase::connecting:
    case ConnectionPhase::tlsFailed: return;
  }
}

// Close flushes staged bytes while connected, so an orderly close still carries them, and lets the
// socket finish sending before ending with code 0. While connecting, the socket is dropped at
// once.
void TQtAsyncSocket::Impl::Close() {
  switch (connection_.State()) {
    case wsClosed: return;
    case wsDnsLookup: connector_.CancelLookup(); return;
    case wsConnecting:
      connection_.DisposeSocket();
      connection_.End(0);
      return;
    case wsConnected:
      sendQueue_.FlushStaged();
      connection_.LetSocketFinishSending();
      connection_.End(0);
      return;
  }
}

// Unlike Close, nothing staged or queued is sent. The public Abort passes 0, while the
// connection's abort callback passes its own code.
void TQtAsyncSocket::Impl::Abort(std::uint16_t code) {
  switch (connection_.State()) {
    case wsClosed: return;
    case wsDnsLookup: connector_.CancelLookup(); return;
    case wsConnecting:
    case wsConnected:
      connection_.DisposeSocket();
      connection_.End(code);
      return;
  }
}

// Called by the connection through its reset callback, clearing every part's per-connection state.
void TQtAsyncSocket::Impl::ResetParts() {
  connector_.Reset();
  receiver_.Reset();
  sendQueue_.Reset();
}

// ---- TQtAsyncSocket ----

TQtAsyncSocket::TQtAsyncSocket() : impl_(std::make_unique<Impl>(*this)) {}
TQtAsyncSocket::~TQtAsyncSocket() = default;

void TQtAsyncSocket::DnsLookup(const std::string& hostName) { impl_->DnsLookup(hostName); }
const std::string& TQtAsyncSocket::DnsResult() const { return impl_->DnsResult(); }
void TQtAsyncSocket::Connect() { impl_->Connect(); }
int TQtAsyncSocket::Receive(char* buffer, int count) { return impl_->Receive(buffer, count); }
void TQtAsyncSocket::Send(std::string_view data) { impl_->Send(data); }
void TQtAsyncSocket::PutDataInSendBuffer(std::string_view data) {
  impl_->PutDataInSendBuffer(data);
}
void TQtAsyncSocket::Close() { impl_->Close(); }
void TQtAsyncSocket::StartTls() { impl_->StartTls(); }
std::string TQtAsyncSocket::TlsFailure() const { return impl_->TlsFailure(); }
void TQtAsyncSocket::Abort() { impl_->Abort(0); }
TSocketState TQtAsyncSocket::State() const { return impl_->State(); }
int TQtAsyncSocket::LastError() const { return impl_->LastError(); }
std::uint64_t TQtAsyncSocket::BytesWritten() const { return impl_->BytesWritten(); }
const std::vector<std::string>& TQtAsyncSocket::DnsResults() const { return impl_->DnsResults(); }

void TQtAsyncSocket::SetDnsResultsForTesting(const std::vector<std::string>& addresses) {
  impl_->SetDnsResultsForTesting(addresses);
}

std::unique_ptr<TAsyncSocket> CreateAsyncSocket() { return std::make_unique<TQtAsyncSocket>(); }

std::string LocalHostName() {
  const QString name = QHostInfo::localHostName();
  // An empty host name is treated as a failure.
  if (name.isEmpty()) throw ESocketException("Winsock.GetHostName failed");
  return name.toStdString();
}
