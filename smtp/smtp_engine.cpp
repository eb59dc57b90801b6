// The request engine: states, starting a command, judging its reply, finishing a request,
// cutting received bytes into reply lines, and the socket's events.
#include <algorithm>

#include "smtp/smtp_engine_parts.h"
#include "platform/winsock_codes.h"
#include "smtp/smtp_codes.h"

namespace {
// A code whose 16-bit form is 0 would be reported as success: it counts as no number at all.
int ReplyCodeOrMissing(int number) {
  return (static_cast<std::uint32_t>(number) & 0xFFFFu) == 0 ? smtp_code::ReplyWithoutNumber
                                                             : number;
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
  if (!d_->socket_) {
    d_->socket_ = CreateSocket();
    if (!d_->socket_) throw std::runtime_error("No socket could be created");
    d_->socket_->OnSessionClosed = [this](TAsyncSocket&, std::uint16_t errCode) {
      SocketSessionClosed(errCode);
    };
  }
  return *d_->socket_;
}

void TCustomSmtpClient::SetState(TSmtpState newState, bool raiseEvent) {
  if (newState == d_->state_) return;
  d_->state_ = newState;
  if (raiseEvent) FireStateChanged();
}

void TCustomSmtpClient::CheckReady() const {
  if (d_->state_ != smtpReady && d_->state_ != smtpInternalReady) throw SmtpException(smtp_text::NotReady);
}

bool TCustomSmtpClient::RequestUnderWay() const { return !d_->requestDoneFlag_; }

const char* TCustomSmtpClient::AwaitedReplyName() const { return AwaitedReplyText(d_->awaited_); }

namespace {
TSmtpFailureKind FailureKindOfReplyCode(int code) {
  return code >= 400 && code <= 499 ? smtpFailureServerTemporary : smtpFailureServerPermanent;
}
}  // namespace

void TCustomSmtpClient::SetErrorMessage() {
  if (!d_->errorMessage_.empty()) return;
  d_->errorMessage_ = d_->lastResponse_;
  d_->failureKind_ = FailureKindOfReplyCode(ReplyCodeOrMissing(d_->statusCode_));
}

void TCustomSmtpClient::ReplaceFailure(std::string text, TSmtpFailureKind kind) {
  d_->errorMessage_ = std::move(text);
  d_->failureKind_ = kind;
}

void TCustomSmtpClient::ClearFailure() {
  d_->errorMessage_.clear();
  d_->failureKind_ = smtpFailureNone;
}

// The kind of a failure that ends a request with result: a socket's Winsock code is the
// network's (a connection attempt that timed out, the time's), a reply code the server's, the
// client's own failure code a local one.
TSmtpFailureKind TCustomSmtpClient::FailureKindOfResult(int result) {
  if (result == wsa::kTimedOut) return smtpFailureTimeout;
  if (result >= wsa::kInterrupted && result < 12000) return smtpFailureNetwork;
  if (result == smtp_code::Aborted) return smtpFailureAborted;
  if (result == smtp_code::LocalFailure) return smtpFailureLocal;
  return FailureKindOfReplyCode(result);
}

void TCustomSmtpClient::RecordFailure(std::string text, int result) {
  RecordFailure(std::move(text), result, FailureKindOfResult(result));
}

void TCustomSmtpClient::RecordFailure(std::string text, int result, TSmtpFailureKind kind) {
  d_->lastResponse_ = std::move(text);
  d_->statusCode_ = smtp_code::LocalFailure;
  d_->requestResult_ = result;
  if (d_->errorMessage_.empty()) ReplaceFailure(d_->lastResponse_, kind);
}

void TCustomSmtpClient::DisplayLastResponse() { FireDisplay("< " + d_->lastResponse_); }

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
  std::string wire = command + "\r\n";
  Private::AppendCarriedEnvelope(*this, wire);  // behind a final "."
  if (Socket().State() == wsConnected) Socket().Send(wire);
}

void TCustomSmtpClient::StartCommand(TSmtpRequest rqType, const std::string& command,
                                     std::initializer_list<std::uint16_t> acceptedCodes,
                                     TReplyContinuation commandDone,
                                     std::optional<std::string_view> shownAs) {
  std::shared_ptr<Private::Exchange> exchange;
  if (commandDone)
    exchange = std::make_shared<Private::ReplySteps>(
        *this, std::vector<TReplyContinuation>{std::move(commandDone)});
  Private::StartRequest(*this, rqType, command, acceptedCodes, std::move(exchange), shownAs);
}

void TCustomSmtpClient::Private::BeginRequest(TSmtpRequest rqType) {
  if (!sequenceActive_) requestType_ = rqType;
  requestDoneFlag_ = false;
  exchange_.reset();
}

