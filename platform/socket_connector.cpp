/*
 * Runs everything that comes before data flows: the host lookup, the connection attempts and the
 * TLS handshake. DnsLookup resolves a name, or accepts a literal address directly, and stores the
 * unique IPv4 and IPv6 results. Connect checks the settings, picks the candidate addresses and
 * starts one socket per attempt; when Qt reports an error, it moves on to the next candidate. Qt's
 * signals reach the On* methods through wireSignals. Every outcome except a literal lookup is
 * raised from the event loop through PostForCurrentConnection or the lookup slot. StartTls turns
 * an open connection into a handshake whose result OnTlsDone reports.
 */
#include "platform/socket_connector.h"

#include <strings.h>

#include <QNetworkProxy>
#include <QSslSocket>
#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "platform/socket_addresses.h"
#include "platform/socket_error_codes.h"
#include "platform/tls_qt.h"
#include "platform/winsock_codes.h"

namespace {

// Receives the result of one host lookup. A named slot rather than a functor: Qt 6.4 leaks the
// functor of a lookup that is aborted.
class LookupReceiver : public QObject {
  Q_OBJECT

 public:
  // The parent is the connection's context, so a pending receiver dies with it.
  LookupReceiver(QObject* parent, std::function<void(const QHostInfo&)> onResult)
      : QObject(parent), onResult_(std::move(onResult)) {}

 public Q_SLOTS:
  void LookedUp(const QHostInfo& info) { onResult_(info); }

 private:
  std::function<void(const QHostInfo&)> onResult_;
};

// 64 KiB.
constexpr qint64 kReadBufferBytes = 64 * 1024;  // received bytes held by Qt, at most

}  // namespace

SocketConnector::SocketConnector(SocketConnection& connection,
                                 std::function<void(QTcpSocket&)> wireSignals,
                                 std::function<void()> afterHandshake)
    : connection_(connection),
      wireSignals_(std::move(wireSignals)),
      afterHandshake_(std::move(afterHandshake)) {}

// ---- Host lookup ----

void SocketConnector::DnsLookup(const std::string& hostName) {
  // Fail throws, so no later step runs after a failed check.
  if (hostName.empty())
    connection_.Fail(wsa::kInvalidArgument, "DNS lookup: the host name is empty");
  const TSocketState state = connection_.State();
  if (state == wsConnecting || state == wsConnected)
    connection_.Fail(wsa::kAlreadyInProgress, "DNS lookup: the socket is connecting or connected");
  // A new lookup replaces a pending one, whose answer is never delivered.
  CancelLookup();
  // A literal address is answered inside this call: OnDnsLookupDone(0) is raised before DnsLookup
  // returns, and the phase never leaves idle.
  if (const auto literal = ParseLiteralAddress(hostName)) {
    StoreLookupResult({*literal});
    connection_.SetLastError(0);
    connection_.Raise(connection_.Owner().OnDnsLookupDone, 0);
    return;
  }
  // State() now reports wsDnsLookup, so Connect refuses until the lookup is over.
  connection_.Advance(ConnectionStep::lookupStarted);
  lookupReceiver_ = new LookupReceiver(connection_.Context(),
                                       [this](const QHostInfo& info) { LookupFinished(info); });
  lookupId_ =
      QHostInfo::lookupHost(SettingToQString(hostName), lookupReceiver_, SLOT(LookedUp(QHostInfo)));
}

void SocketConnector::LookupFinished(const QHostInfo& info) {
  // Cleared before any handler runs, so a handler that calls DnsLookup or CancelLookup finds no
  // lookup pending. The receiver is deleted later because this call runs inside its slot.
  lookupId_ = -1;
  lookupReceiver_->deleteLater();
  lookupReceiver_ = nullptr;
  connection_.Advance(ConnectionStep::lookupOver);
  std::uint16_t code = 0;
  // HostNotFound maps to kHostNotFound and any other error to kTryAgain; a success that leaves no
  // IPv4 or IPv6 address maps to kNoData.
  if (info.error() == QHostInfo::HostNotFound)
    code = wsa::kHostNotFound;
  else if (info.error() != QHostInfo::NoError)
    code = wsa::kTryAgain;  // mostly a resolver that could not be reached
  // A failed lookup clears earlier results, so Connect cannot reuse them.
  StoreLookupResult(code == 0 ? info.addresses() : QList<QHostAddress>{});
  if (code == 0 && resolved_.empty()) code = wsa::kNoData;
  connection_.SetLastError(code);
  connection_.Raise(connection_.Owner().OnDnsLookupDone, code);
}

