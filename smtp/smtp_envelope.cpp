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
  itemIndex_ = -1;
  RcptToNext();
}

void TCustomSmtpClient::RcptToNext() {
  if (itemIndex_ < 0) {
    itemIndex_ = 0;
  } else if (requestResult_ != 0) {
    // A refused recipient ends the request unless the application chooses otherwise.
    TSmtpRcptToErrorAction action = srteAbort;
    FireRcptToError(static_cast<std::uint16_t>(requestResult_), itemIndex_, action);
    switch (action) {
      case srteAbort:
        FinishRequest(static_cast<std::uint16_t>(requestResult_));
        return;
      case srteIgnore:
        ++itemIndex_;
        break;
      case srteRetry:
        break;
    }
  } else {
    ++itemIndex_;
  }

  const int count = static_cast<int>(RcptName().size());  // handlers may have changed the list
  if (itemIndex_ >= count) {
    FinishRequest(static_cast<std::uint16_t>(requestResult_));
    return;
  }
  currentStep_ = smtpStepRcptTo;
  TCommandRoutine next;
  if (itemIndex_ < count - 1) next = [this] { RcptToContinue(); };
  StartCommand(smtpRcptTo, RcptToCommand(static_cast<std::size_t>(itemIndex_)), {250, 251},
               std::move(next));
}

void TCustomSmtpClient::RcptToContinue() {
  state_ = smtpInternalReady;  // between two recipients of one request: no state event
  RcptToNext();
}
