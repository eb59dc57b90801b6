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
//
// The message content may itself open a group (RFC 2920): when the application announces the
// next message's recipients, the next envelope (MAIL FROM, every RCPT TO, DATA) goes out in the
// same write as this message's final ".". The reply to the "." is this message's outcome, whatever
// follows it; the replies after it stay in the reply buffer, unread, until a request takes them
// over. The next Mail with that very envelope adopts the commands as sent ahead and its steps
// claim them as usual. Any other request sets them aside first, by the rules above: the
// transaction they opened never delivers anything, and an accepted MAIL FROM is ended by RSET
// before any command other than RSET or QUIT.
#include <algorithm>
#include <utility>

#include "smtp/smtp_engine_parts.h"
#include "smtp/smtp_strings.h"

namespace {
constexpr const char* PipeliningKeyword = "PIPELINING";
constexpr const char* DataCommand = "DATA";
constexpr std::string_view RcptCommandStart = "RCPT TO:";
constexpr std::string_view MailCommandStart = "MAIL FROM:";
constexpr const char* ResetCommand = "RSET";
constexpr const char* QuitCommand = "QUIT";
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
  const std::vector<std::string> commands = Private::MailCommands(*this, RcptName());
  if (Private::TakeOverCarriedEnvelope(*this, commands)) return;
  // Another envelope went out behind the last ".": its replies are set aside first, and this
  // message's commands go one at a time after them.
  if (d_->carried_) return;
  d_->pipeline_->Plan(commands);
}

std::vector<std::string> TCustomSmtpClient::Private::MailCommands(
    const TCustomSmtpClient& client, const std::vector<std::string>& recipients) {
  std::vector<std::string> commands;
  commands.reserve(recipients.size() + 2);
  commands.push_back(MailFromCommandFor(client, recipients));
  for (const std::string& recipient : recipients) commands.push_back(RcptToCommandFor(recipient));
  if (client.SendMode() != smtpToStream) commands.emplace_back(DataCommand);
  return commands;
}

bool TCustomSmtpClient::SendAheadOrHold(const std::string& command,
                                        std::optional<std::string_view> shownAs) {
  if (d_->RepliesKept()) {
    Private::DiscardCarriedEnvelope(*this, command, shownAs);
    return true;
  }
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
                               .envelopeDiscarded = false,
                               .transactionOpen = false,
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
    d_->pipelineHold_->transactionOpen = false;
    ReleasePipelineHold();
    return;
  }
  const std::string answered = d_->pipeline_->TakeAnswered();
  if (answered.starts_with(MailCommandStart) && reply->code == 250)
    d_->pipelineHold_->transactionOpen = true;
  if (answered == ResetCommand) d_->pipelineHold_->transactionOpen = false;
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
// only when the sequence is over, or the transaction was a next message's that did not come: a
// step waiting to send its own command needs it open.
bool TCustomSmtpClient::EndingDataIsHarmless() const {
  const Private::PipelineHold& hold = *d_->pipelineHold_;
  return (hold.sequenceEnd || hold.envelopeDiscarded) && d_->recipientsAccepted_ == 0 &&
         d_->pipeline_->Unclaimed() == 0;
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
                               .envelopeDiscarded = false,
                               .transactionOpen = false,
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
  if (hold.envelopeDiscarded && hold.transactionOpen && *hold.command != ResetCommand &&
      *hold.command != QuitCommand) {
    // The discarded envelope's MAIL FROM opened a transaction: ended before the command waiting.
    d_->pipelineHold_ = hold;
    d_->pipeline_->AdoptSentAhead({ResetCommand});
    PutCommandOnWire(ResetCommand, std::nullopt);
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
  d_->carried_.reset();
  return sequenceEndHeld;
}

// --- The next message's envelope behind the final "." ------------------------------------------

const std::vector<std::string>& TCustomSmtpClient::NextRcptName() const { return d_->nextRcptName_; }

void TCustomSmtpClient::SetNextRcptName(const std::vector<std::string>& lines) { d_->nextRcptName_ = lines; }

bool TCustomSmtpClient::NextEnvelopeSentAhead() const { return d_->RepliesKept(); }

// Only within a Mail sequence whose message goes to a pipelining server, for an envelope that
// would be sent as is (no refused mailbox) and fits in one window.
void TCustomSmtpClient::Private::PrepareCarriedEnvelope(TCustomSmtpClient& client) {
  Private& d = *client.d_;
  d.carried_.reset();
  const std::vector<std::string> next = std::exchange(d.nextRcptName_, {});
  if (next.empty() || !d.sequenceActive_ || d.requestType_ != smtpMail) return;
  if (!client.ServerOffers(PipeliningKeyword) || d.pipeline_->Active() || d.pipelineHold_) return;
  if (!IsNullReversePath(client.FromName()) && FirstEnvelopeFault({client.FromName()})) return;
  if (FirstEnvelopeFault(next)) return;
  std::vector<std::string> commands = MailCommands(client, next);
  if (!CommandPipeline::FitsWindow(commands)) return;
  d.carried_ = CarriedEnvelope{.commands = std::move(commands), .onWire = false, .endAnswered = false};
}

void TCustomSmtpClient::Private::AppendCarriedEnvelope(TCustomSmtpClient& client, std::string& wire) {
  Private& d = *client.d_;
  if (!d.carried_ || d.carried_->onWire) return;
  for (const std::string& command : d.carried_->commands) {
    client.FireCommand(command);
    client.FireDisplay("> " + command);
    wire.append(command).append("\r\n");
  }
  d.carried_->onWire = true;
}

void TCustomSmtpClient::Private::MessageEndAnswered(TCustomSmtpClient& client, const SmtpReply& reply) {
  Private& d = *client.d_;
  if (d.carried_ && d.carried_->onWire)
    d.carried_->endAnswered = true;
  else
    d.carried_.reset();
  EndWithReply(client, reply);
}

bool TCustomSmtpClient::Private::TakeOverCarriedEnvelope(TCustomSmtpClient& client,
                                                         const std::vector<std::string>& commands) {
  Private& d = *client.d_;
  if (!d.RepliesKept() || d.carried_->commands != commands) return false;
  d.pipeline_->AdoptSentAhead(commands);
  d.carried_.reset();
  d.window_->Post(WM_SMTP_KEPT_REPLIES, 0, 0);
  return true;
}

void TCustomSmtpClient::Private::DiscardCarriedEnvelope(TCustomSmtpClient& client, const std::string& command,
                                                        std::optional<std::string_view> shownAs) {
  Private& d = *client.d_;
  d.pipeline_->AdoptSentAhead(d.carried_->commands);
  d.carried_.reset();
  d.recipientsAccepted_ = 0;
  d.pipelineHold_ = PipelineHold{.command = command,
                                 .shownAs = shownAs ? std::optional<std::string>(*shownAs) : std::nullopt,
                                 .sequenceEnd = false,
                                 .dataOpened = false,
                                 .endOfDataSent = false,
                                 .envelopeDiscarded = true,
                                 .transactionOpen = false,
                                 .lastResponse = d.lastResponse_,
                                 .statusCode = d.statusCode_};
  d.window_->Post(WM_SMTP_KEPT_REPLIES, 0, 0);
}
