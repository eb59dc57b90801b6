// What the client fuzz targets share: a TSmtpCli on the fake socket that runs one request after
// another against a "server" whose bytes are the input, delivered in chunks cut at each 0xFF
// byte; between chunks the event loop runs, sent lines are reported sent and the next request
// starts once the last one is done. At the end the server closes the connection. What must hold:
//  - OnRequestDone is raised only from the event loop, never inside a call;
//  - every request ends with its completion (how many, of which kind: the target's checks);
//  - at the end Quit has been started, the client is idle and ready;
//  - every line sent to the server ends with CR LF and holds no other CR or LF;
//  - no exception escapes a request call or a socket event handler.
// A target derives its session from FuzzClientSession: it sets the client up, opens the session,
// chooses the request after each one and checks each request's completions.
#pragma once

#include <QCoreApplication>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "smtp/smtp_attachments.h"
#include "tests/support/fake_socket.h"
#include "tests/support/given_socket_client.h"

class FuzzClient : public GivenSocketClient<TSmtpCli> {
 public:
  using GivenSocketClient::GivenSocketClient;
  // No request under way and ready for the next.
  bool Idle() const { return !RequestUnderWay() && State() == smtpReady; }
  using GivenSocketClient::AwaitedReplyName;
};

class FuzzClientSession {
 public:
  FuzzClientSession();
  virtual ~FuzzClientSession() = default;
  FuzzClientSession(const FuzzClientSession&) = delete;
  FuzzClientSession& operator=(const FuzzClientSession&) = delete;

  // Opens the session, feeds the server's bytes, closes from the server's side, then checks.
  void Run(std::string_view serverBytes);

 protected:
  struct Done {
    TSmtpRequest rqType;
    std::uint16_t errorCode;
  };
  struct Request {
    TSmtpRequest rqType;
    std::vector<Done> dones;
  };

  // Starts the first request and answers what comes before the input's bytes.
  virtual void Open() = 0;
  // The request to start once the last one has its completion and nothing runs. By default:
  // Mail while messages remain and the last request succeeded on a live connection, else Quit.
  virtual TSmtpRequest NextRequest(const Request& last);
  // The checks of one request's completions, at the end.
  virtual void CheckCompletions(const Request& request) const = 0;

  // Starts the request (Open, Connect, Ehlo, Mail or Quit), which must not raise.
  void Start(TSmtpRequest rqType);
  // Runs the event loop, answers the fake socket's pending steps and starts the next request
  // until nothing changes any more.
  void Settle();
  bool Succeeded(const Request& request) const;

  FakeSocket* fake_ = nullptr;  // owned by the client
  std::unique_ptr<FuzzClient> client_;
  int messages_ = 1;

 private:
  bool StartNext();
  std::vector<std::size_t> Snapshot() const;
  void Finish();
  void Trace() const;

  std::vector<Request> requests_;
  std::size_t reportedSent_ = 0;
  int mailsStarted_ = 0;
  bool quitStarted_ = false;
  bool pumping_ = false;
};

// LLVMFuzzerInitialize of a client target: the application whose event loop the sessions run.
int StartFuzzApplication(int* argc, char*** argv);

// LLVMFuzzerTestOneInput of a client target: the first byte chooses the session's options, the
// rest is what the server sends.
template <class Session>
int RunFuzzSession(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Session session(data[0]);
  session.Run(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  QCoreApplication::sendPostedEvents();  // nothing may stay posted for a destroyed client
  return 0;
}
