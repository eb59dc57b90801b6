// The asynchronous TCP client socket the SMTP client runs on. An abstract class, so that tests
// can script exact chunking and timing; CreateAsyncSocket() gives the real, Qt-backed one.
//
// Every event is raised from the owning thread's event loop, except where a comment below says
// it is raised inside the call. An exception that escapes an event handler is caught by the
// socket, which then aborts the connection (the handler's owner sees OnSessionClosed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

// All of it is public: exported from the shared library (see mime/quillpost_export.h).
#pragma GCC visibility push(default)

enum TSocketState { wsClosed, wsDnsLookup, wsConnecting, wsConnected };

// Raised for bad settings (an unknown service name, an invalid address) and for an empty host
// name given to DnsLookup. Its class name is part of the client's failure texts.
class ESocketException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  static constexpr const char* ClassName = "ESocketException";
};

class TAsyncSocket;
// sender, Winsock-style error code (0: success)
using TSocketEvent = std::function<void(TAsyncSocket& sender, std::uint16_t errCode)>;

class TAsyncSocket {
 public:
  virtual ~TAsyncSocket() = default;
  TAsyncSocket() = default;
  TAsyncSocket(const TAsyncSocket&) = delete;
  TAsyncSocket& operator=(const TAsyncSocket&) = delete;

  // Settings read by Connect.
  const std::string& Addr() const { return addr_; }
  void SetAddr(std::string value) { addr_ = std::move(value); }
  const std::string& Port() const { return port_; }            // service name or decimal number
  void SetPort(std::string value) { port_ = std::move(value); }
  const std::string& Proto() const { return proto_; }          // "tcp"
  void SetProto(std::string value) { proto_ = std::move(value); }
  const std::string& LocalAddr() const { return localAddr_; }  // "0.0.0.0": any
  void SetLocalAddr(std::string value) { localAddr_ = std::move(value); }

  // TLS settings. TlsCapable() is read by Connect: false (the default) gives a plain TCP
  // connection that StartTls refuses; true gives one that StartTls can encrypt. The others are
  // read by StartTls: TlsPeerName() is the name the server's certificate must carry (the name
  // the user gave, not the address connected to); CaFile() names a PEM file of certificates
  // trusted beside the system's trust store (empty: the system's alone).
  bool TlsCapable() const { return tlsCapable_; }
  void SetTlsCapable(bool value) { tlsCapable_ = value; }
  const std::string& TlsPeerName() const { return tlsPeerName_; }
  void SetTlsPeerName(std::string value) { tlsPeerName_ = std::move(value); }
  const std::string& CaFile() const { return caFile_; }
  void SetCaFile(std::string value) { caFile_ = std::move(value); }

  // Resolves hostName to its IPv4 and IPv6 addresses; OnDnsLookupDone reports the outcome and
  // DnsResult() then holds the first address. A literal address completes inside this call; an
  // empty name throws ESocketException. Connect() with Addr() == DnsResult() tries every
  // resolved address in turn until one answers.
  virtual void DnsLookup(const std::string& hostName) = 0;
  virtual const std::string& DnsResult() const = 0;

  // Starts connecting to Addr():Port(), bound to LocalAddr(); OnSessionConnected reports the
  // outcome. Throws ESocketException for bad settings.
  virtual void Connect() = 0;

  // Copies up to count received bytes into buffer; returns the count, 0 or less when none wait.
  virtual int Receive(char* buffer, int count) = 0;

  // Queues data and starts sending everything queued.
  virtual void Send(std::string_view data) = 0;
  // Queues data without starting to send; the next Send carries it.
  virtual void PutDataInSendBuffer(std::string_view data) = 0;

  // Orderly close and immediate abort. Each raises OnSessionClosed inside the call, once per
  // connection, when a connection or a connection attempt exists; otherwise they do nothing.
  virtual void Close() = 0;
  virtual void Abort() = 0;

  virtual TSocketState State() const = 0;
  virtual int LastError() const = 0;  // last Winsock-style error code
  // The bytes written to the network over this socket's life, every connection counted: what
  // the system took from it (encrypted, once TLS is on). Bytes merely queued are not counted: a
  // peer that stopped reading leaves them queued for ever, so only these are sending progress.
  virtual std::uint64_t BytesWritten() const = 0;

  // Encrypts the open connection: the TLS handshake, in which the server's certificate is
  // verified against the trusted certificates and TlsPeerName(). No setting turns the
  // verification off. OnTlsDone(0) reports success. A failure raises OnTlsDone(code), with
  // TlsFailure() telling why, then drops the connection (OnSessionClosed(code)). Throws
  // ESocketException when there is no connection, it was not made TlsCapable, or it is
  // encrypted already. This base class knows no TLS: it always throws.
  virtual void StartTls() { throw ESocketException("TLS is not available on this socket"); }
  // Why the last StartTls failed ("the server's certificate is not trusted (...)").
  virtual std::string TlsFailure() const { return {}; }

  TSocketEvent OnDnsLookupDone;
  TSocketEvent OnSessionConnected;
  TSocketEvent OnSessionClosed;
  TSocketEvent OnDataAvailable;  // raised while received bytes wait
  TSocketEvent OnDataSent;       // raised once everything queued has been accepted for sending,
                                 // for a Send made while a handler is set (the real socket
                                 // gathers small writes: async_socket_qt.h)
  TSocketEvent OnTlsDone;        // the outcome of StartTls

 private:
  std::string addr_;
  std::string port_;
  std::string proto_ = "tcp";
  std::string localAddr_ = "0.0.0.0";
  bool tlsCapable_ = false;
  std::string tlsPeerName_;
  std::string caFile_;
};

// The Qt-backed socket.
std::unique_ptr<TAsyncSocket> CreateAsyncSocket();

// The description of a Winsock-style error code ("Connection refused" for 10061, ...;
// "Not a WinSock error" for an unknown code).
std::string WSocketErrorDesc(int errorCode);

// This machine's host name; throws ESocketException("Winsock.GetHostName failed") when it
// cannot be had.
std::string LocalHostName();

#pragma GCC visibility pop
