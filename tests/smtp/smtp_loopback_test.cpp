// The SMTP client on the real Qt socket, over loopback connections to the scripted server:
// connecting by name and by address, the session dialogue, network and server failures, replies
// a server should not send, and the client's lifetime. Every test asserts that the server's
// whole script was played.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/async_socket_qt.h"
#include "smtp/smtp_client.h"
#include "tests/smtp/client_fixture.h"  // RequestDone
#include "tests/support/event_loop.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

using Family = ScriptedSmtpServer::Family;

// The client on the Qt socket. The addresses a name lookup yields can be pinned, so that a name
// can stand for addresses this machine's resolver does not give for it.
class LoopbackClient : public TCustomSmtpClient {
 public:
  void PinLookupResults(std::vector<std::string> addresses) { pinned_ = std::move(addresses); }

  void Connect() override {
    TCustomSmtpClient::Connect();
    if (!pinned_.empty() && qtSocket_ != nullptr && qtSocket_->State() == wsDnsLookup)
      ReplaceLookupAnswer();
  }

 protected:
  std::unique_ptr<TAsyncSocket> CreateSocket() override {
    auto socket = std::make_unique<TQtAsyncSocket>();
    qtSocket_ = socket.get();
    return socket;
  }

 private:
  // The resolver answers first; its answer is replaced before the client reads it.
  void ReplaceLookupAnswer() {
    TSocketEvent clientHandler = qtSocket_->OnDnsLookupDone;
    qtSocket_->OnDnsLookupDone = [this, clientHandler](TAsyncSocket& sender, std::uint16_t code) {
      if (code == 0) qtSocket_->SetDnsResultsForTesting(pinned_);
      clientHandler(sender, code);
    };
  }

  TQtAsyncSocket* qtSocket_ = nullptr;  // owned by the client
  std::vector<std::string> pinned_;
};

// A loopback port on which nothing listens: one that was just in use.
std::string ClosedPort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return std::to_string(server.serverPort());
}

std::string FailureText(int winsockCode) {
  return "500 " + WSocketErrorDesc(winsockCode) + " (Winsock error #" +
         std::to_string(winsockCode) + ")";
}

class LoopbackTest : public ::testing::Test {
 protected:
  LoopbackTest() { NewClient(); }

  // A fresh client aimed at server; every outcome it reports is recorded.
  void NewClient(const ScriptedSmtpServer* target = nullptr) {
    client = std::make_unique<LoopbackClient>();
    done.clear();
    states.clear();
    responses.clear();
    session.clear();
    target = target != nullptr ? target : &server;
    client->SetHost(target->Host());
    client->SetPort(target->Port());
    client->SetSignOn("client.test");
    client->OnRequestDone = [this](TCustomSmtpClient& c, TSmtpRequest rq, std::uint16_t code) {
      done.push_back({rq, code, c.State()});
    };
    client->OnStateChanged = [this](TCustomSmtpClient& c) { states.push_back(c.State()); };
    client->OnResponse = [this](TCustomSmtpClient&, const std::string& line) {
      responses.push_back(line);
    };
    client->OnSessionConnected = [this](TCustomSmtpClient&, std::uint16_t code) {
      session.push_back("connected " + std::to_string(code));
    };
    client->OnSessionClosed = [this](TCustomSmtpClient&, std::uint16_t code) {
      session.push_back("closed " + std::to_string(code));
    };
  }

  // Starts a request and runs the event loop until it is reported, which must not happen inside
  // the starting call.
  void Run(const std::function<void()>& start, TSmtpRequest rqType, std::uint16_t code,
           int timeoutMs = 5000) {
    const std::size_t before = done.size();
    start();
    ASSERT_EQ(done.size(), before) << "reported inside the starting call";
    ASSERT_TRUE(PumpUntil([&] { return done.size() > before; }, timeoutMs))
        << "never reported";
    EXPECT_EQ(done.back(), (RequestDone{rqType, code, smtpReady}));
  }
  void RunConnect(std::uint16_t code = 0) { Run([&] { client->Connect(); }, smtpConnect, code); }
  void RunQuit() { Run([&] { client->Quit(); }, smtpQuit, 0); }

