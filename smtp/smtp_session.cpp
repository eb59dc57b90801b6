// Session commands: connecting and the greeting, HELO, EHLO (with the SASL mechanisms it
// announces), VRFY, RSET and QUIT.
#include <algorithm>

#include "smtp/smtp_engine_parts.h"
#include "smtp/smtp_codes.h"
#include "smtp/smtp_strings.h"

void TCustomSmtpClient::Connect() {
  CheckReady();
  if (connected_) throw SmtpException(smtp_text::AlreadyConnected);
  TAsyncSocket& socket = Socket();
  if (!sequenceActive_) requestType_ = smtpConnect;
  requestDoneFlag_ = false;
  receiver_.Clear();
  requestResult_ = 0;
  eSmtpSupported_ = false;
  ForgetEhloKeywords();
  authSecretsSent_.clear();
  pipeline_->Reset();
  pipelineHold_.reset();
  ClearFailure();
  lastResponse_.clear();
  SetState(smtpDnsLookup);
  socket.OnDataSent = nullptr;
  socket.OnDnsLookupDone = [this](TAsyncSocket&, std::uint16_t errCode) {
    SocketDnsLookupDone(errCode);
  };
  try {
    socket.DnsLookup(host_);  // a literal address completes inside this call
  } catch (...) {
    // Refused at once (an empty host name): no request is under way, and none must seem to be.
    requestDoneFlag_ = true;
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
  currentStep_ = smtpStepHelo;
  StartCommand(smtpHelo, "HELO " + AnnouncedName(), {250});
}

void TCustomSmtpClient::Ehlo() {
  authTypesSupported_.clear();
  ForgetEhloKeywords();
  currentStep_ = smtpStepEhlo;
  StartCommand(smtpEhlo, "EHLO " + AnnouncedName(), {250},
               [this](const SmtpReply& reply) { EhloDone(reply); });
}

void TCustomSmtpClient::EhloDone(const SmtpReply& reply) {
  if (!connected_) return;  // the close has already finished the request
  if (reply.Accepted()) eSmtpSupported_ = true;
  FinishRequest(static_cast<std::uint16_t>(reply.result));
}

// Collects the keyword of each line of the EHLO reply, and the mechanisms of an
// "AUTH LOGIN PLAIN" or "AUTH=LOGIN" line.
void TCustomSmtpClient::ParseEhloLine(std::string_view line) {
  RecordEhloKeyword(line);
  std::string text = smtp_strings::AsciiUpper(smtp_strings::Trim(line));
  if (text.size() < 10) return;
  text.erase(0, 4);  // the code and the character after it
  if (text == "STARTTLS") startTlsOffered_ = true;
  if (!text.starts_with("AUTH ") && !text.starts_with("AUTH=")) return;
  text.erase(0, 5);
  std::replace(text.begin(), text.end(), '=', ' ');

  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    const std::string_view piece = smtp_strings::Trim(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    if (piece.empty()) continue;
    const bool known = std::any_of(
        authTypesSupported_.begin(), authTypesSupported_.end(),
        [&](const std::string& name) { return smtp_strings::EqualsIgnoringCase(name, piece); });
    if (!known) authTypesSupported_.emplace_back(piece);
  }
}

void TCustomSmtpClient::Vrfy() {
  currentStep_ = smtpStepVrfy;
  StartCommand(smtpVrfy, "VRFY " + HdrTo(), {250});
}

void TCustomSmtpClient::Rset() {
  currentStep_ = smtpStepRset;
  StartCommand(smtpRset, "RSET", {250});
}

void TCustomSmtpClient::Quit() {
  CheckReady();
  currentStep_ = smtpStepQuit;
  if (connected_) {
    // Finishes at the close: the client's own once the reply has come, whatever it says, or
    // the server's if that comes first.
    StartCommand(smtpQuit, "QUIT", {221});
    return;
  }
  requestType_ = smtpQuit;
  requestDoneFlag_ = false;
  FinishRequest(0);
}
