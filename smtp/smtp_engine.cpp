// The request engine: states, starting a command, judging its reply, finishing a request,
// cutting received bytes into reply lines, and the socket's events.
#include <algorithm>

#include "smtp/smtp_client.h"

namespace {
constexpr std::uint16_t ReplyWithoutNumber = 20600;
constexpr std::uint16_t ConnectionLost = 10004;
constexpr std::uint16_t LocalFailure = 500;

// A code whose 16-bit form is 0 would be reported as success: it counts as no number at all.
int ReplyCodeOrMissing(int number) {
  return (static_cast<std::uint32_t>(number) & 0xFFFFu) == 0 ? ReplyWithoutNumber : number;
}

bool HoldsLineBreak(std::string_view command) {
  return command.find_first_of("\r\n") != std::string_view::npos;
}
}  // namespace

// --- Fire operations ---------------------------------------------------------------------------

void TCustomSmtpClient::FireDisplay(const std::string& msg) {
  if (OnDisplay) OnDisplay(*this, msg);
}

void TCustomSmtpClient::FireCommand(const std::string& msg) {
  if (OnCommand) OnCommand(*this, msg);
}

void TCustomSmtpClient::FireResponse(const std::string& msg) {
  if (currentStep_ == smtpStepEhlo || readingStartTlsEhlo_) ParseEhloLine(msg);
  if (OnResponse) OnResponse(*this, msg);
}

void TCustomSmtpClient::FireStateChanged() {
  if (OnStateChanged) OnStateChanged(*this);
}

void TCustomSmtpClient::FireSessionConnected(std::uint16_t errCode) {
  if (OnSessionConnected) OnSessionConnected(*this, errCode);
}

void TCustomSmtpClient::FireSessionClosed(std::uint16_t errCode) {
  if (OnSessionClosed) OnSessionClosed(*this, errCode);
}

void TCustomSmtpClient::FireRequestDone(TSmtpRequest rqType, std::uint16_t errorCode) {
  if (OnRequestDone) OnRequestDone(*this, rqType, errorCode);
}

void TCustomSmtpClient::FireRcptToError(std::uint16_t errorCode, int rcptNameIdx,
                                        TSmtpRcptToErrorAction& action) {
  if (OnRcptToError) OnRcptToError(*this, errorCode, rcptNameIdx, action);
}

// --- State and texts ---------------------------------------------------------------------------

std::unique_ptr<TAsyncSocket> TCustomSmtpClient::CreateSocket() { return CreateAsyncSocket(); }

TAsyncSocket& TCustomSmtpClient::Socket() {
  if (!socket_) {
    socket_ = CreateSocket();
    if (!socket_) throw std::runtime_error("No socket could be created");
    socket_->OnSessionClosed = [this](TAsyncSocket&, std::uint16_t errCode) {
      SocketSessionClosed(errCode);
    };
  }
  return *socket_;
}

void TCustomSmtpClient::SetState(TSmtpState newState) {
  if (newState == state_) return;
  state_ = newState;
  FireStateChanged();
}

void TCustomSmtpClient::CheckReady() const {
  if (state_ != smtpReady && state_ != smtpInternalReady) throw SmtpException(smtp_text::NotReady);
}

void TCustomSmtpClient::SetErrorMessage() {
  if (errorMessage_.empty()) errorMessage_ = lastResponse_;
}

void TCustomSmtpClient::DisplayLastResponse() { FireDisplay("< " + lastResponse_); }

std::string TCustomSmtpClient::WinsockFailureText(int errorCode) {
  return "500 " + WSocketErrorDesc(errorCode) + " (Winsock error #" + std::to_string(errorCode) +
         ")";
}

// --- Commands and replies ----------------------------------------------------------------------

void TCustomSmtpClient::SendCommand(const std::string& command,
                                    std::optional<std::string_view> shownAs) {
  if (SendAheadOrHold(command, shownAs)) return;
  PutCommandOnWire(command, shownAs);
}

void TCustomSmtpClient::PutCommandOnWire(const std::string& command,
                                         std::optional<std::string_view> shownAs) {
  const std::string shown = shownAs ? std::string(*shownAs) : command;
  FireCommand(shown);
  FireDisplay("> " + shown);
  if (Socket().State() == wsConnected) Socket().Send(command + "\r\n");
}

void TCustomSmtpClient::StartCommand(TSmtpRequest rqType, const std::string& command,
                                     std::initializer_list<std::uint16_t> acceptedCodes,
                                     TCommandRoutine commandDone,
                                     std::optional<std::string_view> shownAs) {
  CheckReady();
  if (!connected_) throw SmtpException(smtp_text::NotConnected);
  if (!sequenceActive_) requestType_ = rqType;
  acceptedCodes_.fill(0);
  std::copy_n(acceptedCodes.begin(), std::min<std::size_t>(acceptedCodes.size(), 16),
              acceptedCodes_.begin());
  requestDoneFlag_ = false;
  replyHandler_ = &TCustomSmtpClient::HandleCommandReply;
  commandDone_ = std::move(commandDone);

  // A value holding a line break would smuggle a second command into the dialogue.
  if (HoldsLineBreak(command)) {
    lastResponse_ = "500 Command not sent: a value in it holds a line break (CR or LF)";
    statusCode_ = LocalFailure;
    requestResult_ = LocalFailure;
    SetErrorMessage();
    FinishRequest(LocalFailure);
    return;
  }
  SetState(smtpWaitingResponse);
  SendCommand(command, shownAs);
}

