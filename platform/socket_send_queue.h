// The sending side of the Qt-backed socket: the bytes staged for the next Send, the lines
// gathered while OnDataSent handlers run, and the OnDataSent notifications themselves, held back
// while the write buffer is above the watermark (async_socket_qt.h); and the count of the bytes
// written to the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/socket_connection.h"

class SocketSendQueue {
 public:
  explicit SocketSendQueue(SocketConnection& connection) : connection_(connection) {}

  void Send(std::string_view data);
  void PutDataInSendBuffer(std::string_view data);
  bool HasStagedBytes() const { return !staged_.empty(); }
  // Orderly close: the staged bytes go out with the rest.
  void FlushStaged();

  // Qt wrote count bytes to the kernel (over TLS: encrypted bytes); the queue may drain.
  void OnQtBytesWritten(std::int64_t count);
  // Qt took count bytes into its buffer without writing them yet (TLS: bytes it encrypted).
  void OnQtBytesTaken();
  // Every byte written to the kernel so far, over every connection.
  std::uint64_t BytesWritten() const { return bytesWritten_; }

  // Forgets what belonged to the connection that ended.
  void Reset();

 private:
  // Where OnDataSent stands; the states exclude each other.
  enum class Notice : std::uint8_t {
    idle,
    posted,         // RunSentLoop is on its way
    raising,        // RunSentLoop runs: a Send only asks for one more turn of it
    awaitingDrain,  // the write buffer is above the watermark; OnQtBytesWritten resumes
  };

  void WriteToSocket(std::string_view data);
  std::size_t QueuedBytes() const;
  void WriteBatch();
  void RequestSentNotification();
  void PostSentLoop();
  void RunSentLoop();

  SocketConnection& connection_;
  std::string staged_;          // PutDataInSendBuffer's bytes, carried by the next Send
  std::size_t batchBytes_ = 0;  // the first bytes of staged_, sent inside the sent loop
  std::string batch_;           // those bytes while they are handed to Qt
  Notice notice_ = Notice::idle;
  bool notifyAgain_ = false;  // a Send while raising: OnDataSent once more
  std::uint64_t bytesWritten_ = 0;
};
