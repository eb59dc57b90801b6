// The envelope: MAIL FROM with the sender's mailbox, then one RCPT TO per recipient.
#include "smtp/smtp_client.h"

std::string TCustomSmtpClient::MailFromCommand() const {
  return "MAIL FROM:<" + ParseAddress(FromName()).mailbox + ">";
}

std::string TCustomSmtpClient::RcptToCommand(std::size_t index) const {
  return "RCPT TO:<" + ParseAddress(RcptName()[index]).mailbox + ">";
}

void TCustomSmtpClient::MailFrom() {
  currentStep_ = smtpStepMailFrom;
  if (sequenceActive_ && requestType_ == smtpMail) PlanPipelinedMail();
  StartCommand(smtpMailFrom, MailFromCommand(), {250});
}

void TCustomSmtpClient::RcptTo() {
  if (RcptName().empty()) throw SmtpException(smtp_text::RcptListEmpty);
  rcptIndex_ = 0;
  SendRcptTo();
}

// The reply of the last recipient ends the request; the reply of any other leads to the next.
void TCustomSmtpClient::SendRcptTo() {
  currentStep_ = smtpStepRcptTo;
  const int count = static_cast<int>(RcptName().size());
  TReplyContinuation next;
  if (rcptIndex_ < count - 1) next = [this](const SmtpReply& reply) { RcptToContinue(reply); };
  StartCommand(smtpRcptTo, RcptToCommand(static_cast<std::size_t>(rcptIndex_)), {250, 251},
               std::move(next));
}

void TCustomSmtpClient::RcptToContinue(const SmtpReply& reply) {
  SetState(smtpInternalReady, /*raiseEvent=*/false);  // between two recipients of one request
  const auto result = static_cast<std::uint16_t>(reply.result);
  if (!reply.Accepted()) {
    // A refused recipient ends the request unless the application chooses otherwise.
    TSmtpRcptToErrorAction action = srteAbort;
    FireRcptToError(result, rcptIndex_, action);
    if (action == srteAbort) {
      FinishRequest(result);
      return;
    }
    if (action == srteIgnore) ++rcptIndex_;
  } else {
    ++rcptIndex_;
  }
  if (rcptIndex_ >= static_cast<int>(RcptName().size())) {  // handlers may have changed the list
    FinishRequest(result);
    return;
  }
  SendRcptTo();
}
