/*
 * Holds the SMTP client, which gets its design-time settings on construction, and a watchdog timer
 * that calls Application().Terminate() once it fires after being started. ApplyCommandLine must
 * run first: it fills the request and stores the parameter count that both send methods pass on. A
 * text-UTF-8 argument error is shown in a box in the window, but in a batch send it marks the send
 * failed and throws. BatchSend adds a trace when one is requested and, after a send that did not
 * throw, terminates the application.
 */
#include "app/sender_core.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "platform/application.h"

std::string InvalidArgumentMessage(int index) {
  // "Paramètre N : texte UTF-8 invalide (caractères remplacés par "?")"
  return "Param\xE8tre " + std::to_string(index) +
         " : texte UTF-8 invalide (caract\xE8res remplac\xE9s par \"?\")";
}

TSenderCore::TSenderCore(TMessageBoxes& boxes) : boxes_(boxes) {
  ApplyDesignTimeSettings(client_);
  watchdog_.setInterval(WatchdogIntervalMs);
  QObject::connect(&watchdog_, &QTimer::timeout, [] { Application().Terminate(); });
}

CommandLineDecisions TSenderCore::ApplyCommandLine(const ProgramArguments& arguments,
                                                   MessageRequest& request) {
  const CommandLineDecisions decisions = LireParametres(arguments.parameters, request);
  parameterCount_ = decisions.parameterCount;
  if (decisions.armWatchdog) watchdog_.start();
  // Only the first argument index in invalidUtf8 is reported.
  if (!arguments.invalidUtf8.empty()) {
    const std::string message = InvalidArgumentMessage(arguments.invalidUtf8.front());
    if (decisions.batchSend) {
      // Set before the throw, so the failure is recorded although nothing was sent.
      batchSendFailed_ = true;
      throw std::runtime_error(message);
    }
    boxes_.ShowMessage(message);
  }
  return decisions;
}

SendOutcome TSenderCore::EnvoyerMessage(const MessageRequest& request) {
  return ::EnvoyerMessage(request, parameterCount_, client_, boxes_);
}

void TSenderCore::BatchSend(const MessageRequest& request) {
  // The trace is created once, on standard error, and kept for later calls.
  if (TraceRequested() && !trace_) trace_ = std::make_unique<SmtpTrace>(std::cerr);
  const BatchRun batch{trace_.get()};
  try {
    batchSendFailed_ = ::EnvoyerMessage(request, parameterCount_, client_, boxes_, &batch).Failed();
  } catch (...) {
    batchSendFailed_ = true;
    throw;
  }
  Application().Terminate();
}
