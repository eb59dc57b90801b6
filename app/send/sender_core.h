// What the window and the run without a display share: the SMTP client with its design-time
// settings (Client), the watchdog (WatchdogTimer, which the application owns) and the start-up
// decisions of the command line, the send operation over them, and what the sends did.
//
// Start-up, in order: ApplyCommandLine fills the request from the command line and arms the
// watchdog when asked; when it reports the batch send, BatchSend sends and asks the
// application to terminate; then the application's event loop runs.
#pragma once

#include <QTimer>
#include <memory>

#include "app/report/message_boxes.h"
#include "app/request/command_line.h"
#include "app/request/message_request.h"
#include "app/send/send_operation.h"
#include "app/send/watchdog.h"
#include "smtp/smtp_blocking_client.h"

// "Paramètre N : texte UTF-8 invalide" and the rest of the text.
std::string InvalidArgumentMessage(int index);

// The program's client: each reply received, each command sent and each time bytes leave for
// the network are progress for the watchdog; a line handed to the socket is not, since a peer
// that stopped reading never takes it. The wait for the reply to a message's final "." is a long
// wait of the watchdog: its own limit (DataEndTimeout) comes first.
//
// A person may stop a send (Stop, from a handler that the send's wait runs): the request under
// way ends as aborted at once, and every blocking request after it fails at once too (a "-y"
// list opens no new connection), until ClearStop before the next send.
class WatchedSmtpCli : public TSyncSmtpCli {
 public:
  explicit WatchedSmtpCli(ProgressWatchdog& watchdog) : watchdog_(watchdog) {}

  void Stop();
  void ClearStop() { stopped_ = false; }
  bool Stopped() const { return stopped_; }

  bool WaitForCompletion() override;

 protected:
  void FireResponse(const std::string& msg) override;
  void SendCommand(const std::string& command, std::optional<std::string_view> shownAs) override;
  void SendProgress() override;
  void DataEndWaitBegins() override;
  void DataEndWaitEnds() override;

 private:
  void AbortRunningRequest();

  ProgressWatchdog& watchdog_;
  bool stopped_ = false;
};

class SenderCore {
 public:
  static constexpr int WatchdogIntervalMs = ProgressWatchdog::IntervalMs;

  // With the application's watchdog, which outlives the core.
  SenderCore(MessageBoxes& boxes, ProgressWatchdog& watchdog);
  // With a watchdog of its own (tests).
  explicit SenderCore(MessageBoxes& boxes);
  SenderCore(const SenderCore&) = delete;
  SenderCore& operator=(const SenderCore&) = delete;

  TSyncSmtpCli& Client() { return client_; }
  // The watchdog: created disabled, every tick asks the application to terminate.
  QTimer& WatchdogTimer() { return watchdog_.Timer(); }
  ProgressWatchdog& Watchdog() { return watchdog_; }

  // Runs ReadCommandLineParameters on arguments into request and arms the watchdog when it says so.
  // An argument that was not valid UTF-8 (its characters replaced by "?") is reported: in a
  // batch send it throws std::runtime_error naming it, since the message would go out
  // altered; otherwise it is shown and the fields keep the replaced text for the user to mend.
  CommandLineDecisions ApplyCommandLine(const ProgramArguments& arguments, MessageRequest& request);

  // SendRequest over the client, counting the parameters of the command line; batch holds
  // a batch run's additions (none for the window's sends).
  SendOutcome SendAndCount(const MessageRequest& request, const BatchRun* batch = nullptr);
  // Abandons the send under way (WatchedSmtpCli::Stop); SendAndCount's next send goes again.
  void StopSend() { client_.Stop(); }

  // The batch send at start-up: SendAndCount with the batch run's additions (a login from the
  // environment, "-f-", reasons, and the trace on standard error when QUILLPOST_TRACE asks for
  // it), then the terminate request. An error that stops the send propagates, the failure
  // recorded.
  void BatchSend(const MessageRequest& request);
  bool BatchSendFailed() const { return outcome_.Failed(); }

  // Every send so far, added up (the exit status reads it).
  const SendOutcome& Outcome() const { return outcome_; }

 private:
  std::unique_ptr<ProgressWatchdog> ownWatchdog_;
  MessageBoxes& boxes_;
  std::unique_ptr<SmtpTrace> trace_;  // before the client, whose events lead to it: outlives it
  ProgressWatchdog& watchdog_;
  WatchedSmtpCli client_;
  int parameterCount_ = 0;
  SendOutcome outcome_;
};