void SocketConnector::StoreLookupResult(const QList<QHostAddress>& addresses) {
  resolved_.clear();
  dnsResults_.clear();
  for (const QHostAddress& address : addresses) {
    const auto protocol = address.protocol();
    if (protocol != QAbstractSocket::IPv4Protocol && protocol != QAbstractSocket::IPv6Protocol)
      continue;
    // Duplicates are skipped in order, keeping the first; dnsResults_ holds the text of resolved_
    // index by index.
    if (std::find(resolved_.begin(), resolved_.end(), address) != resolved_.end()) continue;
    resolved_.push_back(address);
    dnsResults_.push_back(address.toString().toStdString());
  }
  // CandidateAddresses compares Addr() with this first result to decide whether to use the whole
  // list.
  dnsResult_ = dnsResults_.empty() ? std::string() : dnsResults_.front();
}

void SocketConnector::SetDnsResultsForTesting(const std::vector<std::string>& addresses) {
  QList<QHostAddress> parsed;
  for (const std::string& text : addresses) {
    const auto address = ParseLiteralAddress(text);
    // The first bad entry throws before anything is stored, so the earlier results stay.
    if (!address) throw ESocketException("not a literal address: '" + text + "'");
    parsed.push_back(*address);
  }
  StoreLookupResult(parsed);
}

void SocketConnector::CancelLookup() {
  if (lookupId_ != -1) QHostInfo::abortHostLookup(lookupId_);
  lookupId_ = -1;
  delete lookupReceiver_;  // a result already on its way is not delivered
  lookupReceiver_ = nullptr;
  // Moves the phase only from lookingUp; in any other phase this changes nothing.
  connection_.Advance(ConnectionStep::lookupOver);
}

// ---- Connecting ----

void SocketConnector::Connect() {
  const TAsyncSocket& settings = connection_.Owner();
  const TSocketState state = connection_.State();
  // Checked in order: connecting or connected, then a running lookup, then the protocol; the first
  // one that applies sets the error.
  if (state == wsConnecting || state == wsConnected)
    connection_.Fail(wsa::kAlreadyConnected,
                     "Connect: the socket is already connecting or connected");
  if (state == wsDnsLookup)
    connection_.Fail(wsa::kAlreadyInProgress, "Connect: a host lookup is running");
  // Only "tcp", in any case.
  if (strcasecmp(settings.Proto().c_str(), "tcp") != 0)
    connection_.Fail(wsa::kProtocolNotSupported,
                     "Connect: unsupported protocol '" + settings.Proto() + "'");

  const std::string port = TrimmedSetting(settings.Port());
  const auto portNumber = PortNumber(port);
  if (!portNumber)
    connection_.Fail(wsa::kInvalidArgument, "Connect: unknown port or service '" + port + "'");

  const std::string local = TrimmedSetting(settings.LocalAddr());
  std::optional<QHostAddress> localAddress;
  if (!local.empty() && local != "0.0.0.0" && local != "::") {
    localAddress = ParseLiteralAddress(local);
    if (!localAddress)
      connection_.Fail(wsa::kInvalidArgument, "Connect: invalid local address '" + local + "'");
  }

  std::vector<QHostAddress> candidates = CandidateAddresses();
  if (localAddress) {
    // A local address keeps only the candidates of its own family: an IPv4 local address drops
    // every IPv6 candidate.
    std::erase_if(candidates, [&](const QHostAddress& address) {
      return address.protocol() != localAddress->protocol();
    });
    if (candidates.empty())
      connection_.Fail(
          wsa::kAddressFamilyNotSupported,
          "Connect: no address of '" + settings.Addr() + "' matches local address '" + local + "'");
  }

  // Nothing is stored until every check has passed, so a Connect that fails a check leaves the
  // connector's settings as they were.
  port_ = *portNumber;
  localAddress_ = localAddress;
  tlsCapable_ = settings.TlsCapable();
  candidates_ = std::move(candidates);
  candidateIndex_ = 0;
  // The parts are reset and the generation bumped before the first socket exists.
  connection_.Begin();
  // A bind failure on the first candidate throws while the phase is still idle, because
  // connectStarted has not been applied yet.
  if (const BindError error = StartAttempt(); error.code != 0)
    connection_.Fail(error.code,
                     "Connect: cannot bind to local address '" + local + "': " + error.reason);
  connection_.Advance(ConnectionStep::connectStarted);
}