void TCustomSmtpClient::HandleCommandReply() {
  DisplayLastResponse();
  const ReplyNumber number = ReadNumber(lastResponse_);
  statusCode_ = number.value;
  if (IsContinuationLine(lastResponse_, number)) return;
  statusCode_ = ReplyCodeOrMissing(statusCode_);

  bool accepted;
  if (acceptedCodes_[0] == 0) {
    accepted = statusCode_ < 500;
  } else {
    const auto codes = std::span(acceptedCodes_).first(16);
    const auto end = std::find(codes.begin(), codes.end(), 0);
    accepted = std::find(codes.begin(), end, statusCode_) != end;
  }
  requestResult_ = accepted ? 0 : statusCode_;
  if (!accepted) SetErrorMessage();

  if (commandDone_) {
    const TCommandRoutine done = commandDone_;  // it may start the next command
    done();
    return;
  }
  if (requestType_ == smtpQuit && connected_) return;  // QUIT ends when the server closes
  FinishRequest(static_cast<std::uint16_t>(requestResult_));
}

void TCustomSmtpClient::FinishRequest(std::uint16_t errorCode) {
  if (requestDoneFlag_) return;
  requestDoneFlag_ = true;
  if (sequenceContinuation_) {
    if (state_ != smtpAbort) SetState(smtpInternalReady);
    const TCommandRoutine next = sequenceContinuation_;
    next();
    return;
  }
  SetState(smtpReady);
  sequenceActive_ = false;
  window_->Post(WM_SMTP_REQUEST_DONE, 0, errorCode);
}

void TCustomSmtpClient::HandleWindowMessage(unsigned msg, std::uintptr_t, std::intptr_t lParam) {
  switch (msg) {
    case WM_SMTP_REQUEST_DONE:
      FireRequestDone(requestType_, static_cast<std::uint16_t>(lParam & 0xFFFF));
      break;
    case WM_SMTP_DATA_NEXT:
      SendNextLine();
      break;
    default:
      break;
  }
}

// --- Socket events -----------------------------------------------------------------------------

void TCustomSmtpClient::SocketSessionConnected(std::uint16_t errCode) {
  if (errCode == 0) {
    connected_ = true;
    if (TlsMode() == smtpTlsImplicit) {
      StartHandshake();  // the greeting comes encrypted
      return;
    }
    SetState(smtpWaitingBanner);
    return;
  }
  lastResponse_ = WinsockFailureText(errCode);
  statusCode_ = LocalFailure;
  connected_ = false;
  requestResult_ = LocalFailure;
  SetErrorMessage();
  FinishRequest(errCode);
  Socket().Close();
  SetState(smtpReady);
}

void TCustomSmtpClient::SocketSessionClosed(std::uint16_t errCode) {
  connected_ = false;
  const bool sequenceEndHeld = AbandonPipeline();
  FireSessionClosed(errCode);
  if (sequenceEndHeld) {
    // The outcome was decided before the close; an Abort still reports itself.
    if (state_ == smtpAbort)
      RunNextStep();
    else
      EndSequence();
    return;
  }
  if (requestType_ == smtpQuit) {
    FinishRequest(0);
    return;
  }
  // The request ends with 10004; its result must say so too, or a caller that reads the result
  // would take the lost request for a success.
  if (!requestDoneFlag_ && requestResult_ == 0) {
    lastResponse_ = "500 Connection closed (Winsock error #10004)";
    statusCode_ = LocalFailure;
    requestResult_ = ConnectionLost;
    SetErrorMessage();
  }
  FinishRequest(ConnectionLost);
}

void TCustomSmtpClient::SocketDataAvailable(std::uint16_t errCode) {
  const std::span<char> space = receiver_.FreeSpace();
  if (space.empty()) return;
  const int count = Socket().Receive(space.data(), static_cast<int>(space.size()));
  if (count <= 0) return;
  receiver_.Commit(static_cast<std::size_t>(count));

  std::string line;
  bool keepReading = true;
  while (keepReading && receiver_.NextLine(line)) {
    lastResponse_ = line;
    FireResponse(line);
    HandleReplyLine(errCode, keepReading);
  }
}

void TCustomSmtpClient::HandleReplyLine(std::uint16_t errCode, bool& keepReading) {
  switch (state_) {
    case smtpWaitingBanner:
      HandleGreetingLine(errCode, keepReading);
      break;
    case smtpWaitingResponse:
      if (DrainingPipeline()) {
        DrainPipelinedReply();
        break;
      }
      if (!replyHandler_) throw SmtpException(smtp_text::NoReplyHandler);
      (this->*replyHandler_)();
      break;
    default:  // a line nobody waits for
      DisplayLastResponse();
      break;
  }
}

void TCustomSmtpClient::HandleGreetingLine(std::uint16_t errCode, bool& keepReading) {
  DisplayLastResponse();
  const ReplyNumber number = ReadNumber(lastResponse_);
  statusCode_ = number.value;
  if (IsContinuationLine(lastResponse_, number)) return;
  statusCode_ = ReplyCodeOrMissing(statusCode_);
  if (statusCode_ != 220) {
    SetErrorMessage();
    requestResult_ = statusCode_;
    keepReading = false;
    Socket().Close();  // its close event finishes the request
    return;
  }
  if (TlsMode() == smtpTlsStartTls) {
    NegotiateStartTls();
    return;
  }
  SetState(smtpConnected);
  FireSessionConnected(errCode);
  FinishRequest(0);
}
