#include "app/send/later_delivery.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

#include "app/files/body_stream.h"
#include "app/files/regular_file.h"
#include "app/files/system_reason.h"
#include "app/send/watchdog.h"
#include "app/text/windows1252.h"
#include "platform/message_pump.h"

namespace {

// A file of $TMPDIR (else /tmp) that goes with the object.
class TemporaryFile {
 public:
  TemporaryFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillpost-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw FileReadError("fichier temporaire " + pattern + " : " + SystemReason(errno));
    ::close(fd);
    path_ = std::move(pattern);
  }
  ~TemporaryFile() { ::unlink(path_.c_str()); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Has client write the message it would send now to path, in its wire form (CR LF line ends,
// dot-stuffed), without any server; the client's send mode and events are as before afterwards.
void WriteWireForm(TSyncSmtpCli& client, const std::string& path) {
  auto file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
  if (!*file) throw FileReadError("fichier temporaire " + path + " : " + SystemReason(errno));
  struct Restore {
    TSyncSmtpCli& client;
    TSmtpSendMode mode = client.SendMode();
    TSmtpDisplay onDisplay = std::move(client.OnDisplay);  // the trace: no message lines in it
    TNotifyEvent onDone = std::move(client.OnOutputStreamDone);
    ~Restore() {
      client.SetOutputStream(nullptr);
      client.SetSendMode(mode);
      client.OnDisplay = std::move(onDisplay);
      client.OnOutputStreamDone = std::move(onDone);
    }
  } restore{client};
  client.OnDisplay = nullptr;
  bool written = false;
  client.OnOutputStreamDone = [&written](TCustomSmtpClient&) { written = true; };
  client.SetSendMode(smtpToStream);
  client.SetOutputStream(std::move(file));
  client.Data();
  // One line per pass of the event loop; the client lets the stream go at the end, or on a
  // failure (without OnOutputStreamDone).
  while (client.OutputStream() != nullptr) WaitAndPump(1000, TMessagePump::Application);
  if (!written) throw std::runtime_error(client.ErrorMessage());
}

// text as the queue's envelope keeps a reason: UTF-8, one line.
std::string EnvelopeReason(std::string_view text) {
  std::string line = IsValidUtf8(text) ? std::string(text) : Windows1252ToUtf8(text);
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  return line;
}

}  // namespace

void LaterDelivery::Queue(const std::string& address, const std::string& reason) {
  client_.SetHdrTo(address);
  client_.SetRcptName({address});
  const TemporaryFile wire;
  WriteWireForm(client_, wire.Path());
  const std::unique_ptr<BodyStream> lines = BodyStream::OpenFile(wire.Path());
  const std::time_t now = std::time(nullptr);
  const QueueEnvelope envelope{client_.FromName(), {address}, accountName_, {}, {}, {}, 1, EnvelopeReason(reason), now, now};
  std::string line;
  queue_.Add(envelope, [&](std::string_view& next) {
    if (!lines->NextLine(line)) return false;
    next = line;
    // The queue holds the lines a server receives: the flush stuffs them again.
    if (next.starts_with('.')) next.remove_prefix(1);
    return true;
  });
  ++queued_;
  if (watchdog_) watchdog_->Progress();
}

void LaterDelivery::ReportQueued(OutcomeReport& report, const std::string& reason) const {
  if (queued_ == 0) return;
  const std::string text = std::to_string(queued_) + (queued_ > 1 ? " messages mis" : " message mis") +
                           " en file d'attente pour un envoi ult\xE9rieur : ";
  report.Queued(MessageText(text).Add(MessageText::Foreign(reason)), queued_);
}
