#include "platform/async_socket_qt.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/tls_qt.h"
#include "platform/winsock_codes.h"

namespace {

constexpr qint64 kReadBufferBytes = 64 * 1024;  // received bytes held here, at most

using SocketError = QAbstractSocket::SocketError;

// Host names and addresses are 8-bit text; the bytes map one to one onto QString.
QString ToQString(std::string_view text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

std::optional<QHostAddress> ParseLiteralAddress(std::string_view text) {
  QHostAddress address;
  if (text.empty() || !address.setAddress(ToQString(text))) return std::nullopt;
  if (address.protocol() != QAbstractSocket::IPv4Protocol &&
      address.protocol() != QAbstractSocket::IPv6Protocol)
    return std::nullopt;
  return address;
}

// Service names a mail client meets, so that no services database is needed for them.
struct KnownService {
  const char* name;
  std::uint16_t port;
};
constexpr KnownService kKnownServices[] = {
    {"smtp", 25}, {"submission", 587}, {"smtps", 465}, {"ssmtp", 465}};

std::optional<std::uint16_t> PortNumber(const std::string& port) {
  unsigned value = 0;
  const char* end = port.data() + port.size();
  const auto [next, error] = std::from_chars(port.data(), end, value);
  if (!port.empty() && error == std::errc() && next == end)
    return value >= 1 && value <= 65535 ? std::optional<std::uint16_t>(value) : std::nullopt;
  for (const auto& service : kKnownServices)
    if (strcasecmp(service.name, port.c_str()) == 0) return service.port;
  if (const servent* entry = getservbyname(port.c_str(), "tcp"))
    return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(entry->s_port)));
  return std::nullopt;
}

// Qt reports several system errors as NetworkError and tells them apart by its (untranslated)
// error text only.
std::uint16_t NetworkErrorCode(const QString& text) {
  struct TextCode {
    const char* text;
    std::uint16_t code;
  };
  static constexpr TextCode kByText[] = {
      {"Connection timed out", wsa::kTimedOut},
      {"Host unreachable", wsa::kHostUnreachable},
      {"Network unreachable", wsa::kNetworkUnreachable},
      {"Address already in use", wsa::kAddressInUse},
      {"Address not available", wsa::kAddressNotAvailable},
  };
  for (const auto& entry : kByText)
    if (text.contains(QLatin1String(entry.text), Qt::CaseInsensitive)) return entry.code;
  return wsa::kNetworkDown;
}

std::uint16_t WinsockCode(SocketError error, const QString& text) {
  switch (error) {
    case SocketError::ConnectionRefusedError: return wsa::kConnectionRefused;
    case SocketError::RemoteHostClosedError: return wsa::kConnectionReset;
    case SocketError::HostNotFoundError: return wsa::kHostNotFound;
    case SocketError::SocketAccessError: return wsa::kAccessDenied;
    case SocketError::SocketResourceError: return wsa::kNoBufferSpace;
    case SocketError::SocketTimeoutError: return wsa::kTimedOut;
    case SocketError::DatagramTooLargeError: return wsa::kMessageTooLong;
    case SocketError::NetworkError: return NetworkErrorCode(text);
    case SocketError::AddressInUseError: return wsa::kAddressInUse;
    case SocketError::SocketAddressNotAvailableError: return wsa::kAddressNotAvailable;
    case SocketError::UnsupportedSocketOperationError: return wsa::kOperationNotSupported;
    case SocketError::UnfinishedSocketOperationError: return wsa::kAlreadyInProgress;
    case SocketError::TemporaryError: return wsa::kWouldBlock;
    case SocketError::OperationError: return wsa::kInvalidArgument;
    default: return wsa::kNetworkDown;
  }
}

// Qt reports a connection reset like an orderly close from the server; the errno left by the
// failed receive or send, still set when Qt emits the error, tells the two apart.
std::uint16_t PeerCloseCode(SocketError error, int errnoAtSignal, const QString& text) {
  if (error != SocketError::RemoteHostClosedError) return WinsockCode(error, text);
  return errnoAtSignal == ECONNRESET || errnoAtSignal == EPIPE ? wsa::kConnectionReset : 0;
}