std::vector<QHostAddress> SocketConnector::CandidateAddresses() {
  const std::string& addr = connection_.Owner().Addr();
  // The list is used only when Addr() matches the first result's text exactly, without trimming;
  // otherwise Addr() must itself be a literal address.
  if (!resolved_.empty() && addr == dnsResult_) return resolved_;
  const auto literal = ParseLiteralAddress(TrimmedSetting(addr));
  if (!literal)
    connection_.Fail(
        wsa::kInvalidArgument,
        "Connect: '" + addr + "' is neither an address nor the result of the last lookup");
  return {*literal};
}

// Starts connecting to the current candidate. Fails only when binding to the local address
// fails.
SocketConnector::BindError SocketConnector::StartAttempt() {
  QObject* context = connection_.Context();
  // A plain connection stays a QTcpSocket: no TLS library is loaded for it.
  std::unique_ptr<QTcpSocket> socket =
      tlsCapable_ ? std::make_unique<QSslSocket>(context) : std::make_unique<QTcpSocket>(context);
  socket->setProxy(QNetworkProxy::NoProxy);
  // Unbounded, Qt would read all a server sends into memory as fast as it arrives, far ahead of
  // a client that takes a few KB at a time: a flood of lines would grow it without limit.
  // Bounded, the rest waits in the kernel and TCP holds the server back.
  socket->setReadBufferSize(kReadBufferBytes);
  // Port 0 lets the system choose the local port. On failure the unique_ptr deletes the socket
  // before anything is wired to it.
  if (localAddress_ && !socket->bind(*localAddress_, 0))
    return {WinsockCode(socket->error(), socket->errorString()),
            socket->errorString().toStdString()};
  // Signals are wired before connectToHost, so none of this attempt's signals is missed.
  QTcpSocket* attempt = socket.release();
  connection_.SetSocket(attempt);
  wireSignals_(*attempt);
  attempt->connectToHost(candidates_[candidateIndex_], port_);
  return {};
}

void SocketConnector::OnQtConnected() {
  // LowDelayOption sets TCP_NODELAY. OnSessionConnected is posted so that it is raised from the
  // event loop, not inside Qt's signal.
  connection_.Advance(ConnectionStep::qtConnected);
  connection_.Socket()->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  connection_.PostForCurrentConnection([this] { ConnectionEstablished(); });
}

// This attempt failed; its socket is of no further use.
void SocketConnector::OnAttemptError(QAbstractSocket::SocketError error) {
  const std::uint16_t code = WinsockCode(error, connection_.Socket()->errorString());
  // Once released, the socket raises nothing more here; it is deleted later because Qt may still
  // be inside its code.
  connection_.ReleaseSocket()->deleteLater();
  connection_.PostForCurrentConnection([this, code] { AttemptFailed(code); });
}

void SocketConnector::AttemptFailed(std::uint16_t code) {
  // A connection that was closed or has already connected meanwhile takes no further attempt.
  if (!connection_.Is(ConnectionPhase::connecting)) return;
  // With three candidates, a failure at index 0 tries index 1; a failure at index 2 makes the
  // index 3, which equals the size, so the last attempt's code is reported.
  if (++candidateIndex_ < candidates_.size()) {
    if (const BindError error = StartAttempt(); error.code != 0)
      connection_.PostForCurrentConnection([this, code = error.code] { AttemptFailed(code); });
    return;
  }
  // Dropped before the report, so the handler sees a closed socket and may call Connect again.
  connection_.Drop();
  connection_.SetLastError(code);
  connection_.Raise(connection_.Owner().OnSessionConnected, code);
}

void SocketConnector::ConnectionEstablished() {
  // When the connection has ended or moved on, this step does not apply and nothing is raised.
  if (!connection_.Advance(ConnectionStep::connectReported)) return;
  connection_.SetLastError(0);
  connection_.Raise(connection_.Owner().OnSessionConnected, 0);
}

