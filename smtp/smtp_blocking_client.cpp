// The blocking layer: start a request, then sleep in the thread's event loop and pump it until
// the client is ready again, the time-out passes or the application is terminating.
#include "smtp/smtp_blocking_client.h"

#include <algorithm>

#include "platform/application.h"
#include "platform/message_pump.h"

namespace {
constexpr int MaxSleepMs = 1000;
constexpr const char* TimeoutText = "426 Timeout";
}  // namespace

bool TSyncSmtpCli::WaitForCompletion() {
  deadline_ = TickCountMs() + std::int64_t{timeout_} * 1000;
  const TMessagePump pump = multiThreaded_ ? TMessagePump::SocketLayer : TMessagePump::Application;
  for (;;) {
    // The state comes first: a request that ended inside its call reports its own result, also
    // while the application is terminating.
    if (State() == smtpReady) return RequestResult() == 0;
    const bool timedOut = timeout_ > 0 && TickCountMs() > deadline_;
    if (timedOut || Terminating()) {
      Abort();
      ReplaceFailure(TimeoutText, timedOut ? smtpFailureTimeout : smtpFailureAborted);
      statusCode_ = smtp_code::Aborted;
      return false;
    }
    WaitAndPump(MillisecondsToNextCheck(), pump);
  }
}

// Until the deadline has passed, at most a second: a quit request is noticed that late at most.
int TSyncSmtpCli::MillisecondsToNextCheck() const {
  if (timeout_ <= 0) return MaxSleepMs;
  const std::int64_t untilPast = deadline_ - TickCountMs() + 1;
  return static_cast<int>(std::clamp<std::int64_t>(untilPast, 1, MaxSleepMs));
}

// The socket layer's pump records a quit request apart from the application's flag; a wait on
// that pump must still end on it, or the request would be lost.
bool TSyncSmtpCli::Terminating() const {
  return Application().Terminated() || (multiThreaded_ && SocketLayerTerminated());
}

void TSyncSmtpCli::RestartTimeout() {
  if (timeout_ > 0) deadline_ = TickCountMs() + std::int64_t{timeout_} * 1000;
}

void TSyncSmtpCli::FireGetData(int lineNum, char* msgLine, int maxLen, bool& more) {
  TSmtpCli::FireGetData(lineNum, msgLine, maxLen, more);
  RestartTimeout();
}

bool TSyncSmtpCli::NextBodyLine(std::string_view& line) {
  const bool more = TSmtpCli::NextBodyLine(line);
  RestartTimeout();
  return more;
}

void TSyncSmtpCli::SendCommand(const std::string& command,
                               std::optional<std::string_view> shownAs) {
  TSmtpCli::SendCommand(command, shownAs);
  RestartTimeout();
}

// Starts the request as this object's class defines it and waits. A refusal at the start
// (not ready, not connected, ...) or any error while waiting gives false and leaves
// ErrorMessage and StatusCode alone.
bool TSyncSmtpCli::RunBlocking(void (TCustomSmtpClient::*request)()) {
  try {
    (this->*request)();
    return WaitForCompletion();
  } catch (...) {
    return false;
  }
}

bool TSyncSmtpCli::ConnectBlocking() { return RunBlocking(&TCustomSmtpClient::Connect); }
bool TSyncSmtpCli::HeloBlocking() { return RunBlocking(&TCustomSmtpClient::Helo); }
bool TSyncSmtpCli::EhloBlocking() { return RunBlocking(&TCustomSmtpClient::Ehlo); }
bool TSyncSmtpCli::AuthBlocking() { return RunBlocking(&TCustomSmtpClient::Auth); }
bool TSyncSmtpCli::VrfyBlocking() { return RunBlocking(&TCustomSmtpClient::Vrfy); }
bool TSyncSmtpCli::MailFromBlocking() { return RunBlocking(&TCustomSmtpClient::MailFrom); }
bool TSyncSmtpCli::RcptToBlocking() { return RunBlocking(&TCustomSmtpClient::RcptTo); }
bool TSyncSmtpCli::DataBlocking() { return RunBlocking(&TCustomSmtpClient::Data); }
bool TSyncSmtpCli::QuitBlocking() { return RunBlocking(&TCustomSmtpClient::Quit); }
bool TSyncSmtpCli::RsetBlocking() { return RunBlocking(&TCustomSmtpClient::Rset); }
bool TSyncSmtpCli::AbortBlocking() { return RunBlocking(&TCustomSmtpClient::Abort); }
bool TSyncSmtpCli::OpenBlocking() { return RunBlocking(&TCustomSmtpClient::Open); }
bool TSyncSmtpCli::MailBlocking() { return RunBlocking(&TCustomSmtpClient::Mail); }
