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
  if (!eSmtpSupported_) return false;
  const std::string wanted = smtp_strings::AsciiUpper(keyword);
  return std::find(ehloKeywords_.begin(), ehloKeywords_.end(), wanted) != ehloKeywords_.end();
}

void TCustomSmtpClient::ForgetEhloKeywords() { ehloKeywords_.clear(); }

// --- Sending ahead -----------------------------------------------------------------------------

// At the start of a Mail sequence: the commands its steps will start, when the server takes
// them ahead of their replies. Never on a session opened with HELO.
void TCustomSmtpClient::PlanPipelinedMail() {
  pipeline_->Reset();
  pipelineHold_.reset();
  recipientsAccepted_ = 0;
  if (!ServerOffers(PipeliningKeyword) || RcptName().empty()) return;
  std::vector<std::string> commands;
  commands.reserve(RcptName().size() + 2);
  commands.push_back(MailFromCommand());
  for (std::size_t index = 0; index < RcptName().size(); ++index)
    commands.push_back(RcptToCommand(index));
  if (SendMode() != smtpToStream) commands.emplace_back(DataCommand);
  pipeline_->Plan(commands);
}

bool TCustomSmtpClient::SendAheadOrHold(const std::string& command,
                                        std::optional<std::string_view> shownAs) {
  if (!pipeline_->Active()) return false;
  if (pipeline_->Unclaimed() == 0) {
    if (!pipeline_->PlannedNext(command)) {
      pipeline_->Reset();  // the steps took another way: back to one command at a time
      return false;
    }
    SendPlannedAhead();
  }
  if (pipeline_->Claim(command)) {
    SendPlannedAhead();
    return true;
  }
  pipelineHold_ = PipelineHold{.command = command,
                               .shownAs = shownAs ? std::optional<std::string>(*shownAs)
                                                  : std::nullopt,
                               .sequenceEnd = false,
                               .dataOpened = false,
                               .endOfDataSent = false,
                               .lastResponse = lastResponse_,
                               .statusCode = statusCode_};
  return true;
}

// The planned commands the window takes now, in one write.
void TCustomSmtpClient::SendPlannedAhead() {
  const std::vector<std::string> commands = pipeline_->TakeSendable();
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
  return pipelineHold_.has_value() && (pipeline_->Unclaimed() > 0 || pipelineHold_->endOfDataSent);
}

void TCustomSmtpClient::DrainPipelinedReply() {
  const std::optional<SmtpReply> reply = CollectReplyLine(/*judged=*/false);
  if (!reply) return;
  if (pipelineHold_->endOfDataSent) {  // the reply to the end of data: the transaction is over
    pipelineHold_->endOfDataSent = false;
    ReleasePipelineHold();
    return;
  }
  const std::string answered = pipeline_->TakeAnswered();
  if (answered.starts_with(RcptCommandStart)) NoteRecipientReply(*reply);
  if (answered == DataCommand && reply->code == DataGoAhead) {
    if (EndingDataIsHarmless()) {
      SendEmptyMessageEnd();
      return;
    }
    pipelineHold_->dataOpened = true;
  }
  if (pipeline_->Unclaimed() == 0) ReleasePipelineHold();
}

void TCustomSmtpClient::NoteRecipientReply(const SmtpReply& reply) {
  if (reply.code == 250 || reply.code == 251) ++recipientsAccepted_;
}

// The end of data delivers nothing when no recipient was accepted, and ends the transaction
// only when the sequence is over: a step waiting to send its own command needs it open.
bool TCustomSmtpClient::EndingDataIsHarmless() const {
  return pipelineHold_->sequenceEnd && recipientsAccepted_ == 0 && pipeline_->Unclaimed() == 0;
}

void TCustomSmtpClient::SendEmptyMessageEnd() {
  pipelineHold_->endOfDataSent = true;
  FireCommand(EndOfData);
  FireDisplay(std::string("> ") + EndOfData);
  if (Socket().State() == wsConnected) Socket().Send(std::string(EndOfData) + "\r\n");
}

bool TCustomSmtpClient::HoldSequenceEndForPipeline() {
  if (pipeline_->Unclaimed() == 0 || !connected_) {
    pipeline_->Reset();
    pipelineHold_.reset();
    return false;
  }
  pipeline_->DropPlan();
  pipelineHold_ = PipelineHold{.command = std::nullopt,
                               .shownAs = std::nullopt,
                               .sequenceEnd = true,
                               .dataOpened = false,
                               .endOfDataSent = false,
                               .lastResponse = lastResponse_,
                               .statusCode = statusCode_};
  SetState(smtpWaitingResponse, /*raiseEvent=*/false);  // still within the request
  return true;
}

void TCustomSmtpClient::ReleasePipelineHold() {
  const PipelineHold hold = std::move(*pipelineHold_);
  pipelineHold_.reset();
  pipeline_->Reset();
  if (hold.dataOpened) {
    CloseAfterDataOpenedAhead(hold.sequenceEnd);
    return;
  }
  lastResponse_ = hold.lastResponse;
  statusCode_ = hold.statusCode;
  if (hold.sequenceEnd)
    EndSequence();
  else
    PutCommandOnWire(*hold.command, hold.shownAs);
}

// The server waits for a message that must not go out; no command can follow. The outcome
// already decided is reported (a step still under way fails), and the connection is dropped.
void TCustomSmtpClient::CloseAfterDataOpenedAhead(bool sequenceEnded) {
  RecordFailure(DataOpenedAheadText, requestResult_ != 0 ? requestResult_ : smtp_code::LocalFailure);
  if (sequenceEnded) {
    if (sequenceResult_ == 0) sequenceResult_ = smtp_code::LocalFailure;
    EndSequence();
  }
  if (socket_) socket_->Abort();  // its close ends a step still under way
}

bool TCustomSmtpClient::AbandonPipeline() {
  const bool sequenceEndHeld = pipelineHold_ && pipelineHold_->sequenceEnd;
  pipeline_->Reset();
  pipelineHold_.reset();
  return sequenceEndHeld;
}
