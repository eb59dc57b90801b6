/*
 * Plays a TAsyncSocket that acts only when the test calls it, running the client's handlers
 * synchronously inside those calls. Raise is the one way into a handler. EndConnection is the one
 * way to OnSessionClosed, and attemptExists_ (set by a Connect that does not throw, cleared there)
 * keeps that event to once per attempt. Fed bytes wait in incoming_ until Receive takes them, and
 * sent bytes gather in sent_ until TakeSent.
 */
#include "tests/support/fake_socket.h"

#include <QHostAddress>
#include <QString>
#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {
// Any text that QHostAddress parses, IPv4 or IPv6, counts as a literal address.
bool IsLiteralAddress(const std::string& name) {
  return !QHostAddress(QString::fromStdString(name)).isNull();
}
}  // namespace

void FakeSocket::Raise(TSocketEvent& event, std::uint16_t errorCode) {
  if (!event) return;
  const TSocketEvent handler = event;  // the handler may replace the event member
  try {
    handler(*this, errorCode);
  } catch (const std::exception& e) {
    handlerExceptions_.emplace_back(e.what());
    // The message is kept for HandlerExceptions, and Abort then ends any open connection or
    // attempt.
    Abort();
  } catch (...) {
    handlerExceptions_.emplace_back("(not a std::exception)");
    Abort();
  }
}

void FakeSocket::DnsLookup(const std::string& hostName) {
  if (hostName.empty()) throw ESocketException("DNS lookup: no host name given");
  lookedUp_.push_back(hostName);
  state_ = wsDnsLookup;
  // A literal address resolves at once, inside this call; other names wait for ResolveLookup or
  // FailLookup.
  if (IsLiteralAddress(hostName)) ResolveLookup(hostName);
}

void FakeSocket::ResolveLookup(std::string address) {
  state_ = wsClosed;
  dnsResult_ = std::move(address);
  Raise(OnDnsLookupDone, 0);
}

void FakeSocket::FailLookup(std::uint16_t errorCode) {
  state_ = wsClosed;
  lastError_ = errorCode;
  Raise(OnDnsLookupDone, errorCode);
}

void FakeSocket::ThrowOnNextConnect(std::string message, int lastError) {
  connectFailure_.emplace(std::move(message), lastError);
}

void FakeSocket::Connect() {
  ++connectAttempts_;
  if (connectFailure_) {
    const auto [message, lastError] = *connectFailure_;
    connectFailure_.reset();
    lastError_ = lastError;
    // A Connect that throws is still counted, but it leaves state_, attemptExists_ and incoming_
    // as they were.
    throw ESocketException(message);
  }
  incoming_.clear();
  state_ = wsConnecting;
  attemptExists_ = true;
}

void FakeSocket::AcceptConnection() {
  state_ = wsConnected;
  Raise(OnSessionConnected, 0);
}

void FakeSocket::RefuseConnection(std::uint16_t errorCode) {
  // The attempt still exists until the client closes it, as with a real socket.
  lastError_ = errorCode;
  Raise(OnSessionConnected, errorCode);
}

void FakeSocket::Feed(std::string_view chunk) {
  if (state_ != wsConnected) throw std::logic_error("FakeSocket::Feed without a connection");
  incoming_.append(chunk);
  DeliverWaitingBytes();
}

void FakeSocket::DeliverWaitingBytes() {
  while (state_ == wsConnected && !incoming_.empty()) {
    const std::size_t before = incoming_.size();
    Raise(OnDataAvailable, 0);
    // The loop also stops once a handler leaves wsConnected.
    if (incoming_.size() == before) break;  // the client reads no more for now
  }
}

int FakeSocket::Receive(char* buffer, int count) {
  const std::size_t n = std::min(incoming_.size(), static_cast<std::size_t>(std::max(count, 0)));
  if (n == 0) return 0;
  std::memcpy(buffer, incoming_.data(), n);
  incoming_.erase(0, n);
  return static_cast<int>(n);
}

void FakeSocket::Send(std::string_view data) {
  queued_.append(data);
  // Bytes are recorded only while connected, together with whatever PutDataInSendBuffer queued:
  // PutDataInSendBuffer("A") then Send("B") adds "AB". When not connected, both are dropped.
  if (state_ == wsConnected) sent_ += queued_;
  queued_.clear();
}

void FakeSocket::PutDataInSendBuffer(std::string_view data) { queued_.append(data); }

void FakeSocket::ReportDataSent(std::uint16_t errorCode) { Raise(OnDataSent, errorCode); }

std::string FakeSocket::TakeSent() {
  std::string sent;
  sent.swap(sent_);
  return sent;
}

void FakeSocket::EndConnection(std::uint16_t errorCode) {
  if (state_ == wsDnsLookup) state_ = wsClosed;  // a lookup is dropped without an event
  if (!attemptExists_) return;
  // Cleared before raising, so a Close made by the OnSessionClosed handler returns early.
  attemptExists_ = false;
  state_ = wsClosed;
  incoming_.clear();
  queued_.clear();
  Raise(OnSessionClosed, errorCode);
}

void FakeSocket::Close() {
  ++closeCalls_;
  EndConnection(0);
}

void FakeSocket::Abort() { EndConnection(0); }

void FakeSocket::CloseFromServer(std::uint16_t errorCode) { EndConnection(errorCode); }
