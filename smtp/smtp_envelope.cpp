// The envelope: MAIL FROM with the sender's mailbox, then one RCPT TO per recipient.
// A mailbox that would change the command (a space before parameters, an angle bracket, a
// control character) or is empty is refused before anything is sent.
#include "smtp/smtp_client.h"

namespace {
constexpr std::uint16_t LocalFailure = 500;

// The first mailbox of texts that cannot go into the envelope, with the reason; nothing when all can.
std::optional<std::string> FirstEnvelopeFault(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    const std::string mailbox = ParseAddress(text).mailbox;
    const std::string fault = EnvelopeMailboxFault(mailbox);
    if (!fault.empty()) return "500 Mailbox \"" + mailbox + "\" refused: " + fault;
  }
  return std::nullopt;
}
}  // namespace

void TCustomSmtpClient::MailFrom() {
  currentStep_ = smtpStepMailFrom;
  if (const auto fault = FirstEnvelopeFault({FromName()})) {
    RefuseEnvelope(smtpMailFrom, *fault);
    return;
  }
  StartCommand(smtpMailFrom, "MAIL FROM:<" + ParseAddress(FromName()).mailbox + ">", {250});
}

void TCustomSmtpClient::RcptTo() {
  if (RcptName().empty()) throw SmtpException(smtp_text::RcptListEmpty);
  if (const auto fault = FirstEnvelopeFault(RcptName())) {
    RefuseEnvelope(smtpRcptTo, *fault);
    return;
  }
  itemIndex_ = -1;
  RcptToNext();
}

// Ends the request at once with 500 and this text, as a refused command would: nothing is sent.
void TCustomSmtpClient::RefuseEnvelope(TSmtpRequest rqType, const std::string& text) {
  CheckReady();
  if (!connected_) throw SmtpException(smtp_text::NotConnected);
  if (!sequenceActive_) requestType_ = rqType;
  requestDoneFlag_ = false;
  lastResponse_ = text;
  statusCode_ = LocalFailure;
  requestResult_ = LocalFailure;
  SetErrorMessage();
  FinishRequest(LocalFailure);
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
  const std::string mailbox = ParseAddress(RcptName()[static_cast<std::size_t>(itemIndex_)]).mailbox;
  TCommandRoutine next;
  if (itemIndex_ < count - 1) next = [this] { RcptToContinue(); };
  StartCommand(smtpRcptTo, "RCPT TO:<" + mailbox + ">", {250, 251}, std::move(next));
}

void TCustomSmtpClient::RcptToContinue() {
  state_ = smtpInternalReady;  // between two recipients of one request: no state event
  RcptToNext();
}
