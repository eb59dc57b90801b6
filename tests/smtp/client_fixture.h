// A TCustomSmtpClient on a FakeSocket, with every outcome it reports recorded.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#include <string>
#include <vector>

#include "smtp/smtp_client.h"
#include "tests/support/fake_socket.h"
#include "tests/support/given_socket_client.h"

// Hands the fake socket to the client and opens the engine to the tests that need it.
class FakeSocketClient : public GivenSocketClient<TCustomSmtpClient> {
 public:
  using GivenSocketClient::GivenSocketClient;
  using TCustomSmtpClient::SetState;
};

struct RequestDone {
  TSmtpRequest rqType;
  std::uint16_t errorCode;
  TSmtpState stateThen;
  bool operator==(const RequestDone&) const = default;
};

inline void PrintTo(const RequestDone& d, std::ostream* os) {
  *os << "{rq " << d.rqType << ", code " << d.errorCode << ", state " << d.stateThen << "}";
}

class SmtpClientTest : public ::testing::Test {
 protected:
  SmtpClientTest() { MakeClient(); }

  // A new client on a new fake socket, with the records cleared.
  void MakeClient() {
    done.clear();
    log.clear();
    auto socket = std::make_unique<FakeSocket>();
    fake = socket.get();
    client = std::make_unique<FakeSocketClient>(std::move(socket));
    client->SetHost("mail.example.test");
    client->SetSignOn("client.example.test");
    client->OnRequestDone = [this](TCustomSmtpClient& c, TSmtpRequest rq, std::uint16_t code) {
      done.push_back({rq, code, c.State()});
    };
    client->OnResponse = [this](TCustomSmtpClient&, const std::string& line) {
      log.push_back("response " + line);
    };
    client->OnCommand = [this](TCustomSmtpClient&, const std::string& line) {
      log.push_back("command " + line);
    };
    client->OnSessionConnected = [this](TCustomSmtpClient&, std::uint16_t code) {
      log.push_back("connected " + std::to_string(code));
    };
    client->OnSessionClosed = [this](TCustomSmtpClient&, std::uint16_t code) {
      log.push_back("closed " + std::to_string(code));
    };
  }

  // Delivers the completions the client has posted.
  static void DeliverPosted() { QCoreApplication::processEvents(); }

  // Nothing is reported before the event loop runs; then exactly the one completion arrives.
  void ExpectOneDone(TSmtpRequest rqType, std::uint16_t errorCode) {
    EXPECT_TRUE(done.empty()) << "OnRequestDone raised inside a call";
    DeliverPosted();
    EXPECT_EQ(done, (std::vector<RequestDone>{{rqType, errorCode, smtpReady}}));
    done.clear();
  }

  void ExpectNoDone() {
    DeliverPosted();
    EXPECT_TRUE(done.empty());
  }

  // Connects by name and takes a one-line greeting; clears the records.
  void ConnectAndGreet() {
    client->Connect();
    fake->ResolveLookup();
    fake->AcceptConnection();
    fake->Feed("220 mail.example.test ready\r\n");
    ExpectOneDone(smtpConnect, 0);
    ASSERT_TRUE(client->Connected());
    fake->TakeSent();
    log.clear();
  }

  // Expects the client to have sent exactly this command line, then answers it.
  void Exchange(std::string_view command, std::string_view reply) {
    EXPECT_EQ(fake->TakeSent(), std::string(command) + "\r\n");
    fake->Feed(std::string(reply) + "\r\n");
  }

  FakeSocket* fake = nullptr;  // owned by the client
  std::unique_ptr<FakeSocketClient> client;
  std::vector<RequestDone> done;
  std::vector<std::string> log;
};
