// The envelope: MAIL FROM with the sender's mailbox, then one RCPT TO per recipient.
#include <algorithm>

#include "smtp/smtp_client.h"

namespace {

bool HoldsNonAscii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

void TCustomSmtpClient::MailFrom() {
  currentStep_ = smtpStepMailFrom;
  StartCommand(smtpMailFrom, "MAIL FROM:<" + ParseAddress(FromName()).mailbox + ">" + MailFromParameters(), {250});
}

// The parameters after MAIL FROM's address: only what the server's EHLO reply offered.
std::string TCustomSmtpClient::MailFromParameters() const {
  std::string parameters;
  if (DefaultEncoding() == smtpEnc8bit && ServerOffers("8BITMIME")) parameters += " BODY=8BITMIME";
  const auto needsUtf8 = [](const std::string& text) { return HoldsNonAscii(ParseAddress(text).mailbox); };
  if (ServerOffers("SMTPUTF8") && (needsUtf8(FromName()) || std::any_of(RcptName().begin(), RcptName().end(), needsUtf8)))
    parameters += " SMTPUTF8";
  return parameters;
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
  const std::string mailbox = ParseAddress(RcptName()[static_cast<std::size_t>(itemIndex_)]).mailbox;
  TCommandRoutine next;
  if (itemIndex_ < count - 1) next = [this] { RcptToContinue(); };
  StartCommand(smtpRcptTo, "RCPT TO:<" + mailbox + ">", {250, 251}, std::move(next));
}

void TCustomSmtpClient::RcptToContinue() {
  state_ = smtpInternalReady;  // between two recipients of one request: no state event
  RcptToNext();
}
