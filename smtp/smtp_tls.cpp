// TLS for the session: the socket prepared for it, STARTTLS after the greeting (EHLO, STARTTLS,
// the handshake), and the handshake of implicit TLS before the greeting. All of it belongs to
// the Connect request: it reports once, when the session is encrypted or has failed.
#include <string>

#include "smtp/smtp_engine_parts.h"

namespace {
constexpr const char* TlsPrefix = "500 TLS: ";
constexpr const char* NoStartTlsText =
    "500 TLS: the server does not offer STARTTLS; the connection is closed rather than used "
    "unencrypted";
constexpr const char* DataBeforeHandshakeText =
    "500 TLS: the server sent more than its STARTTLS reply before the TLS handshake";
}  // namespace

void TCustomSmtpClient::PrepareSocketTls(TAsyncSocket& socket) {
  d_->tlsActive_ = false;
  d_->startTlsOffered_ = false;
  socket.SetTlsCapable(TlsMode() != smtpTlsNone);
  socket.SetTlsPeerName(Host());
  socket.SetCaFile(CaFile());
  socket.OnTlsDone = [this](TAsyncSocket&, std::uint16_t code) { SocketTlsDone(code); };
}

// After the greeting of a STARTTLS session: EHLO, to learn whether STARTTLS is offered.
void TCustomSmtpClient::NegotiateStartTls() {
  ForgetEhloKeywords();
  d_->exchange_ = std::make_shared<Private::ReplySteps>(
      *this, std::initializer_list<Private::ReplySteps::ClientStep>{
                 &TCustomSmtpClient::StartTlsEhloDone, &TCustomSmtpClient::StartTlsReplied});
  SetState(smtpWaitingResponse);
  Private::SendNext(*this, "EHLO " + AnnouncedName(), {250});
}

void TCustomSmtpClient::StartTlsEhloDone(const SmtpReply& reply) {
  AdoptCapabilities(reply);
  if (!d_->connected_) return;  // the close has already finished the request
  if (!reply.Accepted()) {
    EndTlsNegotiation();  // EHLO refused: its reply is the error
    return;
  }
  if (!d_->startTlsOffered_) {
    FailTlsNegotiation(NoStartTlsText);
    return;
  }
  Private::SendNext(*this, "STARTTLS", {220});
}

void TCustomSmtpClient::StartTlsReplied(const SmtpReply& reply) {
  if (!d_->connected_) return;
  if (!reply.Accepted()) {
    EndTlsNegotiation();  // refused (454 ...): its reply is the error
    return;
  }
  // Bytes after the reply were sent before encryption, where anyone on the path could have
  // put them; they must not be taken for replies of the encrypted session.
  if (d_->receiver_.Length() != 0) {
    FailTlsNegotiation(DataBeforeHandshakeText);
    return;
  }
  StartHandshake();
}

void TCustomSmtpClient::StartHandshake() {
  try {
    Socket().StartTls();
  } catch (const ESocketException& e) {
    FailTlsNegotiation(std::string(TlsPrefix) + e.what());
  }
}

void TCustomSmtpClient::SocketTlsDone(std::uint16_t errCode) {
  if (errCode != 0) {
    // The socket drops the connection next; its close event ends the request with this error.
    RecordFailure(TlsPrefix + Socket().TlsFailure(), smtp_code::LocalFailure, smtpFailureTls);
    DisplayLastResponse();
    return;
  }
  d_->tlsActive_ = true;
  if (TlsMode() == smtpTlsImplicit) {
    d_->awaited_ = AwaitedReply::Greeting;
    SetState(smtpWaitingBanner);
    return;
  }
  // The session starts again: nothing the server said before the handshake counts.
  d_->authTypesSupported_.clear();
  d_->eSmtpSupported_ = false;
  SetState(smtpConnected);
  FireSessionConnected(0);
  FinishRequest(0);
}

void TCustomSmtpClient::FailTlsNegotiation(const std::string& text) {
  RecordFailure(text, smtp_code::LocalFailure, smtpFailureTls);
  DisplayLastResponse();
  EndTlsNegotiation();
}

// Closes the connection without sending anything more; the close event ends the request with
// the error already recorded.
void TCustomSmtpClient::EndTlsNegotiation() {
  d_->receiver_.Clear();  // whatever else came is not read
  Socket().Close();
}