  // Once the script has played and the loop has run a while longer: each request was reported
  // exactly once, in this order.
  void ExpectScriptPlayedAndReported(ScriptedSmtpServer& played,
                                     const std::vector<RequestDone>& expected) {
    EXPECT_TRUE(played.WaitUntilFinished()) << played.Report();
    PumpFor(50);
    EXPECT_EQ(done, expected);
  }

  ScriptedSmtpServer server;  // on 127.0.0.1
  std::unique_ptr<LoopbackClient> client;
  std::vector<RequestDone> done;
  std::vector<TSmtpState> states;
  std::vector<std::string> responses;
  std::vector<std::string> session;  // "connected <code>", "closed <code>"
};

// ---- Connecting by name and by address ----------------------------------------------------------

struct ConnectCase {
  const char* name;
  std::string host;
  Family serverFamily;
  std::vector<std::string> lookupAnswer;  // replaces the resolver's answer when not empty
  std::vector<TSmtpState> statesBeforeConnectReturns;
};

class LoopbackConnectTest : public LoopbackTest,
                            public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(LoopbackConnectTest, ConnectsTakesTheGreetingAndQuits) {
  const ConnectCase& c = GetParam();
  ScriptedSmtpServer target(c.serverFamily);
  if (!target.Listening()) GTEST_SKIP() << "no loopback for this family here: " << target.Failure();
  target.Greet("220 mail.test ready").Expect("QUIT").Reply("221 bye").Close();
  NewClient(&target);
  client->SetHost(c.host);
  client->PinLookupResults(c.lookupAnswer);

  client->Connect();
  EXPECT_EQ(states, c.statesBeforeConnectReturns);
  EXPECT_TRUE(done.empty());
  ASSERT_TRUE(PumpUntil([&] { return !done.empty(); })) << target.Report();
  EXPECT_EQ(states, (std::vector<TSmtpState>{smtpDnsLookup, smtpConnecting, smtpWaitingBanner,
                                             smtpConnected, smtpReady}));
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(session, std::vector<std::string>{"connected 0"});

  RunQuit();
  EXPECT_FALSE(client->Connected());
  ExpectScriptPlayedAndReported(target, {{smtpConnect, 0, smtpReady}, {smtpQuit, 0, smtpReady}});
  EXPECT_EQ(target.ConnectionCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    ByNameAndAddress, LoopbackConnectTest,
    ::testing::Values(
        ConnectCase{"NameOnIPv4", "localhost", Family::IPv4, {}, {smtpDnsLookup}},
        // The first address refuses; the second, where the server listens, answers.
        ConnectCase{"NameWithBothAddressesServerOnIPv6Only", "localhost", Family::IPv6,
                    {"127.0.0.1", "::1"}, {smtpDnsLookup}},
        ConnectCase{"LiteralIPv4", "127.0.0.1", Family::IPv4, {},
                    {smtpDnsLookup, smtpConnecting}},
        ConnectCase{"LiteralIPv6", "::1", Family::IPv6, {}, {smtpDnsLookup, smtpConnecting}}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return info.param.name; });

// ---- The session dialogue ---------------------------------------------------------------------

TEST_F(LoopbackTest, SessionCommandsEachReportedOnce) {
  const std::string greeting = "220-mail.test ESMTP\n220-second line\n220 ready";
  server.ReplySplit(greeting, {2, 12, 30, 40})
      .Expect("HELO client.test").Reply("250 mail.test")
      .Expect("EHLO client.test")
      .Reply("250-mail.test\n250-AUTH LOGIN PLAIN\n250-AUTH=CRAM-MD5 LOGIN\n250 SIZE 1000")
      .Expect("VRFY Jane <jane@example.test>").Reply("250 Jane <jane@example.test>")
      .Expect("RSET").Reply("250 flushed")
      .Expect("MAIL FROM:<me@example.test>").Reply("250 sender ok")
      .Expect("RCPT TO:<ann@example.test>").Reply("250 ok")
      .Expect("RCPT TO:<bob@example.test>").Reply("251 will forward")
      .Expect("RCPT TO:<cy@example.test>").Reply("250 ok")
      .Expect("QUIT").Reply("221 bye").ExpectClose();

  RunConnect();
  EXPECT_EQ(responses, (std::vector<std::string>{"220-mail.test ESMTP", "220-second line",
                                                 "220 ready"}));
  Run([&] { client->Helo(); }, smtpHelo, 0);
  Run([&] { client->Ehlo(); }, smtpEhlo, 0);
  EXPECT_EQ(client->AuthTypesSupported(), (std::vector<std::string>{"LOGIN", "PLAIN", "CRAM-MD5"}));
  EXPECT_TRUE(client->ESmtpSupported());
  client->SetHdrTo("Jane <jane@example.test>");
  Run([&] { client->Vrfy(); }, smtpVrfy, 0);
  Run([&] { client->Rset(); }, smtpRset, 0);
  client->SetFromName("Me <me@example.test>");
  Run([&] { client->MailFrom(); }, smtpMailFrom, 0);
  client->SetRcptName({"ann@example.test", "Bob <bob@example.test>", "cy@example.test"});
  Run([&] { client->RcptTo(); }, smtpRcptTo, 0);
  EXPECT_EQ(client->LastResponse(), "250 ok");

  // After QUIT's reply the client closes the connection itself, and that ends QUIT.
  client->Quit();
  ASSERT_TRUE(PumpUntil([&] { return done.size() == 8u; })) << server.Report();
  EXPECT_EQ(client->LastResponse(), "221 bye");
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(session, (std::vector<std::string>{"connected 0", "closed 0"}));

  ExpectScriptPlayedAndReported(
      server, {{smtpConnect, 0, smtpReady}, {smtpHelo, 0, smtpReady}, {smtpEhlo, 0, smtpReady},
               {smtpVrfy, 0, smtpReady}, {smtpRset, 0, smtpReady}, {smtpMailFrom, 0, smtpReady},
               {smtpRcptTo, 0, smtpReady}, {smtpQuit, 0, smtpReady}});
}

TEST_F(LoopbackTest, ReconnectsAfterQuit) {
  server.Greet("220 first").Expect("QUIT").Reply("221 bye").Close()
      .Greet("220 second").Expect("HELO client.test").Reply("250 hello again")
      .Expect("QUIT").Reply("221 bye").Close();
  RunConnect();
  RunQuit();
  RunConnect();
  EXPECT_EQ(client->LastResponse(), "220 second");
  Run([&] { client->Helo(); }, smtpHelo, 0);
  RunQuit();
  ExpectScriptPlayedAndReported(server, {{smtpConnect, 0, smtpReady}, {smtpQuit, 0, smtpReady},
                                         {smtpConnect, 0, smtpReady}, {smtpHelo, 0, smtpReady},
                                         {smtpQuit, 0, smtpReady}});
  EXPECT_EQ(server.ConnectionCount(), 2);
}

// ---- Failures ---------------------------------------------------------------------------------

TEST_F(LoopbackTest, RefusedConnectionReports10061AndLeavesTheClientReusable) {
  client->SetPort(ClosedPort());
  RunConnect(10061);
  EXPECT_EQ(client->RequestResult(), 500);
  EXPECT_EQ(client->LastResponse(), "500 Connection refused (Winsock error #10061)");
  EXPECT_EQ(client->ErrorMessage(), client->LastResponse());
  EXPECT_FALSE(client->Connected());

  server.Greet("220 ready").ExpectClose();
  client->SetPort(server.Port());
  RunConnect();
  EXPECT_TRUE(client->ErrorMessage().empty());
  client.reset();
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
}

TEST_F(LoopbackTest, UnresolvableNameReportsTheResolversCode) {
  client->SetHost("no-such-host.invalid");
  client->Connect();
  EXPECT_EQ(client->State(), smtpDnsLookup);
  ASSERT_TRUE(PumpUntil([&] { return !done.empty(); }, 20000));
  PumpFor(50);
  ASSERT_EQ(done.size(), 1u);
  const std::uint16_t code = done[0].errorCode;
  EXPECT_EQ(done[0], (RequestDone{smtpConnect, code, smtpReady}));
  EXPECT_THAT(code, ::testing::AnyOf(11001, 11002)) << "host not found, or no resolver answered";
  EXPECT_EQ(client->RequestResult(), code);
  EXPECT_EQ(client->LastResponse(), FailureText(code));
  EXPECT_EQ(client->ErrorMessage(), FailureText(code));
  EXPECT_EQ(session, (std::vector<std::string>{"connected " + std::to_string(code),
                                               "closed " + std::to_string(code)}));
  EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST_F(LoopbackTest, GreetingOtherThan220ClosesAndReports10004) {
  struct Case {
    const char* name;
    std::string greeting;
    bool serverCloses;  // right after its greeting, as a server shutting down does
    int result;
    std::string errorMessage;
  } const cases[] = {
      {"multi-line refusal", "554-mail.test\n554 no service for you", false, 554,
       "554 no service for you"},
      {"shutting down", "421 mail.test closing", true, 421, "421 mail.test closing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer target;
    target.Greet(c.greeting);
    c.serverCloses ? target.Close() : target.ExpectClose();
    NewClient(&target);
    RunConnect(10004);
    EXPECT_EQ(client->RequestResult(), c.result);
    EXPECT_EQ(client->ErrorMessage(), c.errorMessage);
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(session, std::vector<std::string>{"closed 0"});
    ExpectScriptPlayedAndReported(target, {{smtpConnect, 10004, smtpReady}});
  }
}

struct ServerEndCase {
  const char* name;
  std::function<void(TCustomSmtpClient&)> start;  // the request under way, if any
  TSmtpRequest rqType;                            // its kind
  std::string commandSeen;                        // what the server reads before it ends
  bool reset;                                     // a reset instead of an orderly close
  std::uint16_t closedCode;                       // OnSessionClosed's code
};

TEST_F(LoopbackTest, ServerEndingTheConnection) {
  const ServerEndCase cases[] = {
      {"close during MAIL FROM", [](auto& c) { c.MailFrom(); }, smtpMailFrom,
       "MAIL FROM:<me@example.test>", false, 0},
      {"reset during HELO", [](auto& c) { c.Helo(); }, smtpHelo, "HELO client.test", true, 10054},
      {"close while idle", nullptr, smtpCustom, "", false, 0},
      {"reset while idle", nullptr, smtpCustom, "", true, 10054},
  };
  for (const ServerEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer target;
    target.Greet("220 ready");
    if (c.start) {
      target.Expect(c.commandSeen);
    } else {
      target.Stall(50);  // the client is idle by then
    }
    c.reset ? target.Abort() : target.Close();
    NewClient(&target);
    client->SetFromName("me@example.test");
    RunConnect();
    std::vector<RequestDone> expected = {{smtpConnect, 0, smtpReady}};
    if (c.start) {
      Run([&] { c.start(*client); }, c.rqType, 10004);
      EXPECT_EQ(client->RequestResult(), 10004);
      EXPECT_EQ(client->ErrorMessage(), "500 Connection closed (Winsock error #10004)");
      expected.push_back({c.rqType, 10004, smtpReady});
    } else {
      ASSERT_TRUE(PumpUntil([&] { return session.size() == 2; })) << target.Report();
    }
    EXPECT_EQ(session, (std::vector<std::string>{"connected 0",
                                                 "closed " + std::to_string(c.closedCode)}));
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(client->State(), smtpReady);
    ExpectScriptPlayedAndReported(target, expected);
  }
}

// ---- Replies a server should not send -----------------------------------------------------------

// A reply line far longer than the receive buffer, its CR LF a long way off: the client keeps the
// head of the line (its code and continuation mark), drops the rest up to the CR LF, finishes the
// reply at its real final line and serves the next command.
TEST_F(LoopbackTest, OverlongReplyLineLeavesTheClientUsable) {
  const std::string endless(100 * 1024, 'x');
  server.Greet("220 ready")
      .Expect("HELO client.test")
      .ReplySplit("250-" + endless + "\n250 hello", {9000, 40000, 70000, 100000}, 10)
      .Expect("RSET").Reply("250 flushed")
      .Expect("QUIT").Reply("221 bye").Close();
  RunConnect();
  responses.clear();
  Run([&] { client->Helo(); }, smtpHelo, 0);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_TRUE(responses[0].starts_with("250-xxx"));
  EXPECT_LE(responses[0].size(), 4096u);
  EXPECT_EQ(responses[1], "250 hello");
  Run([&] { client->Rset(); }, smtpRset, 0);
  EXPECT_EQ(client->LastResponse(), "250 flushed");
  RunQuit();
  ExpectScriptPlayedAndReported(server, {{smtpConnect, 0, smtpReady}, {smtpHelo, 0, smtpReady},
                                         {smtpRset, 0, smtpReady}, {smtpQuit, 0, smtpReady}});
}

// Only CR LF ends a reply line: a bare LF, even one followed by what looks like a final line, and
// a NUL byte stay inside their line.
TEST_F(LoopbackTest, NulAndBareLfStayInsideTheirLine) {
  const std::string nulLine("250 na\0me", 9);
  server.Greet("220 ready")
      .Expect("RSET").ReplyRaw("250-first\n550 not the end\r\n" + nulLine + "\r\n")
      .Expect("RSET").Reply("250 flushed")
      .Expect("QUIT").Reply("221 bye").Close();
  RunConnect();
  responses.clear();
  Run([&] { client->Rset(); }, smtpRset, 0);
  EXPECT_EQ(responses, (std::vector<std::string>{"250-first\n550 not the end", nulLine}));
  EXPECT_EQ(client->LastResponse(), nulLine);
  Run([&] { client->Rset(); }, smtpRset, 0);
  EXPECT_EQ(client->LastResponse(), "250 flushed");
  RunQuit();
  ExpectScriptPlayedAndReported(server, {{smtpConnect, 0, smtpReady}, {smtpRset, 0, smtpReady},
                                         {smtpRset, 0, smtpReady}, {smtpQuit, 0, smtpReady}});
}

// ---- The client's lifetime ----------------------------------------------------------------------

struct DestroyCase {
  const char* name;
  std::string commandSeen;  // what the server reads before the client goes, if anything
  std::function<void(TCustomSmtpClient&)> beforeDestroying;
};

TEST_F(LoopbackTest, DestroyingTheClientClosesItsConnectionAndReportsNothingMore) {
  const DestroyCase cases[] = {
      {"connected and idle", "", [](TCustomSmtpClient&) {}},
      {"a command awaiting its reply", "RSET", [](TCustomSmtpClient& c) { c.Rset(); }},
      // A line break in the announced name fails HELO at once, its completion posted.
      {"its completion still posted", "",
       [](TCustomSmtpClient& c) {
         c.SetSignOn("client.test\r\nRSET");
         c.Helo();
         ASSERT_EQ(c.State(), smtpReady);
       }},
  };
  for (const DestroyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer target;
    target.Greet("220 ready");
    if (!c.commandSeen.empty()) target.Expect(c.commandSeen);
    target.ExpectClose();
    NewClient(&target);
    RunConnect();
    c.beforeDestroying(*client);
    if (!c.commandSeen.empty()) {
      ASSERT_TRUE(PumpUntil([&] { return !target.ReceivedLines().empty(); })) << target.Report();
    }
    client.reset();
    ExpectScriptPlayedAndReported(target, {{smtpConnect, 0, smtpReady}});
    EXPECT_EQ(session, std::vector<std::string>{"connected 0"});
  }
}

TEST_F(LoopbackTest, DestroyingWhileLookingUpOrConnectingReportsNothing) {
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    ScriptedSmtpServer target;  // no script: a connection that comes and goes is no failure
    NewClient(&target);
    client->SetHost(host);
    client->Connect();
    EXPECT_NE(client->State(), smtpReady);
    client.reset();
    PumpFor(100);
    EXPECT_TRUE(done.empty());
    EXPECT_TRUE(session.empty());
    EXPECT_FALSE(target.Failed()) << target.Report();
  }
}

// An application may free the client from its OnRequestDone handler.
TEST_F(LoopbackTest, ClientMayBeDestroyedInsideItsOnRequestDone) {
  server.Greet("220 ready").Expect("RSET").Reply("250 flushed").ExpectClose();
  RunConnect();
  client->OnRequestDone = [this](TCustomSmtpClient&, TSmtpRequest rq, std::uint16_t code) {
    done.push_back({rq, code, smtpReady});
    client.reset();
  };
  client->Rset();
  EXPECT_TRUE(PumpUntil([&] { return client == nullptr; }));
  ExpectScriptPlayedAndReported(server, {{smtpConnect, 0, smtpReady}, {smtpRset, 0, smtpReady}});
}

}  // namespace
