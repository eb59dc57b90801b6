// A scripted TAsyncSocket for tests that need exact chunking and timing. Nothing happens by
// itself: the test resolves or fails the lookup, completes or fails the connection, feeds the
// server's bytes in chosen chunks, closes from the server's side and reports data sent, and
// reads back everything the client sent.
//
// Like the real socket it raises OnDataAvailable while received bytes wait, catches an exception
// that escapes an event handler and then aborts, and raises OnSessionClosed inside Close and
// Abort, once per connection or connection attempt.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_socket.h"

class FakeSocket : public TAsyncSocket {
 public:
  // --- The test's side -----------------------------------------------------------------------
  // Completes a pending host-name lookup with this address, or fails it with a Winsock code.
  void ResolveLookup(std::string address = "192.0.2.1");
  void FailLookup(std::uint16_t errorCode = 11001);
  // Completes a pending connection attempt, or fails it with a Winsock code.
  void AcceptConnection();
  void RefuseConnection(std::uint16_t errorCode = 10061);
  // Makes the next Connect throw ESocketException(message), leaving LastError() = lastError.
  void ThrowOnNextConnect(std::string message, int lastError);
  // Delivers one chunk from the server and raises OnDataAvailable while bytes wait.
  void Feed(std::string_view chunk);
  // The server closes the connection.
  void CloseFromServer(std::uint16_t errorCode = 0);
  // Reports that everything queued has been sent (raises OnDataSent).
  void ReportDataSent(std::uint16_t errorCode = 0);
  // count more bytes have left for the network (BytesWritten); nothing is raised.
  void ReportBytesWritten(std::uint64_t count) { bytesWritten_ += count; }

  // Everything the client sent so far, and the same with the record cleared.
  const std::string& Sent() const { return sent_; }
  std::string TakeSent();
  // The name of every lookup and the number of connection attempts.
  const std::vector<std::string>& LookedUp() const { return lookedUp_; }
  int ConnectAttempts() const { return connectAttempts_; }
  int CloseCalls() const { return closeCalls_; }
  bool LookupPending() const { return state_ == wsDnsLookup; }
  // Messages of the exceptions caught from event handlers.
  const std::vector<std::string>& HandlerExceptions() const { return handlerExceptions_; }

  // --- TAsyncSocket ----------------------------------------------------------------------------
  void DnsLookup(const std::string& hostName) override;
  const std::string& DnsResult() const override { return dnsResult_; }
  void Connect() override;
  int Receive(char* buffer, int count) override;
  void Send(std::string_view data) override;
  void PutDataInSendBuffer(std::string_view data) override;
  void Close() override;
  void Abort() override;
  TSocketState State() const override { return state_; }
  int LastError() const override { return lastError_; }
  std::uint64_t BytesWritten() const override { return bytesWritten_; }

 private:
  void Raise(TSocketEvent& event, std::uint16_t errorCode);
  void EndConnection(std::uint16_t errorCode);
  void DeliverWaitingBytes();

  TSocketState state_ = wsClosed;
  bool attemptExists_ = false;  // a connection or connection attempt that has not been closed
  int lastError_ = 0;
  std::string dnsResult_;
  std::string incoming_;
  std::string queued_;
  std::string sent_;
  std::optional<std::pair<std::string, int>> connectFailure_;
  std::vector<std::string> lookedUp_;
  std::vector<std::string> handlerExceptions_;
  int connectAttempts_ = 0;
  int closeCalls_ = 0;
  std::uint64_t bytesWritten_ = 0;
};
