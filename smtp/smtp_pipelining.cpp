// Pipelining of the Mail sequence, for a server whose EHLO reply names PIPELINING: MAIL FROM,
// every RCPT TO and DATA go out ahead of their replies, a bounded window at a time, and each
// step of the sequence claims its command instead of sending it. The replies are therefore
// judged in order by the same steps, with the same outcomes, as in a dialogue that waits for
// each reply.
//
// When a step starts another command than the one sent ahead (a refused recipient sent again),
// or the sequence ends before every command sent ahead was claimed (MAIL FROM refused, a refused
// recipient that ends the request, the last recipient refused), the replies still owed are read
// and set aside first. A DATA among them that the server accepted with 354 leaves it waiting for
// a message that must not go out. When the sequence has ended and no recipient was accepted, the
// client sends the end of data alone (RFC 2920): there is no one to deliver to, the server
// refuses or drops the empty message, and the connection serves the next transaction. When a
// recipient was accepted, an end of data would deliver an empty message to it: the connection
// is closed instead, which delivers nothing.
#include <algorithm>

#include "smtp/smtp_engine_parts.h"
#include "smtp/smtp_strings.h"

namespace {
constexpr const char* PipeliningKeyword = "PIPELINING";
constexpr const char* DataCommand = "DATA";
constexpr std::string_view RcptCommandStart = "RCPT TO:";
constexpr const char* EndOfData = ".";
constexpr int DataGoAhead = 354;
constexpr const char* DataOpenedAheadText =
    "500 The server accepted the DATA sent ahead although the message must not go out; the "
    "connection is closed so that nothing is delivered";
}  // namespace

// --- What the server offers --------------------------------------------------------------------

bool TCustomSmtpClient::ServerOffers(std::string_view keyword) const {
  if (!d_->eSmtpSupported_) return false;
  const std::string wanted = smtp_strings::AsciiUpper(keyword);
  return std::find(d_->ehloKeywords_.begin(), d_->ehloKeywords_.end(), wanted) != d_->ehloKeywords_.end();
}

void TCustomSmtpClient::ForgetEhloKeywords() { d_->ehloKeywords_.clear(); }

// --- Sending ahead -----------------------------------------------------------------------------

// At the start of a Mail sequence: the commands its steps will start, when the server takes
// them ahead of their replies. Never on a session opened with HELO.
void TCustomSmtpClient::PlanPipelinedMail() {
  d_->pipeline_->Reset();
  d_->pipelineHold_.reset();
  d_->recipientsAccepted_ = 0;
  if (!ServerOffers(PipeliningKeyword) || RcptName().empty()) return;
  std::vector<std::string> commands;
  commands.reserve(RcptName().size() + 2);
  commands.push_back(MailFromCommand());
  for (std::size_t index = 0; index < RcptName().size(); ++index)
    commands.push_back(RcptToCommand(index));
  if (SendMode() != smtpToStream) commands.emplace_back(DataCommand);
  d_->pipeline_->Plan(commands);
}

bool TCustomSmtpClient::SendAheadOrHold(const std::string& command,
                                        std::optional<std::string_view> shownAs) {
  if (!d_->pipeline_->Active()) return false;
  if (d_->pipeline_->Unclaimed() == 0) {
    if (!d_->pipeline_->PlannedNext(command)) {
      d_->pipeline_->Reset();  // the steps took another way: back to one command at a time
      return false;
    }
    SendPlannedAhead();
  }
  if (d_->pipeline_->Claim(command)) {
    SendPlannedAhead();
    return true;
  }
  d_->pipelineHold_ = Private::PipelineHold{.command = command,
                               .shownAs = shownAs ? std::optional<std::string>(*shownAs)
                                                  : std::nullopt,
                               .sequenceEnd = false,
                               .dataOpened = false,
                               .endOfDataSent = false,
                               .lastResponse = d_->lastResponse_,
                               .statusCode = d_->statusCode_};
  return true;
}

// The planned commands the window takes now, in one write.
void TCustomSmtpClient::SendPlannedAhead() {
  const std::vector<std::string> commands = d_->pipeline_->TakeSendable();
  if (commands.empty()) return;
  std::string wire;
  for (const std::string& command : commands) {
    FireCommand(command);
    FireDisplay("> " + command);
    wire.append(command).append("\r\n");
  }
  if (Socket().State() == wsConnected) Socket().Send(wire);
}

