// The sending side of the Qt-backed socket: the bytes staged for the next Send, the lines
// gathered while OnDataSent handlers run, and the OnDataSent notifications themselves, held back
// while the write buffer is above the watermark (async_socket_qt.h).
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

  void OnQtBytesWritten();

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
};
