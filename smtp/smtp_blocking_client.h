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

class QP_EXPORT TSyncSmtpCli : public TSmtpCli {
 public:
  TSyncSmtpCli();
  ~TSyncSmtpCli() override;

  // Seconds a wait may last without progress; 0 or less: no time-out. The count restarts with
  // every command sent and whenever bytes have left for the network (the socket's
  // BytesWritten): lines merely queued, which a peer that stopped reading never takes, are no
  // progress.
  int Timeout() const;
  void SetTimeout(int seconds);
  // Seconds the reply to a message's final "." may take, counted the same way: a server may
  // check the whole message before it answers, and giving up then would have a message that
  // was delivered sent again. 10 minutes, as RFC 5321 suggests; 0 or less: no time-out.
  int DataEndTimeout() const;
  void SetDataEndTimeout(int seconds);
  // false: the wait pumps with the application's pump, which takes a quit request as the
  // application's terminating flag; true: with the socket layer's own pump, for a thread
  // without the application's loop.
  bool MultiThreaded() const;
  void SetMultiThreaded(bool value);
  // Tick count (TickCountMs) after which the current wait times out.
  std::int64_t Deadline() const;
  // Whether the current wait is for the reply to a message's final ".".
  bool AwaitingDataEnd() const;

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
  // Each command sent starts the wait for its reply: a request of many commands (one RCPT TO
  // per recipient) may last longer than the time-out as a whole without ever stalling. The
  // final "." of a message starts the wait of DataEndTimeout.
  void SendCommand(const std::string& command,
                   std::optional<std::string_view> shownAs = std::nullopt) override;
  // Bytes have left for the network since the last look: the time-out counts from now.
  virtual void SendProgress();
  // The wait for the reply to a message's final "." begins, and ends (replied, failed or
  // given up).
  virtual void DataEndWaitBegins() {}
  virtual void DataEndWaitEnds() {}

 private:
  bool RunBlocking(void (TCustomSmtpClient::*request)());
  bool Terminating() const;
  int CurrentTimeout() const;
  void RestartTimeout();
  void SetAwaitingDataEnd(bool value);
  void CheckSendProgress();
  int MillisecondsToNextCheck() const;

  // The limits and the state of the wait, kept out of this header (smtp_blocking_client.cpp).
  struct WaitState;
  std::unique_ptr<WaitState> wait_;
};