// Receives the result of one host lookup. A named slot rather than a functor: Qt 6.4 leaks the
// functor of a lookup that is aborted.
class LookupReceiver : public QObject {
  Q_OBJECT

 public:
  LookupReceiver(QObject* parent, std::function<void(const QHostInfo&)> onResult)
      : QObject(parent), onResult_(std::move(onResult)) {}

 public Q_SLOTS:
  void LookedUp(const QHostInfo& info) { onResult_(info); }

 private:
  std::function<void(const QHostInfo&)> onResult_;
};

}  // namespace

class TQtAsyncSocket::Impl {
 public:
  explicit Impl(TQtAsyncSocket& self) : self_(self), context_(std::make_unique<QObject>()) {}
  ~Impl();

  void DnsLookup(const std::string& hostName);
  void Connect();
  int Receive(char* buffer, int count);
  void Send(std::string_view data);
  void PutDataInSendBuffer(std::string_view data);
  void Close();
  void Abort() { AbortConnection(0); }
  void StartTls();
  const std::string& TlsFailure() const { return tlsFailure_; }

  TSocketState State() const { return state_; }
  int LastError() const { return lastError_; }
  const std::string& DnsResult() const { return dnsResult_; }
  const std::vector<std::string>& DnsResults() const { return dnsResults_; }
  void StoreLookupResult(const QList<QHostAddress>& addresses);

 private:
  [[noreturn]] void Fail(std::uint16_t code, const std::string& message);
  void Raise(TSocketEvent& event, std::uint16_t code);
  template <typename Action>
  void PostForCurrentConnection(Action action);

  // Host lookup.
  void LookupFinished(const QHostInfo& info);
  void CancelLookup();

  // Connecting.
  std::vector<QHostAddress> CandidateAddresses();
  struct BindError {
    std::uint16_t code = 0;
    std::string reason;
  };
  BindError StartAttempt();
  void WireSignals(QTcpSocket* socket);
  void OnQtConnected();
  void OnQtError(SocketError error, int errnoAtSignal);
  void OnQtDisconnected();
  void AttemptFailed(std::uint16_t code);
  void ConnectionEstablished();

  // Receiving.
  void OnQtReadyRead();
  void ScheduleDataNotification();
  void NotifyDataAvailable();
  void PeerClosed(std::uint16_t code);

  // Sending.
  void WriteToSocket(std::string_view data);
  std::size_t QueuedBytes() const;
  void WriteBatch();
  void RequestSentNotification();
  void RunSentLoop();
  void OnQtBytesWritten();

  // TLS.
  void OnQtEncrypted();
  void HandshakeFailed(std::string reason);
  void TlsFailed(const std::string& reason);

  // Ending.
  void AbortConnection(std::uint16_t code);
  void EndConnection(std::uint16_t code);
  void DisposeSocket();
  void LetSocketFinishSending();
  void ResetConnectionFlags();

  TQtAsyncSocket& self_;
  // Receives the posted notifications and the lookup result, and owns every QTcpSocket;
  // deleting it drops whatever is still pending.
  std::unique_ptr<QObject> context_;
  TSocketState state_ = wsClosed;
  int lastError_ = 0;
  // Changes when a connection (or attempt) starts or ends; notifications posted for an
  // older generation are dropped.
  std::uint64_t generation_ = 0;

  int lookupId_ = -1;
  LookupReceiver* lookupReceiver_ = nullptr;  // child of context_, one per pending lookup
  std::string dnsResult_;
  std::vector<std::string> dnsResults_;
  std::vector<QHostAddress> resolved_;

  std::vector<QHostAddress> candidates_;
  std::size_t candidateIndex_ = 0;
  std::uint16_t port_ = 0;
  std::optional<QHostAddress> localAddress_;
  bool tlsCapable_ = false;       // connections are QSslSockets, which StartTls can encrypt
  QTcpSocket* socket_ = nullptr;  // child of context_
  bool qtConnected_ = false;      // Qt has reported the connection made
  bool peerClosePosted_ = false;

