/*
 * Classifies client failures and keeps a send's counts, showing each outcome in a box as it is
 * recorded. Each Failed overload ends in the MessageText one, which adds count to failed, and to
 * permanent for a permanent failure.
 */
#include "app/send/outcome_report.h"

#include "app/request/command_line.h"

FailureClass ClassifyFailure(TSmtpFailureKind kind) {
  switch (kind) {
    case smtpFailureServerTemporary:
    case smtpFailureNetwork:
    case smtpFailureTimeout:
    case smtpFailureAborted:
      return FailureClass::temporary;
    case smtpFailureServerPermanent:
    case smtpFailureTls:
    case smtpFailureLocal:
    // A failure without a kind counts as permanent, so ExitStatus then gives ExitSendFailed.
    case smtpFailureNone:
      break;
  }
  return FailureClass::permanent;
}

// In a batch run only failures and queued messages are shown; each success is still counted.
OutcomeReport::OutcomeReport(MessageBoxes& boxes, int parameterCount)
    : boxes_(boxes), showSuccess_(parameterCount != BatchParameterCount) {}

void OutcomeReport::Sent() {
  ++outcome_.sent;
  if (showSuccess_) boxes_.ShowMessage(MessageSentMessage);
}

void OutcomeReport::Failed(const MessageText& text, FailureClass kind, int count) {
  outcome_.failed += count;
  if (kind == FailureClass::permanent) outcome_.permanent += count;
  boxes_.ShowMessage(text);
}

void OutcomeReport::Failed(std::string_view text, const TCustomSmtpClient& client) {
  Failed(text, client.ErrorMessage(), ClassifyFailure(client.FailureKind()));
}

void OutcomeReport::Failed(std::string_view text, std::string_view reason, FailureClass kind, int count) {
  // The reason goes on its own line as foreign text, under the caller's text.
  Failed(MessageText(text).AddLine(MessageText::Foreign(reason)), kind, count);
}

void OutcomeReport::Queued(const MessageText& text, int count) {
  outcome_.queued += count;
  boxes_.ShowMessage(text);
}
