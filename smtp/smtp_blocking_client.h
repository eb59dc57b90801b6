// TSyncSmtpCli: the SMTP client with a blocking form of every request. Each blocking operation
// starts its request, then waits, serving the thread's events, until the client is ready again,
// the time-out passes or the application is terminating; it returns whether the request
// succeeded and never lets an error escape (ErrorMessage tells why it failed).
//
// Event loop: the waits pump the Qt event loop of the thread that created the client, so that
// thread needs a QCoreApplication (with MultiThreaded, the socket layer's own pump serves a
// thread without the application's loop). Each blocking call fails as its request would (see
// smtp/smtp_client.h for the codes each request ends with), and also with "426 Timeout"
// (StatusCode 426) when the time-out passes or the application is terminating; a call made
// while a request runs returns false at once and leaves ErrorMessage as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "smtp/smtp_attachments.h"

class TSyncSmtpCli : public TSmtpCli {
 public:
  TSyncSmtpCli() = default;

  // Seconds a wait may last without progress; 0 or less: no time-out. The count restarts with
  // every command and every message body line sent.
  int Timeout() const { return timeout_; }
  void SetTimeout(int seconds) { timeout_ = seconds; }
  // false: the wait pumps with the application's pump, which takes a quit request as the
  // application's terminating flag; true: with the socket layer's own pump, for a thread
  // without the application's loop.
  bool MultiThreaded() const { return multiThreaded_; }
  void SetMultiThreaded(bool value) { multiThreaded_ = value; }
  // Tick count (TickCountMs) after which the current wait times out.
  std::int64_t Deadline() const { return deadline_; }

  // Waits for the request in progress to end; true when it ended with RequestResult 0. On a
  // time-out or termination it aborts the request and fails with "426 Timeout".
  virtual bool WaitForCompletion();

  virtual bool ConnectBlocking();
  virtual bool HeloBlocking();
  virtual bool EhloBlocking();
  virtual bool AuthBlocking();
  virtual bool VrfyBlocking();
  virtual bool MailFromBlocking();
  virtual bool RcptToBlocking();
  virtual bool DataBlocking();
  virtual bool QuitBlocking();
  virtual bool RsetBlocking();
  virtual bool AbortBlocking();
  virtual bool OpenBlocking();
  virtual bool MailBlocking();

 protected:
  // Each body line fetched is progress: the time-out counts from it.
  void FireGetData(int lineNum, char* msgLine, int maxLen, bool& more) override;
  bool NextBodyLine(std::string_view& line) override;
  // So is each command sent: a request of many commands (one RCPT TO per recipient) may last
  // longer than the time-out as a whole without ever stalling.
  void SendCommand(const std::string& command,
                   std::optional<std::string_view> shownAs = std::nullopt) override;

 private:
  bool RunBlocking(void (TCustomSmtpClient::*request)());
  bool Terminating() const;
  void RestartTimeout();
  int MillisecondsToNextCheck() const;

  int timeout_ = 15;
  bool multiThreaded_ = false;
  std::int64_t deadline_ = 0;
};