  bool dataNotifyPosted_ = false;
  bool readSinceNotify_ = false;
  bool inDataNotification_ = false;

  std::string staged_;  // PutDataInSendBuffer's bytes, carried by the next Send
  std::size_t batchBytes_ = 0;  // the first bytes of staged_, sent inside the sent loop
  std::string batch_;           // those bytes while they are handed to Qt
  bool sentNotifyPosted_ = false;
  bool inSentLoop_ = false;
  bool notifyAgain_ = false;
  bool awaitingDrain_ = false;

  // failed: the handshake failed, and the failure is about to be reported; nothing more goes
  // in or out over the connection meanwhile.
  enum class Tls { off, handshaking, on, failed };
  Tls tls_ = Tls::off;
  QList<QSslError> certificateErrors_;  // what verification found during the handshake
  std::string tlsFailure_;
};

TQtAsyncSocket::Impl::~Impl() {
  CancelLookup();
  DisposeSocket();
  // Sockets closed in order may still be sending; the application adopts them so that their
  // bytes still go out, and frees them when they are done (or when it ends).
  if (QCoreApplication* app = QCoreApplication::instance()) {
    for (QTcpSocket* closing : context_->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly))
      if (closing->state() == QAbstractSocket::ClosingState) closing->setParent(app);
  }
  context_.reset();
}

void TQtAsyncSocket::Impl::Fail(std::uint16_t code, const std::string& message) {
  lastError_ = code;
  throw ESocketException(message);
}

// The one way every event is raised. The handler is copied first: it may replace the event
// member while it runs.
void TQtAsyncSocket::Impl::Raise(TSocketEvent& event, std::uint16_t code) {
  if (!event) return;
  TSocketEvent handler = event;
  try {
    handler(self_, code);
  } catch (...) {
    AbortConnection(wsa::kConnectionAborted);
  }
}

template <typename Action>
void TQtAsyncSocket::Impl::PostForCurrentConnection(Action action) {
  QMetaObject::invokeMethod(
      context_.get(),
      [this, generation = generation_, action] {
        if (generation == generation_) action();
      },
      Qt::QueuedConnection);
}

// ---- Host lookup ----

void TQtAsyncSocket::Impl::DnsLookup(const std::string& hostName) {
  if (hostName.empty()) Fail(wsa::kInvalidArgument, "DNS lookup: the host name is empty");
  if (state_ == wsConnecting || state_ == wsConnected)
    Fail(wsa::kAlreadyInProgress, "DNS lookup: the socket is connecting or connected");
  CancelLookup();
  if (const auto literal = ParseLiteralAddress(hostName)) {
    StoreLookupResult({*literal});
    lastError_ = 0;
    Raise(self_.OnDnsLookupDone, 0);
    return;
  }
  state_ = wsDnsLookup;
  lookupReceiver_ = new LookupReceiver(context_.get(),
                                       [this](const QHostInfo& info) { LookupFinished(info); });
  lookupId_ = QHostInfo::lookupHost(ToQString(hostName), lookupReceiver_,
                                    SLOT(LookedUp(QHostInfo)));
}

void TQtAsyncSocket::Impl::LookupFinished(const QHostInfo& info) {
  lookupId_ = -1;
  lookupReceiver_->deleteLater();
  lookupReceiver_ = nullptr;
  state_ = wsClosed;
  std::uint16_t code = 0;
  if (info.error() == QHostInfo::HostNotFound)
    code = wsa::kHostNotFound;
  else if (info.error() != QHostInfo::NoError)
    code = wsa::kTryAgain;  // mostly a resolver that could not be reached
  StoreLookupResult(code == 0 ? info.addresses() : QList<QHostAddress>{});
  if (code == 0 && resolved_.empty()) code = wsa::kNoData;
  lastError_ = code;
  Raise(self_.OnDnsLookupDone, code);
}