void TCustomSmtpClient::Private::AwaitCommandReply(
    std::initializer_list<std::uint16_t> acceptedCodes) {
  acceptedCodes_.fill(0);
  std::copy_n(acceptedCodes.begin(), std::min<std::size_t>(acceptedCodes.size(), 16),
              acceptedCodes_.begin());
  awaited_ = AwaitedReply::CommandReply;
  reply_ = SmtpReply();
}

void TCustomSmtpClient::Private::StartRequest(TCustomSmtpClient& client, TSmtpRequest rqType,
                                              const std::string& command,
                                              std::initializer_list<std::uint16_t> acceptedCodes,
                                              std::shared_ptr<Exchange> exchange,
                                              std::optional<std::string_view> shownAs) {
  client.CheckReady();
  Private& d = *client.d_;
  if (!d.connected_) throw SmtpException(smtp_text::NotConnected);
  d.BeginRequest(rqType);
  d.exchange_ = std::move(exchange);
  d.AwaitCommandReply(acceptedCodes);
  if (RefuseLineBreak(client, command)) return;
  client.SetState(smtpWaitingResponse);
  client.SendCommand(command, shownAs);
}

void TCustomSmtpClient::Private::SendNext(TCustomSmtpClient& client, const std::string& command,
                                          std::initializer_list<std::uint16_t> acceptedCodes,
                                          std::optional<std::string_view> shownAs) {
  client.d_->AwaitCommandReply(acceptedCodes);
  if (RefuseLineBreak(client, command)) return;
  client.SendCommand(command, shownAs);
}

// A value holding a line break would smuggle a second command into the dialogue: the request
// fails at once instead.
bool TCustomSmtpClient::Private::RefuseLineBreak(TCustomSmtpClient& client,
                                                 std::string_view command) {
  if (!HoldsLineBreak(command)) return false;
  client.RecordFailure("500 Command not sent: a value in it holds a line break (CR or LF)");
  client.FinishRequest(smtp_code::LocalFailure);
  return true;
}

void TCustomSmtpClient::Private::EndWithReply(TCustomSmtpClient& client, const SmtpReply& reply) {
  if (client.d_->requestType_ == smtpQuit && client.d_->connected_) {
    // The session is over (RFC 5321 lets the client close after the reply to QUIT): a server
    // that keeps the connection open must not hold the client until its time-out. The close
    // finishes the request.
    client.Socket().Close();
    return;
  }
  client.FinishRequest(static_cast<std::uint16_t>(reply.result));
}

const char* AwaitedReplyText(AwaitedReply awaited) {
  switch (awaited) {
    case AwaitedReply::None:
      return "none";
    case AwaitedReply::Greeting:
      return "greeting";
    case AwaitedReply::CommandReply:
      return "command reply";
    case AwaitedReply::NoneUntilMessageEnd:
      return "none until the end of the message";
  }
  return "?";
}

bool TCustomSmtpClient::CommandAccepts(int code) const {
  if (d_->acceptedCodes_[0] == 0) return code < 500;
  const auto codes = std::span(d_->acceptedCodes_).first(16);
  const auto end = std::find(codes.begin(), codes.end(), 0);
  return std::find(codes.begin(), end, code) != end;
}

// Reads one line of a reply; once the final line is in, returns the whole reply, its code and
// its result also recorded in StatusCode and RequestResult.
std::optional<SmtpReply> TCustomSmtpClient::CollectReplyLine(bool judged) {
  DisplayLastResponse();
  d_->reply_.AddLine(d_->lastResponse_);
  const ReplyNumber number = ReadNumber(d_->lastResponse_);
  d_->statusCode_ = number.value;
  if (IsContinuationLine(d_->lastResponse_, number)) return std::nullopt;
  d_->statusCode_ = ReplyCodeOrMissing(d_->statusCode_);
  SmtpReply reply = std::move(d_->reply_);
  d_->reply_ = SmtpReply();
  reply.code = d_->statusCode_;
  reply.result = judged && CommandAccepts(d_->statusCode_) ? 0 : d_->statusCode_;
  return reply;
}

void TCustomSmtpClient::HandleCommandReply() {
  const std::optional<SmtpReply> reply = CollectReplyLine(/*judged=*/true);
  if (!reply) return;
  d_->requestResult_ = reply->result;
  if (!reply->Accepted()) SetErrorMessage();

  if (const std::shared_ptr<Private::Exchange> exchange = d_->exchange_) {
    exchange->OnReply(*reply);  // kept alive while it starts what replaces it
    return;
  }
  Private::EndWithReply(*this, *reply);
}

void TCustomSmtpClient::FinishRequest(std::uint16_t errorCode) {
  if (d_->requestDoneFlag_) return;
  d_->requestDoneFlag_ = true;
  d_->exchange_.reset();
  if (d_->sequenceContinuation_) {
    if (d_->state_ != smtpAbort) SetState(smtpInternalReady);
    const TCommandRoutine next = d_->sequenceContinuation_;
    next();
    return;
  }
  SetState(smtpReady);
  d_->sequenceActive_ = false;
  // The completion carries the request it ends: by the time it is delivered, the next request
  // may already have started and changed RequestType.
  d_->window_->Post(WM_SMTP_REQUEST_DONE, static_cast<std::uintptr_t>(d_->requestType_), errorCode);
}

