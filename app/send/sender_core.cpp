/*
 * Adds a watchdog to the SMTP client and runs sends through it, keeping a running total of
 * outcomes. WatchedSmtpCli reports each reply, command and outgoing block to the watchdog, and
 * widens the watchdog's limit while it waits for the reply to a message's final ".". Stop sets a
 * flag that aborts the running request, and each later wait, until ClearStop. SenderCore owns this
 * client and reads the command line first; then SendAndCount or BatchSend adds every outcome to
 * outcome_.
 */
#include "app/send/sender_core.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "platform/application.h"

std::string InvalidArgumentMessage(int index) {
  // "Paramètre N : texte UTF-8 invalide (caractères remplacés par "?")"
  return "Param\xE8tre " + std::to_string(index) +
         " : texte UTF-8 invalide (caract\xE8res remplac\xE9s par \"?\")";
}

void WatchedSmtpCli::FireResponse(const std::string& msg) {
  watchdog_.Progress();
  TSyncSmtpCli::FireResponse(msg);
}

void WatchedSmtpCli::SendCommand(const std::string& command, std::optional<std::string_view> shownAs) {
  watchdog_.Progress();
  TSyncSmtpCli::SendCommand(command, shownAs);
}

void WatchedSmtpCli::SendProgress() {
  watchdog_.Progress();
  TSyncSmtpCli::SendProgress();
}

void WatchedSmtpCli::DataEndWaitBegins() {
  // A limit of zero or below announces no long wait; for example, 600 seconds widens the
  // watchdog's interval by 600000 ms.
  const int seconds = DataEndTimeout();
  if (seconds > 0) watchdog_.BeginLongWait(seconds * 1000);
}

void WatchedSmtpCli::DataEndWaitEnds() { watchdog_.EndLongWait(); }

void WatchedSmtpCli::Stop() {
  stopped_ = true;
  AbortRunningRequest();
}

bool WatchedSmtpCli::WaitForCompletion() {
  // A Stop that came before this request aborts it here, so each wait after a Stop returns false
  // until ClearStop.
  if (stopped_) AbortRunningRequest();
  return TSyncSmtpCli::WaitForCompletion();
}

// The request ends as aborted (its failure recorded), so that the wait returns false.
void WatchedSmtpCli::AbortRunningRequest() {
  // With no request under way there is nothing to abort.
  if (State() == smtpReady) return;
  try {
    Abort();
  } catch (...) {
    // The body's stream raised as it was released: the connection is dropped all the same,
    // and the send ends as aborted.
  }
}

SenderCore::SenderCore(MessageBoxes& boxes, ProgressWatchdog& watchdog)
    : boxes_(boxes), watchdog_(watchdog), client_(watchdog) {
  ApplyDesignTimeSettings(client_);
}

SenderCore::SenderCore(MessageBoxes& boxes)
    : ownWatchdog_(std::make_unique<ProgressWatchdog>()), boxes_(boxes), watchdog_(*ownWatchdog_), client_(watchdog_) {
  ApplyDesignTimeSettings(client_);
}

CommandLineDecisions SenderCore::ApplyCommandLine(const ProgramArguments& arguments,
                                                   MessageRequest& request) {
  const CommandLineDecisions decisions = ReadCommandLineParameters(arguments.parameters, request);
  // Kept for every later SendAndCount.
  parameterCount_ = decisions.parameterCount;
  if (decisions.armWatchdog) watchdog_.Arm();
  if (!arguments.invalidUtf8.empty()) {
    const std::string message = InvalidArgumentMessage(arguments.invalidUtf8.front());
    if (decisions.batchSend) {
      // The failure is counted before throwing, so the total shows it although nothing was sent.
      ++outcome_.failed;
      ++outcome_.permanent;
      throw std::runtime_error(message);
    }
    boxes_.ShowMessage(message);
  }
  return decisions;
}

SendOutcome SenderCore::SendAndCount(const MessageRequest& request, const BatchRun* batch) {
  // A stop left over from an earlier send would otherwise abort this one at once.
  client_.ClearStop();
  try {
    const SendOutcome outcome = ::SendRequest(request, parameterCount_, client_, boxes_, batch);
    outcome_ += outcome;
    return outcome;
  } catch (...) {
    // What stopped the send (a file, bad input) is a permanent failure.
    ++outcome_.failed;
    // The failure is counted here and the error rethrown, so the caller still sees it.
    ++outcome_.permanent;
    throw;
  }
}

void SenderCore::BatchSend(const MessageRequest& request) {
  // The trace is made once, on the first traced batch send; trace_ keeps it alive for as long as
  // the client's events may reach it.
  if (TraceRequested() && !trace_) trace_ = std::make_unique<SmtpTrace>(std::cerr);
  const BatchRun batch{trace_.get(), &watchdog_};
  SendAndCount(request, &batch);
  // Reached only when the send did not throw; an error propagates without this request.
  Application().Terminate();
}