void TQtAsyncSocket::Impl::StoreLookupResult(const QList<QHostAddress>& addresses) {
  resolved_.clear();
  dnsResults_.clear();
  for (const QHostAddress& address : addresses) {
    const auto protocol = address.protocol();
    if (protocol != QAbstractSocket::IPv4Protocol && protocol != QAbstractSocket::IPv6Protocol)
      continue;
    if (std::find(resolved_.begin(), resolved_.end(), address) != resolved_.end()) continue;
    resolved_.push_back(address);
    dnsResults_.push_back(address.toString().toStdString());
  }
  dnsResult_ = dnsResults_.empty() ? std::string() : dnsResults_.front();
}

void TQtAsyncSocket::Impl::CancelLookup() {
  if (lookupId_ != -1) QHostInfo::abortHostLookup(lookupId_);
  lookupId_ = -1;
  delete lookupReceiver_;  // a result already on its way is not delivered
  lookupReceiver_ = nullptr;
  if (state_ == wsDnsLookup) state_ = wsClosed;
}

// ---- Connecting ----

void TQtAsyncSocket::Impl::Connect() {
  if (state_ == wsConnecting || state_ == wsConnected)
    Fail(wsa::kAlreadyConnected, "Connect: the socket is already connecting or connected");
  if (state_ == wsDnsLookup) Fail(wsa::kAlreadyInProgress, "Connect: a host lookup is running");
  if (strcasecmp(self_.Proto().c_str(), "tcp") != 0)
    Fail(wsa::kProtocolNotSupported, "Connect: unsupported protocol '" + self_.Proto() + "'");

  const std::string port = Trimmed(self_.Port());
  const auto portNumber = PortNumber(port);
  if (!portNumber) Fail(wsa::kInvalidArgument, "Connect: unknown port or service '" + port + "'");

  const std::string local = Trimmed(self_.LocalAddr());
  std::optional<QHostAddress> localAddress;
  if (!local.empty() && local != "0.0.0.0" && local != "::") {
    localAddress = ParseLiteralAddress(local);
    if (!localAddress) Fail(wsa::kInvalidArgument, "Connect: invalid local address '" + local + "'");
  }

  std::vector<QHostAddress> candidates = CandidateAddresses();
  if (localAddress) {
    std::erase_if(candidates, [&](const QHostAddress& address) {
      return address.protocol() != localAddress->protocol();
    });
    if (candidates.empty())
      Fail(wsa::kAddressFamilyNotSupported,
           "Connect: no address of '" + self_.Addr() + "' matches local address '" + local + "'");
  }

  port_ = *portNumber;
  localAddress_ = localAddress;
  tlsCapable_ = self_.TlsCapable();
  candidates_ = std::move(candidates);
  candidateIndex_ = 0;
  ResetConnectionFlags();
  ++generation_;
  lastError_ = 0;
  if (const BindError error = StartAttempt(); error.code != 0)
    Fail(error.code, "Connect: cannot bind to local address '" + local + "': " + error.reason);
  state_ = wsConnecting;
}

std::vector<QHostAddress> TQtAsyncSocket::Impl::CandidateAddresses() {
  if (!resolved_.empty() && self_.Addr() == dnsResult_) return resolved_;
  const auto literal = ParseLiteralAddress(Trimmed(self_.Addr()));
  if (!literal)
    Fail(wsa::kInvalidArgument, "Connect: '" + self_.Addr() +
                                    "' is neither an address nor the result of the last lookup");
  return {*literal};
}

// Starts connecting to the current candidate. Fails only when binding to the local address
// fails.
TQtAsyncSocket::Impl::BindError TQtAsyncSocket::Impl::StartAttempt() {
  // A plain connection stays a QTcpSocket: no TLS library is loaded for it.
  std::unique_ptr<QTcpSocket> socket = tlsCapable_ ? std::make_unique<QSslSocket>(context_.get())
                                                   : std::make_unique<QTcpSocket>(context_.get());
  socket->setProxy(QNetworkProxy::NoProxy);
  // Unbounded, Qt would read all a server sends into memory as fast as it arrives, far ahead of
  // a client that takes a few KB at a time: a flood of lines would grow it without limit.
  // Bounded, the rest waits in the kernel and TCP holds the server back.
  socket->setReadBufferSize(kReadBufferBytes);
  if (localAddress_ && !socket->bind(*localAddress_, 0))
    return {WinsockCode(socket->error(), socket->errorString()),
            socket->errorString().toStdString()};
  socket_ = socket.release();
  qtConnected_ = false;
  peerClosePosted_ = false;
  WireSignals(socket_);
  socket_->connectToHost(candidates_[candidateIndex_], port_);
  return {};
}