void TCustomSmtpClient::HandleWindowMessage(unsigned msg, std::uintptr_t wParam,
                                            std::intptr_t lParam) {
  switch (msg) {
    case WM_SMTP_REQUEST_DONE:
      FireRequestDone(static_cast<TSmtpRequest>(wParam), static_cast<std::uint16_t>(lParam & 0xFFFF));
      break;
    case WM_SMTP_DATA_NEXT:
      SendNextLine();
      break;
    case WM_SMTP_KEPT_REPLIES:
      Private::HandleReceivedLines(*this, 0);
      // What the buffer could not hold meanwhile is still in the socket.
      if (d_->connected_ && !d_->RepliesKept()) SocketDataAvailable(0);
      break;
    default:
      break;
  }
}

// --- Socket events -----------------------------------------------------------------------------

void TCustomSmtpClient::SocketSessionConnected(std::uint16_t errCode) {
  if (errCode == 0) {
    d_->connected_ = true;
    if (TlsMode() == smtpTlsImplicit) {
      StartHandshake();  // the greeting comes encrypted
      return;
    }
    d_->awaited_ = AwaitedReply::Greeting;
    SetState(smtpWaitingBanner);
    return;
  }
  d_->connected_ = false;
  RecordFailure(WinsockFailureText(errCode), smtp_code::LocalFailure, FailureKindOfResult(errCode));
  FinishRequest(errCode);
  Socket().Close();
  SetState(smtpReady);
}

void TCustomSmtpClient::SocketSessionClosed(std::uint16_t errCode) {
  d_->connected_ = false;
  const bool sequenceEndHeld = AbandonPipeline();
  FireSessionClosed(errCode);
  if (sequenceEndHeld) {
    // The outcome was decided before the close; an Abort still reports itself.
    if (d_->state_ == smtpAbort)
      RunNextStep();
    else
      EndSequence();
    return;
  }
  if (d_->requestType_ == smtpQuit) {
    FinishRequest(0);
    return;
  }
  // The request ends with 10004; its result must say so too, or a caller that reads the result
  // would take the lost request for a success.
  if (!d_->requestDoneFlag_ && d_->requestResult_ == 0)
    RecordFailure("500 Connection closed (Winsock error #10004)", smtp_code::ConnectionLost);
  FinishRequest(smtp_code::ConnectionLost);
}

void TCustomSmtpClient::SocketDataAvailable(std::uint16_t errCode) {
  const std::span<char> space = d_->receiver_.FreeSpace();
  if (space.empty()) return;
  const int count = Socket().Receive(space.data(), static_cast<int>(space.size()));
  if (count <= 0) return;
  d_->receiver_.Commit(static_cast<std::size_t>(count));
  Private::HandleReceivedLines(*this, errCode);
}

// Replies kept for the next message's envelope stay in the buffer, unread, until a request
// takes them over.
void TCustomSmtpClient::Private::HandleReceivedLines(TCustomSmtpClient& client, std::uint16_t errCode) {
  Private& d = *client.d_;
  std::string line;
  bool keepReading = true;
  while (keepReading && !d.RepliesKept() && d.receiver_.NextLine(line)) {
    d.lastResponse_ = client.MaskAuthArguments(std::move(line));
    client.FireResponse(d.lastResponse_);
    client.HandleReplyLine(errCode, keepReading);
  }
}

void TCustomSmtpClient::HandleReplyLine(std::uint16_t errCode, bool& keepReading) {
  switch (d_->state_) {
    case smtpWaitingBanner:
      HandleGreetingLine(errCode, keepReading);
      break;
    case smtpWaitingResponse:
      if (DrainingPipeline()) {
        DrainPipelinedReply();
        break;
      }
      switch (d_->awaited_) {
        case AwaitedReply::CommandReply:
          HandleCommandReply();
          break;
        case AwaitedReply::NoneUntilMessageEnd:
          DisplayLastResponse();
          break;
        case AwaitedReply::None:
        case AwaitedReply::Greeting:
          throw SmtpException(smtp_text::NoReplyHandler);
      }
      break;
    default:  // a line nobody waits for
      DisplayLastResponse();
      break;
  }
}

void TCustomSmtpClient::HandleGreetingLine(std::uint16_t errCode, bool& keepReading) {
  const std::optional<SmtpReply> greeting = CollectReplyLine(/*judged=*/false);
  if (!greeting) return;
  d_->awaited_ = AwaitedReply::None;
  if (greeting->code != 220) {
    SetErrorMessage();
    d_->requestResult_ = greeting->code;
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