// ---- TLS ----

void SocketConnector::StartTls(bool plaintextQueued) {
  QTcpSocket* socket = connection_.Socket();
  if (!connection_.IsConnected() || socket == nullptr)
    connection_.Fail(wsa::kNotConnected, "StartTls: the socket is not connected");
  auto* secure = qobject_cast<QSslSocket*>(socket);
  if (secure == nullptr)
    connection_.Fail(wsa::kOperationNotSupported,
                     "StartTls: the connection was not made TLS-capable");
  // tlsStarted applies only from open; encrypted_ rules out a second StartTls once a handshake has
  // succeeded.
  if (encrypted_ || !connection_.Advance(ConnectionStep::tlsStarted))
    connection_.Fail(wsa::kAlreadyInProgress, "StartTls: the connection is encrypted already");

  certificateErrors_.clear();
  tlsFailure_.clear();
  // Bytes that came before the handshake were not protected by it: they may have been put
  // there by anyone on the path, and must not be read as if they were part of the session.
  if (socket->bytesAvailable() > 0 || plaintextQueued) {
    // Reported like a failed handshake: the phase becomes tlsFailed and the report is posted.
    HandshakeFailed("the server sent unencrypted data before the TLS handshake");
    return;
  }
  // The result holds either a configuration or the text of why none could be built.
  auto configuration = ClientTlsConfiguration(connection_.Owner().CaFile());
  if (auto* failure = std::get_if<std::string>(&configuration)) {
    HandshakeFailed(*failure);
    return;
  }
  secure->setSslConfiguration(std::get<QSslConfiguration>(configuration));
  secure->setPeerVerifyName(SettingToQString(connection_.Owner().TlsPeerName()));
  secure->startClientEncryption();
}

void SocketConnector::OnQtEncrypted() {
  // Qt's encrypted signal counts only during a handshake.
  if (!connection_.Is(ConnectionPhase::handshaking)) return;
  connection_.PostForCurrentConnection([this] {
    // Recorded before raising, so afterHandshake_ runs only if the handler neither closed nor
    // replaced the connection.
    const std::uint64_t generation = connection_.Generation();
    connection_.Advance(ConnectionStep::tlsUp);
    encrypted_ = true;
    connection_.Raise(connection_.Owner().OnTlsDone, 0);
    if (connection_.IsCurrent(generation)) afterHandshake_();
  });
}

void SocketConnector::OnHandshakeError(const QString& qtText) {
  // Certificate errors gathered during the handshake take precedence over Qt's generic text.
  HandshakeFailed(certificateErrors_.isEmpty() ? DescribeHandshakeFailure(qtText)
                                               : DescribeCertificateErrors(certificateErrors_));
}

void SocketConnector::OnHandshakeClosedByServer() {
  HandshakeFailed(DescribeHandshakeFailure(QStringLiteral("the server closed the connection")));
}

// Reported from the event loop, like every event; nothing more is read from the connection.
void SocketConnector::HandshakeFailed(std::string reason) {
  // Applied at once, so nothing is offered to read while the report waits in the queue.
  connection_.Advance(ConnectionStep::tlsBroken);
  connection_.PostForCurrentConnection([this, reason = std::move(reason)] { TlsFailed(reason); });
}

void SocketConnector::TlsFailed(const std::string& reason) {
  // tlsFailed still counts as connected; a connection closed meanwhile takes no report.
  if (!connection_.IsConnected()) return;
  tlsFailure_ = reason;
  // The socket goes before OnTlsDone, so the handler can no longer read or write through it.
  connection_.DisposeSocket();
  const std::uint64_t generation = connection_.Generation();
  connection_.SetLastError(wsa::kConnectionAborted);
  connection_.Raise(connection_.Owner().OnTlsDone, wsa::kConnectionAborted);
  // Unless the handler has already closed or replaced the connection, End returns tlsFailed to
  // idle and raises OnSessionClosed(kConnectionAborted).
  if (connection_.IsCurrent(generation)) connection_.End(wsa::kConnectionAborted);
}

void SocketConnector::Reset() {
  // tlsFailure_ is kept, so TlsFailure() still answers after the connection ends; StartTls clears
  // it.
  encrypted_ = false;
  certificateErrors_.clear();
}

#include "socket_connector.moc"