void TQtAsyncSocket::Impl::WireSignals(QTcpSocket* socket) {
  QObject* context = context_.get();
  QObject::connect(socket, &QTcpSocket::connected, context, [this] { OnQtConnected(); });
  // channelReadyRead, unlike readyRead, is emitted even while a readyRead handler runs: a
  // handler that pumps a nested loop must still hear of the bytes that arrive meanwhile.
  QObject::connect(socket, &QTcpSocket::channelReadyRead, context, [this] { OnQtReadyRead(); });
  QObject::connect(socket, &QTcpSocket::bytesWritten, context, [this] { OnQtBytesWritten(); });
  QObject::connect(socket, &QTcpSocket::errorOccurred, context, [this](SocketError error) {
    const int errnoAtSignal = errno;  // first: nothing may overwrite it before it is read
    errno = 0;  // so that a later clean close cannot pass for this reset
    OnQtError(error, errnoAtSignal);
  });
  QObject::connect(socket, &QTcpSocket::disconnected, context, [this] { OnQtDisconnected(); });
  if (auto* secure = qobject_cast<QSslSocket*>(socket)) {
    QObject::connect(secure, &QSslSocket::encrypted, context, [this] { OnQtEncrypted(); });
    // Not ignored, so Qt ends the handshake after this with SslHandshakeFailedError.
    QObject::connect(secure, &QSslSocket::sslErrors, context,
                     [this](const QList<QSslError>& errors) { certificateErrors_ = errors; });
  }
}

void TQtAsyncSocket::Impl::OnQtConnected() {
  qtConnected_ = true;
  socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  PostForCurrentConnection([this] { ConnectionEstablished(); });
}

void TQtAsyncSocket::Impl::OnQtError(SocketError error, int errnoAtSignal) {
  if (!qtConnected_) {
    // This attempt failed; the socket is of no further use.
    const std::uint16_t code = WinsockCode(error, socket_->errorString());
    QTcpSocket* failed = socket_;
    socket_ = nullptr;
    failed->disconnect(context_.get());
    failed->deleteLater();
    PostForCurrentConnection([this, code] { AttemptFailed(code); });
    return;
  }
  if (peerClosePosted_) return;
  if (tls_ == Tls::handshaking) {
    HandshakeFailed(certificateErrors_.isEmpty()
                        ? DescribeHandshakeFailure(socket_->errorString())
                        : DescribeCertificateErrors(certificateErrors_));
    return;
  }
  peerClosePosted_ = true;
  const std::uint16_t code = PeerCloseCode(error, errnoAtSignal, socket_->errorString());
  PostForCurrentConnection([this, code] { PeerClosed(code); });
}

void TQtAsyncSocket::Impl::OnQtDisconnected() {
  if (!qtConnected_ || peerClosePosted_) return;
  if (tls_ == Tls::handshaking) {
    HandshakeFailed(DescribeHandshakeFailure(QStringLiteral("the server closed the connection")));
    return;
  }
  peerClosePosted_ = true;
  PostForCurrentConnection([this] { PeerClosed(0); });
}

void TQtAsyncSocket::Impl::AttemptFailed(std::uint16_t code) {
  if (state_ != wsConnecting) return;
  if (++candidateIndex_ < candidates_.size()) {
    if (const BindError error = StartAttempt(); error.code != 0)
      PostForCurrentConnection([this, code = error.code] { AttemptFailed(code); });
    return;
  }
  state_ = wsClosed;
  ++generation_;
  ResetConnectionFlags();
  lastError_ = code;
  Raise(self_.OnSessionConnected, code);
}

