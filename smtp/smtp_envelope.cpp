// The envelope: MAIL FROM with the sender's mailbox, then one RCPT TO per recipient.
// A mailbox that would change the command (a space before parameters, an angle bracket, a
// control character) or is empty is refused before anything is sent. The sender may also be
// the null reverse-path, written "<>".
#include <algorithm>

#include "mime/ascii_text.h"
#include "smtp/smtp_engine_parts.h"

// The first mailbox of texts that cannot go into the envelope, with the reason; nothing when all can.
std::optional<std::string> TCustomSmtpClient::Private::FirstEnvelopeFault(
    const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    const std::string mailbox = ParseAddress(text).mailbox;
    const std::string fault = EnvelopeMailboxFault(mailbox);
    if (!fault.empty()) return "500 Mailbox \"" + mailbox + "\" refused: " + fault;
  }
  return std::nullopt;
}

std::string TCustomSmtpClient::MailFromCommand() const {
  return Private::MailFromCommandFor(*this, RcptName());
}

std::string TCustomSmtpClient::Private::MailFromCommandFor(const TCustomSmtpClient& client,
                                                           const std::vector<std::string>& recipients) {
  const std::string& sender = client.FromName();
  const std::string reversePath = IsNullReversePath(sender) ? std::string() : ParseAddress(sender).mailbox;
  // The parameters after the address: only what the server's EHLO reply offered.
  std::string parameters;
  if (client.DefaultEncoding() == smtpEnc8bit && client.ServerOffers("8BITMIME")) parameters += " BODY=8BITMIME";
  const auto needsUtf8 = [](const std::string& text) { return !ascii::IsAscii(ParseAddress(text).mailbox); };
  if (client.ServerOffers("SMTPUTF8") && (needsUtf8(sender) || std::any_of(recipients.begin(), recipients.end(), needsUtf8)))
    parameters += " SMTPUTF8";
  return "MAIL FROM:<" + reversePath + ">" + parameters;
}

std::string TCustomSmtpClient::MailFromParameters() const {
  const std::string command = MailFromCommand();
  return command.substr(command.rfind('>') + 1);  // no parameter holds a ">"
}

std::string TCustomSmtpClient::RcptToCommand(std::size_t index) const {
  return Private::RcptToCommandFor(RcptName()[index]);
}

std::string TCustomSmtpClient::Private::RcptToCommandFor(std::string_view recipient) {
  return "RCPT TO:<" + ParseAddress(recipient).mailbox + ">";
}

void TCustomSmtpClient::MailFrom() {
  d_->currentStep_ = smtpStepMailFrom;
  const auto fault = IsNullReversePath(FromName()) ? std::nullopt : Private::FirstEnvelopeFault({FromName()});
  if (fault) {
    RefuseEnvelope(smtpMailFrom, *fault);
    return;
  }
  // Nothing is sent ahead when a recipient would be refused: RcptTo refuses it before any RCPT.
  if (d_->sequenceActive_ && d_->requestType_ == smtpMail && !Private::FirstEnvelopeFault(RcptName()))
    PlanPipelinedMail();
  StartCommand(smtpMailFrom, MailFromCommand(), {250});
}

void TCustomSmtpClient::RcptTo() {
  if (RcptName().empty()) throw SmtpException(smtp_text::RcptListEmpty);
  if (const auto fault = Private::FirstEnvelopeFault(RcptName())) {
    RefuseEnvelope(smtpRcptTo, *fault);
    return;
  }
  const auto run = std::make_shared<Private::RecipientRun>(*this);
  d_->currentStep_ = smtpStepRcptTo;
  run->Start();
}

// Ends the request at once with 500 and this text, as a refused command would: nothing is sent.
void TCustomSmtpClient::RefuseEnvelope(TSmtpRequest rqType, const std::string& text) {
  CheckReady();
  if (!d_->connected_) throw SmtpException(smtp_text::NotConnected);
  d_->BeginRequest(rqType);
  RecordFailure(text);
  FinishRequest(smtp_code::LocalFailure);
}

// For the recipient run under way: the RCPT TO of its current recipient, and what follows a
// recipient's reply. The run itself does both.
void TCustomSmtpClient::SendRcptTo() {
  if (const auto run = std::dynamic_pointer_cast<Private::RecipientRun>(d_->exchange_))
    run->SendCurrent();
}

void TCustomSmtpClient::RcptToContinue(const SmtpReply& reply) {
  if (const auto run = std::dynamic_pointer_cast<Private::RecipientRun>(d_->exchange_))
    run->Continue(reply);
}

// --- The recipient run -------------------------------------------------------------------------

void TCustomSmtpClient::Private::RecipientRun::Start() {
  index_ = 0;
  lastSent_ = client_.RcptName().size() == 1;
  StartRequest(client_, smtpRcptTo, client_.RcptToCommand(0), {250, 251}, shared_from_this(),
               std::nullopt);
}

void TCustomSmtpClient::Private::RecipientRun::SendCurrent() {
  client_.d_->currentStep_ = smtpStepRcptTo;
  lastSent_ = index_ + 1 >= static_cast<int>(client_.RcptName().size());
  SendNext(client_, client_.RcptToCommand(static_cast<std::size_t>(index_)), {250, 251});
}

// The reply for the last recipient sent ends the run; the reply for any other leads to the next.
void TCustomSmtpClient::Private::RecipientRun::OnReply(const SmtpReply& reply) {
  client_.NoteRecipientReply(reply);
  if (lastSent_)
    client_.FinishRequest(static_cast<std::uint16_t>(reply.result));
  else
    Continue(reply);
}

void TCustomSmtpClient::Private::RecipientRun::Continue(const SmtpReply& reply) {
  const auto result = static_cast<std::uint16_t>(reply.result);
  if (!reply.Accepted()) {
    // A refused recipient ends the request unless the application chooses otherwise.
    TSmtpRcptToErrorAction action = srteAbort;
    client_.FireRcptToError(result, index_, action);
    if (action == srteAbort) {
      client_.FinishRequest(result);
      return;
    }
    if (action == srteIgnore) ++index_;
  } else {
    ++index_;
  }
  if (index_ >= static_cast<int>(client_.RcptName().size())) {  // handlers may have changed the list
    client_.FinishRequest(result);
    return;
  }
  SendCurrent();
}
