// The blocking layer: start a request, then sleep in the thread's event loop and pump it until
// the client is ready again, the time-out passes or the application is terminating.
#include "smtp/smtp_blocking_client.h"

#include <algorithm>

#include "platform/application.h"
#include "platform/message_pump.h"
#include "smtp/smtp_engine_parts.h"

struct TSyncSmtpCli::WaitState {
  int timeout_ = 15;
  int dataEndTimeout_ = 600;
  bool multiThreaded_ = false;
  bool awaitingDataEnd_ = false;
  std::int64_t deadline_ = 0;
  std::uint64_t bytesWrittenSeen_ = 0;
};

TSyncSmtpCli::TSyncSmtpCli() : wait_(std::make_unique<WaitState>()) {}
TSyncSmtpCli::~TSyncSmtpCli() = default;

int TSyncSmtpCli::Timeout() const { return wait_->timeout_; }
void TSyncSmtpCli::SetTimeout(int seconds) { wait_->timeout_ = seconds; }
int TSyncSmtpCli::DataEndTimeout() const { return wait_->dataEndTimeout_; }
void TSyncSmtpCli::SetDataEndTimeout(int seconds) { wait_->dataEndTimeout_ = seconds; }
bool TSyncSmtpCli::MultiThreaded() const { return wait_->multiThreaded_; }
void TSyncSmtpCli::SetMultiThreaded(bool value) { wait_->multiThreaded_ = value; }
std::int64_t TSyncSmtpCli::Deadline() const { return wait_->deadline_; }
bool TSyncSmtpCli::AwaitingDataEnd() const { return wait_->awaitingDataEnd_; }
int TSyncSmtpCli::CurrentTimeout() const { return wait_->awaitingDataEnd_ ? wait_->dataEndTimeout_ : wait_->timeout_; }

namespace {
constexpr int MaxSleepMs = 1000;
constexpr const char* TimeoutText = "426 Timeout";
// The line that ends a message's data: no other command is a lone ".".
constexpr std::string_view EndOfDataCommand = ".";
}  // namespace

bool TSyncSmtpCli::WaitForCompletion() {
  SetAwaitingDataEnd(false);
  // However the wait ends, the next one starts with the ordinary time-out.
  struct EndOfWait {
    TSyncSmtpCli& client;
    ~EndOfWait() { client.SetAwaitingDataEnd(false); }
  } endOfWait{*this};
  RestartTimeout();
  const TMessagePump pump = wait_->multiThreaded_ ? TMessagePump::SocketLayer : TMessagePump::Application;
  for (;;) {
    // The state comes first: a request that ended inside its call reports its own result, also
    // while the application is terminating.
    if (State() == smtpReady) return RequestResult() == 0;
    CheckSendProgress();
    const bool timedOut = CurrentTimeout() > 0 && TickCountMs() > wait_->deadline_;
    if (timedOut || Terminating()) {
      Abort();
      ReplaceFailure(TimeoutText, timedOut ? smtpFailureTimeout : smtpFailureAborted);
      SetStatusCode(smtp_code::Aborted);
      return false;
    }
    WaitAndPump(MillisecondsToNextCheck(), pump);
  }
}

// Until the deadline has passed, at most a second: a quit request is noticed that late at most.
int TSyncSmtpCli::MillisecondsToNextCheck() const {
  if (CurrentTimeout() <= 0) return MaxSleepMs;
  const std::int64_t untilPast = wait_->deadline_ - TickCountMs() + 1;
  return static_cast<int>(std::clamp<std::int64_t>(untilPast, 1, MaxSleepMs));
}

// The socket layer's pump records a quit request apart from the application's flag; a wait on
// that pump must still end on it, or the request would be lost.
bool TSyncSmtpCli::Terminating() const {
  return Application().Terminated() || (wait_->multiThreaded_ && SocketLayerTerminated());
}

void TSyncSmtpCli::RestartTimeout() {
  if (CurrentTimeout() > 0) wait_->deadline_ = TickCountMs() + std::int64_t{CurrentTimeout()} * 1000;
}

void TSyncSmtpCli::SetAwaitingDataEnd(bool value) {
  if (value == wait_->awaitingDataEnd_) return;
  wait_->awaitingDataEnd_ = value;
  if (value)
    DataEndWaitBegins();
  else
    DataEndWaitEnds();
}

// Looked at once per turn of the wait, which every write of the socket wakes: a counter read
// costs nothing beside the line it follows.
void TSyncSmtpCli::CheckSendProgress() {
  const std::uint64_t written = SocketBytesWritten();
  if (written == wait_->bytesWrittenSeen_) return;
  wait_->bytesWrittenSeen_ = written;
  SendProgress();
}

void TSyncSmtpCli::SendProgress() { RestartTimeout(); }

void TSyncSmtpCli::SendCommand(const std::string& command,
                               std::optional<std::string_view> shownAs) {
  TSmtpCli::SendCommand(command, shownAs);
  SetAwaitingDataEnd(command == EndOfDataCommand);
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