void TQtAsyncSocket::Impl::ConnectionEstablished() {
  if (state_ != wsConnecting) return;
  state_ = wsConnected;
  lastError_ = 0;
  Raise(self_.OnSessionConnected, 0);
}

// ---- Receiving ----

int TQtAsyncSocket::Impl::Receive(char* buffer, int count) {
  if (count <= 0 || buffer == nullptr) return 0;
  if (state_ != wsConnected || socket_ == nullptr) {
    lastError_ = wsa::kNotConnected;
    return -1;
  }
  if (tls_ == Tls::failed) return 0;
  const qint64 received = socket_->read(buffer, count);
  if (received > 0) readSinceNotify_ = true;
  return static_cast<int>(received);
}

// Raised at once: posting it would cost every request/reply exchange one more event-loop
// wake-up. While an OnDataAvailable handler runs (and pumps a nested loop), it is posted
// instead, and raised from that nested loop as a new turn of it.
void TQtAsyncSocket::Impl::OnQtReadyRead() {
  if (inDataNotification_) {
    ScheduleDataNotification();
    return;
  }
  NotifyDataAvailable();
}

void TQtAsyncSocket::Impl::ScheduleDataNotification() {
  if (dataNotifyPosted_) return;
  dataNotifyPosted_ = true;
  PostForCurrentConnection([this] {
    dataNotifyPosted_ = false;
    NotifyDataAvailable();
  });
}

void TQtAsyncSocket::Impl::NotifyDataAvailable() {
  // After a close by the server, PeerClosed offers what is left.
  if (state_ != wsConnected || peerClosePosted_ || socket_->bytesAvailable() <= 0) return;
  if (tls_ == Tls::handshaking || tls_ == Tls::failed) return;  // offered after OnTlsDone
  const std::uint64_t generation = generation_;
  const qint64 waitingBefore = socket_->bytesAvailable();
  readSinceNotify_ = false;
  const bool nested = std::exchange(inDataNotification_, true);
  Raise(self_.OnDataAvailable, 0);
  inDataNotification_ = nested;
  if (generation != generation_) return;  // closed, aborted or replaced meanwhile
  // Again while the handler makes progress, or when bytes arrived while it ran.
  const qint64 waiting = socket_->bytesAvailable();
  if (waiting > 0 && (readSinceNotify_ || waiting > waitingBefore)) ScheduleDataNotification();
}

void TQtAsyncSocket::Impl::PeerClosed(std::uint16_t code) {
  if (state_ != wsConnected) return;
  const std::uint64_t generation = generation_;
  while (socket_->bytesAvailable() > 0) {
    readSinceNotify_ = false;
    Raise(self_.OnDataAvailable, 0);
    if (generation != generation_) return;  // the handler closed the connection itself
    if (!readSinceNotify_) break;
  }
  DisposeSocket();
  EndConnection(code);
}

// ---- Sending ----

// A write outside the sent loop (a command, the first line of a message) goes to the kernel at
// once: a request/reply exchange must not wait a turn of the event loop. Inside the loop the
// lines gather in staged_, and the loop hands them to Qt and the kernel in one write when it
// ends, so a long message costs one system call (and one pass through Qt's write buffer) per
// watermark's worth of lines, and the event loop gets a turn between two such writes.
void TQtAsyncSocket::Impl::WriteToSocket(std::string_view data) {
  if (data.empty() || tls_ == Tls::failed) return;
  socket_->write(data.data(), static_cast<qint64>(data.size()));
  socket_->flush();
}

std::size_t TQtAsyncSocket::Impl::QueuedBytes() const {
  return batchBytes_ + (socket_ ? static_cast<std::size_t>(socket_->bytesToWrite()) : 0);
}

// Hands the lines sent inside the sent loop to Qt; staged bytes that no Send has carried yet
// stay staged. The batch leaves staged_ first: Qt reports the write from inside it, and the
// report must see the queue as it is after it.
void TQtAsyncSocket::Impl::WriteBatch() {
  const std::size_t count = std::exchange(batchBytes_, 0);
  if (count == 0) return;
  batch_.swap(staged_);
  staged_.assign(batch_, count);
  batch_.resize(count);
  WriteToSocket(batch_);
  batch_.clear();
}

