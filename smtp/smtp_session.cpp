// Session commands: connecting and the greeting, HELO, EHLO (with the SASL mechanisms it
// announces), VRFY, RSET and QUIT.
#include <algorithm>

#include "smtp/ehlo_capabilities.h"
#include "smtp/smtp_engine_parts.h"
#include "smtp/smtp_codes.h"
#include "smtp/smtp_strings.h"

void TCustomSmtpClient::Connect() {
  CheckReady();
  if (d_->connected_) throw SmtpException(smtp_text::AlreadyConnected);
  TAsyncSocket& socket = Socket();
  d_->BeginRequest(smtpConnect);
  d_->awaited_ = AwaitedReply::None;
  d_->receiver_.Clear();
  d_->requestResult_ = 0;
  d_->eSmtpSupported_ = false;
  ForgetEhloKeywords();
  d_->authSecretsSent_.clear();
  d_->pipeline_->Reset();
  d_->pipelineHold_.reset();
  d_->carried_.reset();
  ClearFailure();
  d_->lastResponse_.clear();
  SetState(smtpDnsLookup);
  socket.OnDataSent = nullptr;
  socket.OnDnsLookupDone = [this](TAsyncSocket&, std::uint16_t errCode) {
    SocketDnsLookupDone(errCode);
  };
  try {
    socket.DnsLookup(d_->host_);  // a literal address completes inside this call
  } catch (...) {
    // Refused at once (an empty host name): no request is under way, and none must seem to be.
    d_->requestDoneFlag_ = true;
    SetState(smtpReady);
    throw;
  }
}

void TCustomSmtpClient::SocketDnsLookupDone(std::uint16_t errCode) {
  if (errCode != 0) {
    RecordFailure(WinsockFailureText(errCode), errCode);
    FireSessionConnected(errCode);
    FireSessionClosed(errCode);
    FinishRequest(errCode);
    return;
  }
  TAsyncSocket& socket = Socket();
  socket.SetAddr(socket.DnsResult());
  socket.SetLocalAddr(LocalAddr());
  socket.SetProto("tcp");
  socket.SetPort(Port());
  PrepareSocketTls(socket);
  socket.OnSessionConnected = [this](TAsyncSocket&, std::uint16_t code) {
    SocketSessionConnected(code);
  };
  socket.OnDataAvailable = [this](TAsyncSocket&, std::uint16_t code) { SocketDataAvailable(code); };
  SetState(smtpConnecting);
  try {
    socket.Connect();
  } catch (const ESocketException& e) {
    RecordFailure(std::string("500 ") + ESocketException::ClassName + ": " + e.what(),
                  smtp_code::LocalFailure, smtpFailureNetwork);
    // A socket that recorded no error code must not turn this failure into a reported success.
    const auto lastError = static_cast<std::uint16_t>(socket.LastError());
    FinishRequest(lastError != 0 ? lastError : smtp_code::LocalFailure);
  }
}

std::string TCustomSmtpClient::AnnouncedName() const {
  std::string name = SignOn().empty() ? LocalHostName() : SignOn();
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

void TCustomSmtpClient::Helo() {
  ForgetEhloKeywords();  // a HELO session uses no extension
  d_->currentStep_ = smtpStepHelo;
  StartCommand(smtpHelo, "HELO " + AnnouncedName(), {250});
}

void TCustomSmtpClient::Ehlo() {
  d_->authTypesSupported_.clear();
  ForgetEhloKeywords();
  d_->currentStep_ = smtpStepEhlo;
  StartCommand(smtpEhlo, "EHLO " + AnnouncedName(), {250},
               [this](const SmtpReply& reply) { EhloDone(reply); });
}

void TCustomSmtpClient::EhloDone(const SmtpReply& reply) {
  AdoptCapabilities(reply);
  if (!d_->connected_) return;  // the close has already finished the request
  if (reply.Accepted()) d_->eSmtpSupported_ = true;
  FinishRequest(static_cast<std::uint16_t>(reply.result));
}

void TCustomSmtpClient::AdoptCapabilities(const SmtpReply& reply) {
  EhloCapabilities offered = ReadEhloCapabilities(reply);
  d_->ehloKeywords_ = std::move(offered.keywords);
  d_->authTypesSupported_ = std::move(offered.authMechanisms);
  if (offered.startTls) d_->startTlsOffered_ = true;
}

void TCustomSmtpClient::Vrfy() {
  d_->currentStep_ = smtpStepVrfy;
  StartCommand(smtpVrfy, "VRFY " + HdrTo(), {250});
}

void TCustomSmtpClient::Rset() {
  d_->currentStep_ = smtpStepRset;
  StartCommand(smtpRset, "RSET", {250});
}

void TCustomSmtpClient::Quit() {
  CheckReady();
  d_->currentStep_ = smtpStepQuit;
  if (d_->connected_) {
    // Finishes at the close: the client's own once the reply has come, whatever it says, or
    // the server's if that comes first.
    StartCommand(smtpQuit, "QUIT", {221});
    return;
  }
  d_->BeginRequest(smtpQuit);
  FinishRequest(0);
}