// --- Replies that no step waits for ------------------------------------------------------------

bool TCustomSmtpClient::DrainingPipeline() const {
  return d_->pipelineHold_.has_value() && (d_->pipeline_->Unclaimed() > 0 || d_->pipelineHold_->endOfDataSent);
}

void TCustomSmtpClient::DrainPipelinedReply() {
  const std::optional<SmtpReply> reply = CollectReplyLine(/*judged=*/false);
  if (!reply) return;
  if (d_->pipelineHold_->endOfDataSent) {  // the reply to the end of data: the transaction is over
    d_->pipelineHold_->endOfDataSent = false;
    ReleasePipelineHold();
    return;
  }
  const std::string answered = d_->pipeline_->TakeAnswered();
  if (answered.starts_with(RcptCommandStart)) NoteRecipientReply(*reply);
  if (answered == DataCommand && reply->code == DataGoAhead) {
    if (EndingDataIsHarmless()) {
      SendEmptyMessageEnd();
      return;
    }
    d_->pipelineHold_->dataOpened = true;
  }
  if (d_->pipeline_->Unclaimed() == 0) ReleasePipelineHold();
}

void TCustomSmtpClient::NoteRecipientReply(const SmtpReply& reply) {
  if (reply.code == 250 || reply.code == 251) ++d_->recipientsAccepted_;
}

// The end of data delivers nothing when no recipient was accepted, and ends the transaction
// only when the sequence is over: a step waiting to send its own command needs it open.
bool TCustomSmtpClient::EndingDataIsHarmless() const {
  return d_->pipelineHold_->sequenceEnd && d_->recipientsAccepted_ == 0 && d_->pipeline_->Unclaimed() == 0;
}

void TCustomSmtpClient::SendEmptyMessageEnd() {
  d_->pipelineHold_->endOfDataSent = true;
  FireCommand(EndOfData);
  FireDisplay(std::string("> ") + EndOfData);
  if (Socket().State() == wsConnected) Socket().Send(std::string(EndOfData) + "\r\n");
}

bool TCustomSmtpClient::HoldSequenceEndForPipeline() {
  if (d_->pipeline_->Unclaimed() == 0 || !d_->connected_) {
    d_->pipeline_->Reset();
    d_->pipelineHold_.reset();
    return false;
  }
  d_->pipeline_->DropPlan();
  d_->pipelineHold_ = Private::PipelineHold{.command = std::nullopt,
                               .shownAs = std::nullopt,
                               .sequenceEnd = true,
                               .dataOpened = false,
                               .endOfDataSent = false,
                               .lastResponse = d_->lastResponse_,
                               .statusCode = d_->statusCode_};
  SetState(smtpWaitingResponse, /*raiseEvent=*/false);  // still within the request
  return true;
}

void TCustomSmtpClient::ReleasePipelineHold() {
  const Private::PipelineHold hold = std::move(*d_->pipelineHold_);
  d_->pipelineHold_.reset();
  d_->pipeline_->Reset();
  if (hold.dataOpened) {
    CloseAfterDataOpenedAhead(hold.sequenceEnd);
    return;
  }
  d_->lastResponse_ = hold.lastResponse;
  d_->statusCode_ = hold.statusCode;
  if (hold.sequenceEnd)
    EndSequence();
  else
    PutCommandOnWire(*hold.command, hold.shownAs);
}

// The server waits for a message that must not go out; no command can follow. The outcome
// already decided is reported (a step still under way fails), and the connection is dropped.
void TCustomSmtpClient::CloseAfterDataOpenedAhead(bool sequenceEnded) {
  RecordFailure(DataOpenedAheadText, d_->requestResult_ != 0 ? d_->requestResult_ : smtp_code::LocalFailure);
  if (sequenceEnded) {
    if (d_->sequenceResult_ == 0) d_->sequenceResult_ = smtp_code::LocalFailure;
    EndSequence();
  }
  if (d_->socket_) d_->socket_->Abort();  // its close ends a step still under way
}

bool TCustomSmtpClient::AbandonPipeline() {
  const bool sequenceEndHeld = d_->pipelineHold_ && d_->pipelineHold_->sequenceEnd;
  d_->pipeline_->Reset();
  d_->pipelineHold_.reset();
  return sequenceEndHeld;
}