void TQtAsyncSocket::Impl::Send(std::string_view data) {
  if (state_ != wsConnected) {
    staged_.clear();
    lastError_ = wsa::kNotConnected;
    return;
  }
  if (inSentLoop_) {
    staged_.append(data);
    batchBytes_ = staged_.size();
  } else if (staged_.empty()) {
    WriteToSocket(data);
  } else {
    staged_.append(data);
    WriteToSocket(staged_);
    staged_.clear();
  }
  RequestSentNotification();
}

void TQtAsyncSocket::Impl::PutDataInSendBuffer(std::string_view data) {
  if (state_ != wsConnected) {
    lastError_ = wsa::kNotConnected;
    return;
  }
  staged_.append(data);
}

void TQtAsyncSocket::Impl::RequestSentNotification() {
  // Nobody listens (a command and its reply): posting would only cost an event-loop wake-up.
  if (!self_.OnDataSent) return;
  if (inSentLoop_) {
    notifyAgain_ = true;
    return;
  }
  if (sentNotifyPosted_ || awaitingDrain_) return;
  sentNotifyPosted_ = true;
  PostForCurrentConnection([this] {
    sentNotifyPosted_ = false;
    RunSentLoop();
  });
}

void TQtAsyncSocket::Impl::RunSentLoop() {
  const std::uint64_t generation = generation_;
  inSentLoop_ = true;
  do {
    notifyAgain_ = false;
    if (QueuedBytes() >= kSendWatermark) {
      awaitingDrain_ = true;  // OnQtBytesWritten resumes
      break;
    }
    Raise(self_.OnDataSent, 0);
  } while (notifyAgain_ && generation == generation_);
  inSentLoop_ = false;
  if (generation == generation_ && socket_) WriteBatch();
}

void TQtAsyncSocket::Impl::OnQtBytesWritten() {
  if (!awaitingDrain_ || QueuedBytes() >= kSendWatermark) return;
  awaitingDrain_ = false;
  sentNotifyPosted_ = true;
  PostForCurrentConnection([this] {
    sentNotifyPosted_ = false;
    RunSentLoop();
  });
}

// ---- TLS ----

void TQtAsyncSocket::Impl::StartTls() {
  if (state_ != wsConnected || socket_ == nullptr)
    Fail(wsa::kNotConnected, "StartTls: the socket is not connected");
  auto* secure = qobject_cast<QSslSocket*>(socket_);
  if (secure == nullptr)
    Fail(wsa::kOperationNotSupported, "StartTls: the connection was not made TLS-capable");
  if (tls_ != Tls::off) Fail(wsa::kAlreadyInProgress, "StartTls: the connection is encrypted already");

  tls_ = Tls::handshaking;
  certificateErrors_.clear();
  tlsFailure_.clear();
  // Bytes that came before the handshake were not protected by it: they may have been put
  // there by anyone on the path, and must not be read as if they were part of the session.
  if (socket_->bytesAvailable() > 0 || !staged_.empty()) {
    HandshakeFailed("the server sent unencrypted data before the TLS handshake");
    return;
  }
  auto configuration = ClientTlsConfiguration(self_.CaFile());
  if (auto* failure = std::get_if<std::string>(&configuration)) {
    HandshakeFailed(*failure);
    return;
  }
  secure->setSslConfiguration(std::get<QSslConfiguration>(configuration));
  secure->setPeerVerifyName(ToQString(self_.TlsPeerName()));
  secure->startClientEncryption();
}

void TQtAsyncSocket::Impl::OnQtEncrypted() {
  if (tls_ != Tls::handshaking) return;
  PostForCurrentConnection([this] {
    const std::uint64_t generation = generation_;
    tls_ = Tls::on;
    Raise(self_.OnTlsDone, 0);
    if (generation == generation_ && socket_->bytesAvailable() > 0) ScheduleDataNotification();
  });
}

