// The sequences Open and Mail, their driver, and Abort.
//
// A sequence is a set of steps, each run by the request operation of its name, in one fixed
// order. Every step ends through FinishRequest, which hands over to RunNextStep instead of
// reporting; the sequence reports once, with OnRequestDone, when no step is left or one failed.
#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <string>

#include "smtp/smtp_engine_parts.h"
#include "smtp/smtp_codes.h"

namespace {

constexpr const char* AbortedText = "426 Operation aborted.";

struct StepOperation {
  TSmtpStep step;
  void (TCustomSmtpClient::*run)();
};

// The order in which steps run, whatever set they come in, and the request each one makes.
// smtpStepRset is never run by a sequence.
constexpr std::array<StepOperation, 9> StepOrder = {{
    {smtpStepConnect, &TCustomSmtpClient::Connect},
    {smtpStepHelo, &TCustomSmtpClient::Helo},
    {smtpStepEhlo, &TCustomSmtpClient::Ehlo},
    {smtpStepAuth, &TCustomSmtpClient::Auth},
    {smtpStepVrfy, &TCustomSmtpClient::Vrfy},
    {smtpStepMailFrom, &TCustomSmtpClient::MailFrom},
    {smtpStepRcptTo, &TCustomSmtpClient::RcptTo},
    {smtpStepData, &TCustomSmtpClient::Data},
    {smtpStepQuit, &TCustomSmtpClient::Quit},
}};

TSmtpStepSet Steps(std::initializer_list<TSmtpStep> steps) {
  TSmtpStepSet set;
  for (const TSmtpStep step : steps) set.set(step);
  return set;
}

std::string DescribeException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace

void TCustomSmtpClient::Open() {
  if (AuthType() != smtpAuthNone)
    StartSequence(smtpOpen, Steps({smtpStepConnect, smtpStepEhlo, smtpStepAuth}));
  else if (TlsMode() == smtpTlsStartTls || OpenWithEhlo())  // after STARTTLS: EHLO again
    StartSequence(smtpOpen, Steps({smtpStepConnect, smtpStepEhlo}));
  else
    StartSequence(smtpOpen, Steps({smtpStepConnect, smtpStepHelo}));
}

void TCustomSmtpClient::Mail() {
  StartSequence(smtpMail, Steps({smtpStepMailFrom, smtpStepRcptTo, smtpStepData}));
}

void TCustomSmtpClient::StartSequence(TSmtpRequest rqType, TSmtpStepSet steps) {
  if (d_->connected_ && steps.test(smtpStepConnect)) throw SmtpException(smtp_text::AlreadyConnected);
  CheckReady();
  d_->requestType_ = rqType;
  d_->requestResult_ = 0;
  d_->stepSet_ = steps;
  d_->currentStep_ = smtpStepNone;
  d_->sequenceResult_ = 0;
  d_->sequenceActive_ = true;
  d_->lastResponse_.clear();
  ClearFailure();
  try {
    RunNextStep();
  } catch (...) {
    // The first step refused to start: the exception is the caller's answer, and nothing of
    // this sequence may run when a later request finishes.
    d_->sequenceActive_ = false;
    d_->sequenceContinuation_ = nullptr;
    d_->stepSet_.reset();
    throw;
  }
}

void TCustomSmtpClient::RunNextStep() {
  if (d_->state_ == smtpAbort) {
    d_->stepSet_.reset();
    d_->sequenceResult_ = smtp_code::Aborted;
    d_->requestResult_ = smtp_code::Aborted;
    ReplaceFailure(AbortedText, smtpFailureAborted);
  } else {
    d_->sequenceContinuation_ = [this] { ContinueSequence(); };
    const int failure = StepFailure();
    if (failure != 0) NarrowStepsAfterFailure(failure);
  }

  const auto next = std::find_if(StepOrder.begin(), StepOrder.end(),
                                 [this](const StepOperation& op) { return d_->stepSet_.test(op.step); });
  if (next == StepOrder.end()) {
    EndSequence();
    return;
  }
  d_->stepSet_.reset(next->step);
  d_->currentStep_ = next->step;
  (this->*(next->run))();
}

// The code of the step that just ended, 0 when it succeeded. A step that lost the connection
// fails even when no reply said so.
int TCustomSmtpClient::StepFailure() const {
  if (d_->requestResult_ != 0) return d_->requestResult_;
  const bool needsConnection = d_->currentStep_ != smtpStepNone && d_->currentStep_ != smtpStepQuit;
  return needsConnection && !d_->connected_ ? smtp_code::ConnectionLost : 0;
}

void TCustomSmtpClient::NarrowStepsAfterFailure(int failure) {
  if (d_->currentStep_ == smtpStepEhlo && d_->connected_) {
    d_->stepSet_ = Steps({smtpStepHelo});  // the server may still know HELO; AUTH is dropped
    return;
  }
  d_->sequenceResult_ = failure;
  const bool quitPending = d_->stepSet_.test(smtpStepQuit) && d_->currentStep_ != smtpStepQuit;
  d_->stepSet_ = quitPending ? Steps({smtpStepQuit}) : TSmtpStepSet();
}

// Runs the next step when the previous one has ended. A step that raises here (no recipient,
// CRAM-SHA1, no connection) ends the sequence with 500 and the exception's text; the connection
// is left as it is.
void TCustomSmtpClient::ContinueSequence() {
  try {
    RunNextStep();
  } catch (...) {
    if (!d_->sequenceActive_ || !d_->sequenceContinuation_) throw;  // the sequence has been reported
    RecordFailure("500 " + DescribeException(std::current_exception()));
    d_->sequenceResult_ = smtp_code::LocalFailure;
    EndSequence();
  }
}

void TCustomSmtpClient::EndSequence() {
  if (HoldSequenceEndForPipeline()) return;
  if (d_->requestType_ == smtpMail) d_->nextRcptName_.clear();  // announced for this Mail only
  d_->stepSet_.reset();
  d_->sequenceContinuation_ = nullptr;
  d_->BeginRequest(d_->requestType_);
  FinishRequest(static_cast<std::uint16_t>(d_->sequenceResult_));
}

void TCustomSmtpClient::Abort() {
  // The stream is released, and the connection dropped, even when the stream's notification
  // raises; its exception then leaves Abort at the end.
  std::exception_ptr notificationError;
  try {
    CloseOutputStream();
  } catch (...) {
    notificationError = std::current_exception();
  }
  SetState(smtpAbort);
  if (d_->socket_) d_->socket_->Abort();  // its close event ends the running request
  if (!d_->requestDoneFlag_) {
    // A host lookup has no connection to close, so the socket reported nothing: the request
    // ends as a close would have ended it.
    SocketSessionClosed(0);
  }
  SetState(smtpReady);
  if (notificationError) std::rethrow_exception(notificationError);
}
