#include "platform/socket_send_queue.h"

#include <QSslSocket>
#include <utility>

#include "platform/async_socket_qt.h"
#include "platform/winsock_codes.h"

// A write outside the sent loop (a command, the first line of a message) goes to the kernel at
// once: a request/reply exchange must not wait a turn of the event loop. Inside the loop the
// lines gather in staged_, and the loop hands them to Qt and the kernel in one write when it
// ends, so a long message costs one system call (and one pass through Qt's write buffer) per
// watermark's worth of lines, and the event loop gets a turn between two such writes.
void SocketSendQueue::WriteToSocket(std::string_view data) {
  if (data.empty() || connection_.Is(ConnectionPhase::tlsFailed)) return;
  QTcpSocket* socket = connection_.Socket();
  socket->write(data.data(), static_cast<qint64>(data.size()));
  socket->flush();
}

// Over TLS, bytesToWrite holds only the bytes not yet encrypted: Qt encrypts them as soon as it
// flushes, and the encrypted bytes wait in its buffer until the kernel takes them. Both count,
// or a link slower than the producer would pile the whole message up in memory.
std::size_t SocketSendQueue::QueuedBytes() const {
  const QTcpSocket* socket = connection_.Socket();
  if (socket == nullptr) return batchBytes_;
  std::size_t queued = batchBytes_ + static_cast<std::size_t>(socket->bytesToWrite());
  const auto* secure = qobject_cast<const QSslSocket*>(socket);
  if (secure != nullptr && secure->mode() != QSslSocket::UnencryptedMode)
    queued += static_cast<std::size_t>(secure->encryptedBytesToWrite());
  return queued;
}

// Hands the lines sent inside the sent loop to Qt; staged bytes that no Send has carried yet
// stay staged. The batch leaves staged_ first: Qt reports the write from inside it, and the
// report must see the queue as it is after it.
void SocketSendQueue::WriteBatch() {
  const std::size_t count = std::exchange(batchBytes_, 0);
  if (count == 0) return;
  batch_.swap(staged_);
  staged_.assign(batch_, count);
  batch_.resize(count);
  WriteToSocket(batch_);
  batch_.clear();
}

void SocketSendQueue::Send(std::string_view data) {
  if (!connection_.IsConnected()) {
    staged_.clear();
    connection_.SetLastError(wsa::kNotConnected);
    return;
  }
  if (notice_ == Notice::raising) {
    staged_.append(data);
    batchBytes_ = staged_.size();
  } else if (staged_.empty()) {
    WriteToSocket(data);
  } else {
    staged_.append(data);
    WriteToSocket(staged_);
    staged_.clear();
  }
  RequestSentNotification();
}

void SocketSendQueue::PutDataInSendBuffer(std::string_view data) {
  if (!connection_.IsConnected()) {
    connection_.SetLastError(wsa::kNotConnected);
    return;
  }
  staged_.append(data);
}

void SocketSendQueue::FlushStaged() {
  WriteToSocket(staged_);
  staged_.clear();
  batchBytes_ = 0;
}

void SocketSendQueue::RequestSentNotification() {
  // Nobody listens (a command and its reply): posting would only cost an event-loop wake-up.
  if (!connection_.Owner().OnDataSent) return;
  switch (notice_) {
    case Notice::idle: PostSentLoop(); return;
    case Notice::raising: notifyAgain_ = true; return;
    case Notice::posted:
    case Notice::awaitingDrain: return;
  }
}

void SocketSendQueue::PostSentLoop() {
  notice_ = Notice::posted;
  connection_.PostForCurrentConnection([this] { RunSentLoop(); });
}

void SocketSendQueue::RunSentLoop() {
  const std::uint64_t generation = connection_.Generation();
  notice_ = Notice::raising;
  do {
    notifyAgain_ = false;
    if (QueuedBytes() >= TQtAsyncSocket::kSendWatermark) {
      notice_ = Notice::awaitingDrain;
      break;
    }
    connection_.Raise(connection_.Owner().OnDataSent, 0);
  } while (notifyAgain_ && connection_.IsCurrent(generation));
  // A connection that ended meanwhile reset the queue; a new one may already have posted.
  if (!connection_.IsCurrent(generation)) return;
  if (notice_ == Notice::raising) notice_ = Notice::idle;
  if (connection_.Socket() != nullptr) WriteBatch();
}

void SocketSendQueue::OnQtBytesWritten(std::int64_t count) {
  if (count > 0) bytesWritten_ += static_cast<std::uint64_t>(count);
  OnQtBytesTaken();
}

void SocketSendQueue::OnQtBytesTaken() {
  if (notice_ != Notice::awaitingDrain || QueuedBytes() >= TQtAsyncSocket::kSendWatermark) return;
  PostSentLoop();
}

void SocketSendQueue::Reset() {
  staged_.clear();
  batchBytes_ = 0;
  notice_ = Notice::idle;
  notifyAgain_ = false;
}