// Reported from the event loop, like every event; nothing more is read from the connection.
void TQtAsyncSocket::Impl::HandshakeFailed(std::string reason) {
  peerClosePosted_ = true;
  tls_ = Tls::failed;
  PostForCurrentConnection([this, reason = std::move(reason)] { TlsFailed(reason); });
}

void TQtAsyncSocket::Impl::TlsFailed(const std::string& reason) {
  if (state_ != wsConnected) return;
  tlsFailure_ = reason;
  DisposeSocket();
  const std::uint64_t generation = generation_;
  lastError_ = wsa::kConnectionAborted;
  Raise(self_.OnTlsDone, wsa::kConnectionAborted);
  if (generation == generation_) EndConnection(wsa::kConnectionAborted);
}

// ---- Ending ----

void TQtAsyncSocket::Impl::Close() {
  switch (state_) {
    case wsClosed:
      return;
    case wsDnsLookup:
      CancelLookup();
      return;
    case wsConnecting:
      DisposeSocket();
      EndConnection(0);
      return;
    case wsConnected:
      LetSocketFinishSending();
      EndConnection(0);
      return;
  }
}

void TQtAsyncSocket::Impl::AbortConnection(std::uint16_t code) {
  switch (state_) {
    case wsClosed:
      return;
    case wsDnsLookup:
      CancelLookup();
      return;
    case wsConnecting:
    case wsConnected:
      DisposeSocket();
      EndConnection(code);
      return;
  }
}

void TQtAsyncSocket::Impl::EndConnection(std::uint16_t code) {
  state_ = wsClosed;
  ++generation_;
  ResetConnectionFlags();
  if (code != 0) lastError_ = code;
  Raise(self_.OnSessionClosed, code);
}

// Drops the current QTcpSocket at once. It is deleted later: Qt may still be inside one of
// its functions further up the stack.
void TQtAsyncSocket::Impl::DisposeSocket() {
  if (socket_ == nullptr) return;
  QTcpSocket* socket = socket_;
  socket_ = nullptr;
  socket->disconnect(context_.get());
  socket->abort();
  socket->deleteLater();
}

// Orderly close: what is queued (staged bytes included) still goes out, then FIN. The
// QTcpSocket frees itself once it is done.
void TQtAsyncSocket::Impl::LetSocketFinishSending() {
  WriteToSocket(staged_);
  staged_.clear();
  batchBytes_ = 0;
  QTcpSocket* socket = socket_;
  socket_ = nullptr;
  socket->disconnect(context_.get());
  QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
  QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, &QObject::deleteLater);
  socket->disconnectFromHost();
  if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
}

void TQtAsyncSocket::Impl::ResetConnectionFlags() {
  qtConnected_ = false;
  peerClosePosted_ = false;
  dataNotifyPosted_ = false;
  readSinceNotify_ = false;
  staged_.clear();
  batchBytes_ = 0;
  sentNotifyPosted_ = false;
  inSentLoop_ = false;
  notifyAgain_ = false;
  awaitingDrain_ = false;
  tls_ = Tls::off;
  certificateErrors_.clear();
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
void TQtAsyncSocket::Abort() { impl_->Abort(); }
TSocketState TQtAsyncSocket::State() const { return impl_->State(); }
int TQtAsyncSocket::LastError() const { return impl_->LastError(); }
const std::vector<std::string>& TQtAsyncSocket::DnsResults() const { return impl_->DnsResults(); }

void TQtAsyncSocket::SetDnsResultsForTesting(const std::vector<std::string>& addresses) {
  QList<QHostAddress> parsed;
  for (const std::string& text : addresses) {
    const auto address = ParseLiteralAddress(text);
    if (!address) throw ESocketException("not a literal address: '" + text + "'");
    parsed.push_back(*address);
  }
  impl_->StoreLookupResult(parsed);
}

std::unique_ptr<TAsyncSocket> CreateAsyncSocket() { return std::make_unique<TQtAsyncSocket>(); }

std::string LocalHostName() {
  const QString name = QHostInfo::localHostName();
  if (name.isEmpty()) throw ESocketException("Winsock.GetHostName failed");
  return name.toStdString();
}

#include "async_socket_qt.moc"
