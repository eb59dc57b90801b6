// The Qt-backed TAsyncSocket (QTcpSocket for the connection, QHostInfo for name lookups).
//
// Events. Apart from those documented as raised inside a call (OnDnsLookupDone for a literal
// address, OnSessionClosed from Close and Abort) and OnDataAvailable, every event is raised from
// a notification this socket posts to the owning thread's event loop, never while Qt is inside
// one of its own signal emissions. OnDataAvailable is raised straight from Qt's read signal, which
// saves a request/reply exchange one event-loop wake-up; Qt allows a socket to be closed,
// aborted or written to from there, and a QTcpSocket is only ever freed later. A handler that
// pumps a nested loop gets the next OnDataAvailable from that loop. So a handler may
// call Close, Abort, Connect or Send freely; notifications posted for a connection that has
// since been closed, aborted or replaced are dropped, and so are all of them when the socket is
// destroyed.
//
// Looking up. A DnsLookup started while another runs replaces it. Failures: 11001 for a name
// that does not exist, 11002 when the resolver could not answer, 11004 for a name without
// IPv4 or IPv6 address.
//
// Connecting. Connect() tries the addresses of the last DnsLookup one after the other when
// Addr() equals DnsResult(), until one answers; otherwise Addr() must be a literal IPv4 or IPv6
// address. Only the last failure is reported, through OnSessionConnected(code); the attempt is
// then over, so a Close or Abort that follows does nothing. Connect throws ESocketException,
// with a non-zero LastError(), for bad settings: an unknown port or service name, an address or
// local address that is not a literal address, a local address that cannot be bound or whose
// family matches none of the addresses, a protocol other than "tcp", a socket not closed.
// TCP_NODELAY is set on every connection.
//
// Receiving. OnDataAvailable is level-triggered with progress: it is raised when bytes arrive,
// and raised again from the event loop while bytes wait, as long as the previous handler read
// some. A handler that reads nothing is not called again until more bytes arrive (no busy
// loop). When the server closes, the bytes still unread are offered the same way first; then
// OnSessionClosed(0) is raised, or OnSessionClosed(10054) for a reset.
//
// Sending. Send() appends to the connection's write buffer and lets Qt send it;
// PutDataInSendBuffer() only stages bytes, which the next Send (or an orderly Close) carries.
// Sending while not connected drops the bytes and sets LastError() to 10057.
//
// OnDataSent means "accepted": the queued bytes sit in the write buffer while it holds less
// than kSendWatermark bytes (over TLS the buffer counts the bytes not yet encrypted and the
// encrypted bytes not yet written, so an encrypted connection holds no more than a plain one); above it, the event is raised once Qt has written enough for the
// buffer to drop below it again. It is raised from one posted notification that runs a loop:
// a Send made by the OnDataSent handler inside that loop only marks "notify again", and the
// loop raises OnDataSent again while the buffer stays below the watermark. A producer that
// writes one small line per OnDataSent thus passes many lines per event-loop iteration, its
// memory stays bounded by the watermark, and the stack depth stays constant. A Send outside
// that loop goes to the kernel at once; the lines sent inside it go in one write when it ends,
// after which the event loop has its turn (timers, an Abort from the user) before the next batch.
// BytesWritten counts what Qt has written to the kernel: over TLS, the encrypted bytes.
//
// An exception escaping any handler is caught; the connection (or attempt) is then aborted and
// OnSessionClosed(10053) is raised.
//
// TLS. A TlsCapable connection is a QSslSocket, plain until StartTls; a plain one stays a
// QTcpSocket. A failed handshake is reported with the code 10053 (OnTlsDone, then
// OnSessionClosed); unencrypted bytes waiting when StartTls is called make it fail too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/async_socket.h"

class TQtAsyncSocket final : public TAsyncSocket {
 public:
  static constexpr std::size_t kSendWatermark = 64 * 1024;

  TQtAsyncSocket();
  ~TQtAsyncSocket() override;

  void DnsLookup(const std::string& hostName) override;
  const std::string& DnsResult() const override;
  void Connect() override;
  int Receive(char* buffer, int count) override;
  void Send(std::string_view data) override;
  void PutDataInSendBuffer(std::string_view data) override;
  void Close() override;
  void Abort() override;
  void StartTls() override;
  std::string TlsFailure() const override;
  TSocketState State() const override;
  int LastError() const override;
  std::uint64_t BytesWritten() const override;

  // Every address the last lookup gave, in the order Connect tries them.
  const std::vector<std::string>& DnsResults() const;
  // Replaces the outcome of the last lookup with these literal addresses, as if the resolver
  // had answered them in this order: lets tests pin the order Connect tries. Throws
  // ESocketException for an entry that is not a literal address.
  void SetDnsResultsForTesting(const std::vector<std::string>& addresses);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
