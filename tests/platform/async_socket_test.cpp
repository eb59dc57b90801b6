// The Qt-backed socket over real loopback connections.
#include "platform/async_socket_qt.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/message_pump.h"
#include "tests/integration/test_certificates.h"
#include "tests/support/event_loop.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

// Records the socket's events as "lookup 0", "connected 0", "data", "sent", "closed 0", ...
class SocketEvents {
 public:
  // The handlers capture this object, so it must outlive the socket's events. Each handler logs
  // the event name and code; the data handler also reads up to readSize bytes into received.
  explicit SocketEvents(TAsyncSocket& socket) {
    socket.OnDnsLookupDone = [this](TAsyncSocket&, std::uint16_t code) { Add("lookup", code); };
    socket.OnSessionConnected = [this](TAsyncSocket&, std::uint16_t code) {
      Add("connected", code);
    };
    socket.OnSessionClosed = [this](TAsyncSocket&, std::uint16_t code) { Add("closed", code); };
    socket.OnDataAvailable = [this](TAsyncSocket& sender, std::uint16_t) {
      log.push_back("data");
      char buffer[4096];
      // A readSize of 0 leaves every byte in the socket, which lets tests check how unread data is
      // offered again.
      const int count = sender.Receive(buffer, readSize);
      if (count > 0) received.append(buffer, static_cast<std::size_t>(count));
    };
  }

  bool Has(const std::string& event) const {
    return std::find(log.begin(), log.end(), event) != log.end();
  }
  // The match is exact: "closed 0" does not match "closed 10053".
  bool WaitFor(const std::string& event, int timeoutMs = 5000) {
    return PumpUntil([&] { return Has(event); }, timeoutMs);
  }
  long Count(const std::string& event) const { return std::count(log.begin(), log.end(), event); }
  // The events other than "data" and "sent", in order.
  std::vector<std::string> Transitions() const {
    std::vector<std::string> result;
    for (const auto& event : log)
      if (event != "data" && event != "sent") result.push_back(event);
    return result;
  }

  std::vector<std::string> log;
  std::string received;
  int readSize = 4096;  // bytes the data handler reads per event

 private:
  void Add(const char* name, std::uint16_t code) {
    log.push_back(std::string(name) + " " + std::to_string(code));
  }
};

class AsyncSocketTest : public ::testing::Test {
 protected:
  // Connects to host:port and waits for the outcome.
  bool ConnectTo(const std::string& host, const std::string& port) {
    socket.SetAddr(host);
    socket.SetPort(port);
    // PumpUntil stops at the first event of any kind, and the result is true only if that event
    // includes "connected 0". A refusal such as "connected 10061" therefore fails quickly instead
    // of waiting for the timeout.
    socket.Connect();
    return PumpUntil([&] { return events.Has("connected 0") || !events.log.empty(); }) &&
           events.Has("connected 0");
  }

  TQtAsyncSocket socket;
  // Members are built in declaration order, so events binds to a socket that already exists.
  SocketEvents events{socket};
};

// A loopback port on which nothing listens: one that was just in use.
std::string ClosedPort() {
  // The server listens on a free port and closes when the function returns, leaving the port with
  // no listener.
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return std::to_string(server.serverPort());
}

bool LocalhostResolvesTo(const std::string& address) {
  TQtAsyncSocket probe;
  bool done = false;
  // Waits for the lookup to end with any code, then checks whether the address is among the
  // results.
  probe.OnDnsLookupDone = [&](TAsyncSocket&, std::uint16_t) { done = true; };
  probe.DnsLookup("localhost");
  PumpUntil([&] { return done; });
  const auto& all = probe.DnsResults();
  return std::find(all.begin(), all.end(), address) != all.end();
}

// ---- Host lookup ----

TEST_F(AsyncSocketTest, LiteralAddressIsLookedUpInsideTheCall) {
  // For literal addresses, including documentation ranges that route nowhere, the lookup is
  // reported inside the call and the state is back to wsClosed at once.
  for (const std::string literal : {"127.0.0.1", "::1", "192.0.2.7", "2001:db8::5"}) {
    events.log.clear();
    socket.DnsLookup(literal);
    EXPECT_EQ(events.log, std::vector<std::string>{"lookup 0"}) << literal;
    EXPECT_EQ(socket.DnsResult(), literal);
    EXPECT_EQ(socket.State(), wsClosed);
  }
}

// A name is not resolved inside the call: the state stays wsDnsLookup until the event loop runs.
// The first of the results is the one DnsResult returns.
TEST_F(AsyncSocketTest, HostNameIsLookedUpFromTheEventLoop) {
  socket.DnsLookup("localhost");
  EXPECT_TRUE(events.log.empty());
  EXPECT_EQ(socket.State(), wsDnsLookup);
  ASSERT_TRUE(events.WaitFor("lookup 0"));
  EXPECT_TRUE(QHostAddress(QString::fromStdString(socket.DnsResult())).isLoopback())
      << socket.DnsResult();
  EXPECT_EQ(socket.DnsResults().front(), socket.DnsResult());
  EXPECT_EQ(socket.State(), wsClosed);
}

TEST_F(AsyncSocketTest, UnresolvableNameReportsHostNotFound) {
  // The ".invalid" domain is reserved and never resolves; the wait allows 20 seconds for slow
  // resolvers.
  socket.DnsLookup("no-such-host.invalid");
  ASSERT_TRUE(events.WaitFor("lookup 11001", 20000)) << ::testing::PrintToString(events.log);
  EXPECT_EQ(socket.LastError(), 11001);
  EXPECT_EQ(socket.DnsResult(), "");
}

TEST_F(AsyncSocketTest, EmptyHostNameThrows) {
  // The throw comes from the call itself, and nothing is reported afterwards.
  EXPECT_THROW(socket.DnsLookup(""), ESocketException);
  PumpFor(20);
  EXPECT_TRUE(events.log.empty());
}

TEST_F(AsyncSocketTest, NewLookupReplacesAPendingOne) {
  socket.DnsLookup("localhost");
  // The literal lookup completes inside the call and replaces the name lookup, which must never
  // report, even after 200 ms.
  socket.DnsLookup("192.0.2.9");
  EXPECT_EQ(events.log, std::vector<std::string>{"lookup 0"});
  PumpFor(200);
  EXPECT_EQ(events.log, std::vector<std::string>{"lookup 0"});
  EXPECT_EQ(socket.DnsResult(), "192.0.2.9");
}

TEST_F(AsyncSocketTest, CloseOrAbortCancelsAPendingLookup) {
  // Both Close and Abort must cancel the pending name lookup silently and leave the socket closed.
  for (bool abort : {false, true}) {
    events.log.clear();
    socket.DnsLookup("localhost");
    abort ? socket.Abort() : socket.Close();
    EXPECT_EQ(socket.State(), wsClosed);
    PumpFor(200);
    EXPECT_TRUE(events.log.empty()) << ::testing::PrintToString(events.log);
  }
}

// ---- Connecting ----

TEST_F(AsyncSocketTest, ConnectsByNameToAServerOnIPv4Loopback) {
  ScriptedSmtpServer server(ScriptedSmtpServer::Family::IPv4);
  server.ExpectClose();
  socket.DnsLookup("localhost");
  ASSERT_TRUE(events.WaitFor("lookup 0"));
  socket.SetAddr(socket.DnsResult());
  socket.SetPort(server.Port());
  socket.Connect();
  // Connect returns at once with the state wsConnecting; the outcome comes from the event loop.
  EXPECT_EQ(socket.State(), wsConnecting);
  ASSERT_TRUE(events.WaitFor("connected 0")) << ::testing::PrintToString(events.log);
  EXPECT_EQ(socket.State(), wsConnected);
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST_F(AsyncSocketTest, ConnectsByNameToAServerOnIPv6Loopback) {
  // Skipped where localhost has no IPv6 address, since the server listens only on ::1.
  if (!LocalhostResolvesTo("::1")) GTEST_SKIP() << "localhost does not resolve to ::1 here";
  ScriptedSmtpServer server(ScriptedSmtpServer::Family::IPv6);
  ASSERT_TRUE(server.Listening()) << server.Failure();
  server.ExpectClose();
  socket.DnsLookup("localhost");
  ASSERT_TRUE(events.WaitFor("lookup 0"));
  ASSERT_TRUE(ConnectTo(socket.DnsResult(), server.Port()))
      << ::testing::PrintToString(events.log);
  EXPECT_EQ(server.ConnectionCount(), 1);
}

// The resolver's order is pinned so that the address that refuses comes first.
TEST_F(AsyncSocketTest, TriesEveryResolvedAddressInTurn) {
  struct Case {
    ScriptedSmtpServer::Family family;
    std::vector<std::string> resolved;
  } cases[] = {
      {ScriptedSmtpServer::Family::IPv4, {"::1", "127.0.0.1"}},
      {ScriptedSmtpServer::Family::IPv6, {"127.0.0.1", "::1"}},
  };
  // In each case the first address belongs to the family on which nothing listens, so it is
  // refused. The transitions holding only "connected 0" show that the socket moved on without
  // reporting that refusal.
  for (const Case& c : cases) {
    TQtAsyncSocket tried;
    SocketEvents log(tried);
    ScriptedSmtpServer server(c.family);
    if (!server.Listening()) continue;  // no IPv6 here
    server.ExpectClose();
    // The pinned list replaces a real lookup, and DnsResult then gives its first entry.
    tried.SetDnsResultsForTesting(c.resolved);
    tried.SetAddr(tried.DnsResult());
    tried.SetPort(server.Port());
    tried.Connect();
    EXPECT_TRUE(log.WaitFor("connected 0")) << ::testing::PrintToString(log.log);
    EXPECT_EQ(log.Transitions(), std::vector<std::string>{"connected 0"});
    EXPECT_EQ(server.ConnectionCount(), 1);
  }
}

TEST_F(AsyncSocketTest, RefusedConnectionReportsConnectionRefused) {
  socket.SetAddr("127.0.0.1");
  socket.SetPort(ClosedPort());
  // The refusal arrives through OnSessionConnected with code 10061, not through OnSessionClosed. A
  // Close afterwards must raise nothing.
  socket.Connect();
  EXPECT_TRUE(events.log.empty());
  ASSERT_TRUE(events.WaitFor("connected 10061")) << ::testing::PrintToString(events.log);
  EXPECT_EQ(socket.LastError(), 10061);
  EXPECT_EQ(socket.State(), wsClosed);
  socket.Close();  // the attempt is over: nothing left to close
  PumpFor(20);
  EXPECT_EQ(events.Transitions(), std::vector<std::string>{"connected 10061"});
}

TEST_F(AsyncSocketTest, BadSettingsThrowAndLeaveAnErrorCode) {
  struct Case {
    const char* what;
    std::string addr, port, localAddr, proto;
  } cases[] = {
      {"unknown service", "127.0.0.1", "no-such-service", "0.0.0.0", "tcp"},
      {"port zero", "127.0.0.1", "0", "0.0.0.0", "tcp"},
      {"port too large", "127.0.0.1", "65536", "0.0.0.0", "tcp"},
      {"empty port", "127.0.0.1", "", "0.0.0.0", "tcp"},
      {"bad local address", "127.0.0.1", "25", "256.1.2.3", "tcp"},
      {"local address not on this host", "127.0.0.1", "25", "192.0.2.123", "tcp"},
      {"local address of the other family", "127.0.0.1", "25", "::1", "tcp"},
      {"host name instead of an address", "localhost", "25", "0.0.0.0", "tcp"},
      {"empty address", "", "25", "0.0.0.0", "tcp"},
      {"other protocol", "127.0.0.1", "25", "0.0.0.0", "udp"},
  };
  // Each setting must make Connect throw inside the call, leave a nonzero LastError and a closed
  // state, and raise no event later.
  for (const Case& c : cases) {
    TQtAsyncSocket bad;
    SocketEvents log(bad);
    bad.SetAddr(c.addr);
    bad.SetPort(c.port);
    bad.SetLocalAddr(c.localAddr);
    bad.SetProto(c.proto);
    EXPECT_THROW(bad.Connect(), ESocketException) << c.what;
    EXPECT_NE(bad.LastError(), 0) << c.what;
    EXPECT_EQ(bad.State(), wsClosed) << c.what;
    PumpFor(10);
    EXPECT_TRUE(log.log.empty()) << c.what;
  }
}

TEST_F(AsyncSocketTest, PortMayBeAServiceName) {
  socket.SetAddr("127.0.0.1");
  socket.SetPort("smtp");
  // The service name "smtp" must be accepted in place of a port number.
  EXPECT_NO_THROW(socket.Connect());
  // Whether something answers on port 25 here does not matter, only that it was tried.
  EXPECT_TRUE(PumpUntil([&] { return !events.log.empty(); }));
}

TEST_F(AsyncSocketTest, BindsToTheGivenLocalAddress) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  socket.SetLocalAddr("127.0.0.1");
  // The local address is set before connecting; the accepted connection's peer must then be the
  // loopback address.
  ASSERT_TRUE(ConnectTo("127.0.0.1", std::to_string(server.serverPort())));
  ASSERT_TRUE(PumpUntil([&] { return server.hasPendingConnections(); }));
  EXPECT_EQ(server.nextPendingConnection()->peerAddress(), QHostAddress(QHostAddress::LocalHost));
}

// ---- Receiving ----

TEST_F(AsyncSocketTest, ConnectionIsReportedBeforeTheDataThatFollowsIt) {
  ScriptedSmtpServer server;
  // The greeting is written as soon as the client connects, yet the log must start with "connected
  // 0".
  server.Greet("220 at once").ExpectClose();
  ASSERT_TRUE(ConnectTo(server.Host(), server.Port()));
  ASSERT_TRUE(PumpUntil([&] { return events.received == "220 at once\r\n"; }));
  EXPECT_EQ(events.log.front(), "connected 0");
}

TEST_F(AsyncSocketTest, DataLeftUnreadIsOfferedAgain) {
  ScriptedSmtpServer server;
  // Received lines end in CR LF: 16 bytes for the first line plus 17 for the second make 33.
  // Reading 3 bytes per event needs at least 33 / 3 = 11 data events.
  server.ReplySplit("220-first line\n220 second line", {5, 17}).ExpectClose();
  events.readSize = 3;  // far less than what waits
  ASSERT_TRUE(ConnectTo(server.Host(), server.Port()));
  ASSERT_TRUE(PumpUntil([&] { return events.received.size() == 33; }))
      << events.received;
  EXPECT_EQ(events.received, "220-first line\r\n220 second line\r\n");
  EXPECT_GE(events.Count("data"), 11);
}

TEST_F(AsyncSocketTest, HandlerThatReadsNothingIsNotCalledInALoop) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  ASSERT_TRUE(ConnectTo("127.0.0.1", std::to_string(server.serverPort())));
  ASSERT_TRUE(PumpUntil([&] { return server.hasPendingConnections(); }));
  QTcpSocket* peer = server.nextPendingConnection();
  // The handler reads nothing, so the 9 bytes stay queued. Only bytes that arrive later raise
  // another event, and they must then be read together with the ones left over.
  events.readSize = 0;
  peer->write("220 one\r\n");
  ASSERT_TRUE(events.WaitFor("data"));
  PumpFor(100);
  EXPECT_EQ(events.Count("data"), 1);  // no new bytes, no new event
  events.readSize = 4096;
  peer->write("250 two\r\n");
  ASSERT_TRUE(PumpUntil([&] { return events.received == "220 one\r\n250 two\r\n"; }))
      << events.received;
}

// OnDataAvailable comes straight from Qt's own notification; a handler may still end the
// connection there, and one that pumps a nested loop still hears of bytes arriving meanwhile.
TEST_F(AsyncSocketTest, DataHandlerMayCloseAbortOrWaitForMore) {
  enum class Action { Close, Abort, NestedWait };
  for (Action action : {Action::Close, Action::Abort, Action::NestedWait}) {
    SCOPED_TRACE(static_cast<int>(action));
    TQtAsyncSocket client;
    SocketEvents log(client);
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    client.SetAddr("127.0.0.1");
    client.SetPort(std::to_string(server.serverPort()));
    client.Connect();
    ASSERT_TRUE(log.WaitFor("connected 0"));
    ASSERT_TRUE(PumpUntil([&] { return server.hasPendingConnections(); }));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());

    // 23 bytes are "220 first\r\n" (11) plus "250 second\r\n" (12). The depth counters show
    // whether a data event arrives inside a handler that is still running.
    std::string nestedReceived;
    int depth = 0, maxDepth = 0;
    // This handler replaces the one SocketEvents installed, so "data" no longer appears in that
    // log.
    client.OnDataAvailable = [&](TAsyncSocket& sender, std::uint16_t) {
      maxDepth = std::max(maxDepth, ++depth);
      char buffer[64];
      const int count = sender.Receive(buffer, sizeof buffer);
      if (count > 0) nestedReceived.append(buffer, static_cast<std::size_t>(count));
      if (action == Action::Close) sender.Close();
      if (action == Action::Abort) sender.Abort();
      // Only the outer call writes the second line and pumps, so the nested event it waits for
      // must arrive at depth 2.
      if (action == Action::NestedWait && depth == 1) {
        peer->write("250 second\r\n");
        PumpUntil([&] { return nestedReceived.size() == 23; }, 2000);
      }
      --depth;
    };
    peer->write("220 first\r\n");
    if (action == Action::NestedWait) {
      ASSERT_TRUE(PumpUntil([&] { return nestedReceived.size() == 23 && depth == 0; }));
      EXPECT_EQ(nestedReceived, "220 first\r\n250 second\r\n");
      EXPECT_EQ(maxDepth, 2);
      EXPECT_EQ(client.State(), wsConnected);
    } else {
      // Closing or aborting inside the handler must give exactly one "closed 0", with nothing
      // raised later.
      ASSERT_TRUE(log.WaitFor("closed 0"));
      EXPECT_EQ(nestedReceived, "220 first\r\n");
      EXPECT_EQ(log.Count("closed 0"), 1);
      EXPECT_EQ(client.State(), wsClosed);
      PumpFor(50);  // nothing more is raised for the closed connection
      EXPECT_EQ(log.Transitions(), (std::vector<std::string>{"connected 0", "closed 0"}));
    }
  }
}

TEST_F(AsyncSocketTest, ServerCloseIsReportedAfterTheUnreadData) {
  // A read size of 4 spreads the 9 greeting bytes over several events; the close must still be
  // reported only after the last of them.
  for (int readSize : {4096, 4}) {
    TQtAsyncSocket client;
    SocketEvents log(client);
    log.readSize = readSize;
    ScriptedSmtpServer server;
    server.Greet("221 bye").Close();
    client.SetAddr(server.Host());
    client.SetPort(server.Port());
    client.Connect();
    ASSERT_TRUE(log.WaitFor("closed 0")) << ::testing::PrintToString(log.log);
    EXPECT_EQ(log.received, "221 bye\r\n") << readSize;
    EXPECT_EQ(log.log.back(), "closed 0");
    EXPECT_EQ(log.Transitions(), (std::vector<std::string>{"connected 0", "closed 0"}));
    EXPECT_EQ(client.State(), wsClosed);
  }
}

TEST_F(AsyncSocketTest, ServerResetIsReportedAsConnectionReset) {
  ScriptedSmtpServer server;
  server.Greet("220 hi").Expect("QUIT").Abort();
  ASSERT_TRUE(ConnectTo(server.Host(), server.Port()));
  socket.Send("QUIT\r\n");
  // Either code ends the wait, so a wrong code fails on the comparison instead of on a timeout.
  ASSERT_TRUE(PumpUntil([&] { return events.Has("closed 10054") || events.Has("closed 0"); }));
  EXPECT_EQ(events.Transitions(), (std::vector<std::string>{"connected 0", "closed 10054"}));
  EXPECT_EQ(socket.LastError(), 10054);
}

// ---- Sending ----

TEST_F(AsyncSocketTest, SendReportsDataSentFromTheEventLoop) {
  ScriptedSmtpServer server;
  server.Expect("HELO x").Expect("MAIL FROM:<a@b>").ExpectClose();
  ASSERT_TRUE(ConnectTo(server.Host(), server.Port()));
  int sent = 0;
  socket.OnDataSent = [&](TAsyncSocket&, std::uint16_t) { ++sent; };
  socket.Send("HELO x\r\n");
  // OnDataSent is not raised inside Send, only from the event loop.
  EXPECT_EQ(sent, 0);
  ASSERT_TRUE(PumpUntil([&] { return sent == 1; }));
  socket.PutDataInSendBuffer("MAIL FROM:");
  socket.PutDataInSendBuffer("<a@b>");
  PumpFor(50);
  // The two staged pieces leave only with the next Send and reach the server as one line, "MAIL
  // FROM:<a@b>".
  EXPECT_EQ(server.ReceivedLines().size(), 1u);  // staged bytes wait for a Send
  socket.Send("\r\n");
  ASSERT_TRUE(PumpUntil([&] { return server.ReceivedLines().size() == 2; })) << server.Report();
  EXPECT_FALSE(server.Failed()) << server.Report();
  EXPECT_EQ(sent, 2);
}

// A command goes to the kernel inside Send, not on a later turn of the event loop: every SMTP
// round trip would otherwise wait for one more turn.
TEST_F(AsyncSocketTest, SendWritesThroughBeforeReturning) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  ASSERT_TRUE(ConnectTo("127.0.0.1", std::to_string(server.serverPort())));
  ASSERT_TRUE(PumpUntil([&] { return server.hasPendingConnections(); }));
  std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
  socket.Send("HELO x\r\n");
  // Waits on the peer's descriptor alone: this thread's event loop does not run meanwhile.
  ASSERT_TRUE(peer->waitForReadyRead(2000));
  EXPECT_EQ(peer->readAll().toStdString(), "HELO x\r\n");
}

// A producer that writes one line per OnDataSent, as the message transmission does.
class LineProducer {
 public:
  // Each OnDataSent stages one 68-character line and sends its CR LF. After the last line, ".\r\n"
  // is sent once, because next_ keeps growing past lines_ and the equality holds only once.
  LineProducer(TAsyncSocket& socket, int lines) : lines_(lines) {
    socket.OnDataSent = [this](TAsyncSocket& sender, std::uint16_t) { OnSent(sender); };
  }
  static std::string Line(int number) {
    std::string line = "line " + std::to_string(number) + " ";
    line.resize(68, static_cast<char>('a' + number % 26));
    return line;
  }
  // Start sends the first line directly; each later line follows from the OnDataSent raised for
  // the one before.
  void Start(TAsyncSocket& socket) { OnSent(socket); }
  int maxDepth = 0;

 private:
  // depth_ counts nested calls. If Send raised OnDataSent inside itself, maxDepth would exceed 1.
  void OnSent(TAsyncSocket& socket) {
    ++depth_;
    maxDepth = std::max(maxDepth, depth_);
    if (next_ < lines_) {
      socket.PutDataInSendBuffer(Line(next_++));
      socket.Send("\r\n");
    } else if (next_++ == lines_) {
      socket.Send(".\r\n");
    }
    --depth_;
  }
  int lines_;
  int next_ = 0;
  int depth_ = 0;
};

TEST_F(AsyncSocketTest, ManySmallLinesArriveIntactAndInOrder) {
  // 30000 lines of 68 bytes plus CR LF make 2,100,000 bytes.
  constexpr int kLines = 30000;  // about 2 MiB, many times the watermark
  ScriptedSmtpServer server;
  server.ReceiveData().ExpectClose();
  ASSERT_TRUE(ConnectTo(server.Host(), server.Port()));
  LineProducer producer(socket, kLines);
  producer.Start(socket);
  // The wait also ends if the server reports a failure; only the first 2000 characters of its
  // report are printed.
  ASSERT_TRUE(PumpUntil([&] { return server.Messages().size() == 1 || server.Failed(); }, 60000))
      << server.Report().substr(0, 2000);
  const auto& lines = server.Messages().front();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], LineProducer::Line(i)) << i;
  EXPECT_EQ(producer.maxDepth, 1);  // no recursion through Send
}

TEST_F(AsyncSocketTest, LargeSendIsReportedOnceDrained) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  ASSERT_TRUE(ConnectTo("127.0.0.1", std::to_string(server.serverPort())));
  ASSERT_TRUE(PumpUntil([&] { return server.hasPendingConnections(); }));
  QTcpSocket* peer = server.nextPendingConnection();
  int sent = 0;
  socket.OnDataSent = [&](TAsyncSocket&, std::uint16_t) { ++sent; };
  // The whole 3 MiB payload is handed over in one Send, and OnDataSent must be raised once, only
  // after every byte has left. The extra pump then checks that no second event follows.
  const std::string payload(3 * 1024 * 1024, 'x');
  socket.Send(payload);
  QByteArray received;
  ASSERT_TRUE(PumpUntil([&] {
    received += peer->readAll();
    return sent == 1 && received.size() == static_cast<qsizetype>(payload.size());
  }, 30000)) << received.size() << " bytes, " << sent << " events";
  PumpFor(20);
  EXPECT_EQ(sent, 1);
}

// A producer of body lines that goes on as long as the socket takes them (up to a cap far
// beyond any buffer), to a peer that reads nothing until told: what the socket holds is what
// was produced less what it wrote.
class EndlessProducer {
 public:
  // The cap, 48 MiB, only keeps a producer that is never held back from running forever.
  static constexpr std::uint64_t kCap = 48 * 1024 * 1024;

  explicit EndlessProducer(TAsyncSocket& socket) {
    socket.OnDataSent = [this](TAsyncSocket& sender, std::uint16_t) { OnSent(sender); };
  }
  void Start(TAsyncSocket& socket) { OnSent(socket); }
  // Runs the loop until the socket stops asking for lines for a while, or the cap is reached.
  void PumpUntilStalled() {
    // The socket counts as stalled once it has not asked for a line for more than 500 ms.
    PumpUntil([&] { return produced >= kCap || TickCountMs() - lastLineMs_ > 500; }, 60000);
  }

  std::uint64_t produced = 0;

 private:
  void OnSent(TAsyncSocket& socket) {
    // The time is recorded on every request, including those at the cap, so the stall check
    // measures time since the socket last asked.
    lastLineMs_ = TickCountMs();
    if (produced >= kCap) return;
    const std::string line = LineProducer::Line(static_cast<int>(produced % 1000));
    socket.PutDataInSendBuffer(line);
    socket.Send("\r\n");
    // Each line adds 70 bytes: 68 of text and 2 of CR LF.
    produced += line.size() + 2;
  }
  std::int64_t lastLineMs_ = TickCountMs();
};

// What the socket holds beyond the kernel: the watermark, a batch of lines gathered in one turn
// of the notification loop, and TLS records being built.
constexpr std::uint64_t kHeldBound = 4 * TQtAsyncSocket::kSendWatermark;

// BytesWritten counts what the kernel took, not what was queued: while the peer reads nothing,
// the socket stops asking for lines with little beyond the kernel's buffers in hand, and once
// the peer reads, the count reaches every byte sent.
TEST_F(AsyncSocketTest, BytesWrittenCountsWhatLeftNotWhatWasQueued) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  ASSERT_TRUE(ConnectTo("127.0.0.1", std::to_string(server.serverPort())));
  ASSERT_TRUE(PumpUntil([&] { return server.hasPendingConnections(); }));
  std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
  peer->setReadBufferSize(4096);  // Qt reads no more than this from the kernel for it

  const std::uint64_t before = socket.BytesWritten();
  EndlessProducer producer(socket);
  producer.Start(socket);
  producer.PumpUntilStalled();
  // The producer must stall before the cap, which shows the socket stopped asking for lines while
  // the peer read nothing.
  ASSERT_LT(producer.produced, EndlessProducer::kCap);
  const std::uint64_t written = socket.BytesWritten() - before;
  // Bytes the socket still holds are produced minus written, and they must stay under kHeldBound.
  EXPECT_LE(written, producer.produced);
  EXPECT_LT(producer.produced - written, kHeldBound);

  std::uint64_t received = 0;
  // Once the peer reads, every byte must arrive, and BytesWritten must count them all.
  ASSERT_TRUE(PumpUntil([&] {
    received += static_cast<std::uint64_t>(peer->readAll().size());
    return received == producer.produced;
  }, 30000)) << received << " of " << producer.produced;
  EXPECT_EQ(socket.BytesWritten() - before, producer.produced);
}

// Lines sent from OnDataSent gather and leave together when the loop of notifications ends.
// What the last handler did then decides what goes out: bytes only staged still wait for a
// Send, an orderly Close carries them, an Abort drops the connection with what it held.
TEST_F(AsyncSocketTest, EndOfASentLoopKeepsWhatWasStaged) {
  enum class Ending { stageOnly, stageAndClose, abort };
  struct Case {
    const char* name;
    Ending ending;
    std::string expected;  // what the peer has received once the connection is over
  };
  const std::vector<Case> cases = {
      {"staged bytes wait, then go with the next Send", Ending::stageOnly,
       "first\r\nl1\r\nl2\r\nl3\r\ntail\r\n"},
      {"an orderly Close carries the lines and the staged bytes", Ending::stageAndClose,
       "first\r\nl1\r\nl2\r\nl3\r\ntail"},
      {"an Abort sends nothing more", Ending::abort, "first\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.log.clear();
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(ConnectTo("127.0.0.1", std::to_string(server.serverPort())));
    ASSERT_TRUE(PumpUntil([&] { return server.hasPendingConnections(); }));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    bool peerClosed = false;
    QObject::connect(peer.get(), &QTcpSocket::disconnected, [&] { peerClosed = true; });

    int calls = 0;
    // The first Send raises call 1. Calls 1 to 3 each stage one line and send its CR LF, call 4
    // runs the case's ending, and later calls do nothing, so calls must end at 4.
    socket.OnDataSent = [&](TAsyncSocket& sender, std::uint16_t) {
      ++calls;
      if (calls <= 3) {
        sender.PutDataInSendBuffer("l" + std::to_string(calls));
        sender.Send("\r\n");
        return;
      }
      if (calls > 4) return;
      if (c.ending == Ending::abort) {
        sender.Abort();
        return;
      }
      sender.PutDataInSendBuffer("tail");
      if (c.ending == Ending::stageAndClose) sender.Close();
    };
    socket.Send("first\r\n");

    QByteArray received;
    auto receive = [&] { received += peer->readAll(); };
    // Here "tail" stays staged after call 4. OnDataSent is cleared before the final Send so that
    // the Send does not run the handler again, and the peer then gets "tail" with its CR LF.
    if (c.ending == Ending::stageOnly) {
      ASSERT_TRUE(PumpUntil([&] {
        receive();
        return received.endsWith("l3\r\n");
      }));
      PumpFor(50);
      receive();
      EXPECT_EQ(received.toStdString(), "first\r\nl1\r\nl2\r\nl3\r\n");
      socket.OnDataSent = nullptr;
      socket.Send("\r\n");
      socket.Close();
    }
    ASSERT_TRUE(PumpUntil([&] {
      receive();
      return peerClosed;
    }, 10000)) << received.toStdString();
    receive();
    EXPECT_EQ(received.toStdString(), c.expected);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(socket.State(), wsClosed);
  }
}

TEST_F(AsyncSocketTest, SendingWhileClosedIsRefused) {
  int sent = 0;
  socket.OnDataSent = [&](TAsyncSocket&, std::uint16_t) { ++sent; };
  socket.PutDataInSendBuffer("lost");
  socket.Send("lost\r\n");
  EXPECT_EQ(socket.LastError(), 10057);
  PumpFor(20);
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(events.log.empty());
}

// ---- Closing ----

TEST_F(AsyncSocketTest, CloseSendsWhatIsQueuedThenReportsOnceInsideTheCall) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  ASSERT_TRUE(ConnectTo("127.0.0.1", std::to_string(server.serverPort())));
  ASSERT_TRUE(PumpUntil([&] { return server.hasPendingConnections(); }));
  QTcpSocket* peer = server.nextPendingConnection();
  bool peerClosed = false;
  QObject::connect(peer, &QTcpSocket::disconnected, [&] { peerClosed = true; });

  // 1 MiB is sent and "tail" is staged, then Close reports "closed 0" inside the call. The peer
  // must still receive all 1,048,580 bytes, ending in "tail". Further Close and Abort calls raise
  // nothing more.
  const std::string payload(1024 * 1024, 'y');
  socket.Send(payload);
  socket.PutDataInSendBuffer("tail");
  socket.Close();
  EXPECT_EQ(events.Transitions(), (std::vector<std::string>{"connected 0", "closed 0"}));
  EXPECT_EQ(socket.State(), wsClosed);
  socket.Close();
  socket.Abort();

  QByteArray received;
  ASSERT_TRUE(PumpUntil([&] {
    received += peer->readAll();
    return peerClosed;
  }, 30000));
  received += peer->readAll();
  EXPECT_EQ(received.size(), static_cast<qsizetype>(payload.size() + 4));
  EXPECT_TRUE(received.endsWith("tail"));
  EXPECT_EQ(events.Count("closed 0"), 1);
}

TEST_F(AsyncSocketTest, AbortReportsOnceInsideTheCall) {
  ScriptedSmtpServer server;
  server.Greet("220 hi").ExpectClose();
  ASSERT_TRUE(ConnectTo(server.Host(), server.Port()));
  // Abort reports inside the call. A second Abort or Close raises nothing, and the server sees the
  // connection end.
  socket.Abort();
  EXPECT_EQ(events.Transitions(), (std::vector<std::string>{"connected 0", "closed 0"}));
  socket.Abort();
  socket.Close();
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
  EXPECT_EQ(events.Count("closed 0"), 1);
}

TEST_F(AsyncSocketTest, ClosingAConnectionAttemptReportsItAndNothingLater) {
  ScriptedSmtpServer server;
  server.Greet("220 hi").ExpectClose();
  for (bool abort : {false, true}) {
    events.log.clear();
    socket.SetAddr(server.Host());
    socket.SetPort(server.Port());
    // Closing or aborting while the connection is still being made reports "closed 0" at once, and
    // no "connected" event may follow.
    socket.Connect();
    abort ? socket.Abort() : socket.Close();
    EXPECT_EQ(events.log, std::vector<std::string>{"closed 0"});
    PumpFor(100);
    EXPECT_EQ(events.log, std::vector<std::string>{"closed 0"});
  }
}

TEST_F(AsyncSocketTest, SocketIsReusableAfterAClose) {
  ScriptedSmtpServer server;
  // The server is scripted for two connections in turn, and the same socket object makes both.
  server.Greet("220 first").Expect("QUIT").Close().Greet("220 second").ExpectClose();
  ASSERT_TRUE(ConnectTo(server.Host(), server.Port()));
  socket.Send("QUIT\r\n");
  ASSERT_TRUE(events.WaitFor("closed 0"));
  events.log.clear();
  events.received.clear();
  ASSERT_TRUE(ConnectTo(server.Host(), server.Port()));
  ASSERT_TRUE(PumpUntil([&] { return events.received == "220 second\r\n"; })) << events.received;
  socket.Close();
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
}

// ---- Handler failures and destruction ----

TEST_F(AsyncSocketTest, ExceptionInAHandlerAbortsTheConnection) {
  enum class Thrower { Connected, DataAvailable, DataSent };
  for (Thrower thrower : {Thrower::Connected, Thrower::DataAvailable, Thrower::DataSent}) {
    TQtAsyncSocket client;
    SocketEvents log(client);
    ScriptedSmtpServer server;
    server.Greet("220 hi").ExpectClose();
    // Whichever handler throws, the socket must end the connection with "closed 10053" exactly
    // once. For OnDataSent, the connect handler sends a byte so that the throwing handler gets
    // called.
    const auto fail = [](TAsyncSocket&, std::uint16_t) { throw std::runtime_error("handler"); };
    if (thrower == Thrower::Connected) client.OnSessionConnected = fail;
    if (thrower == Thrower::DataAvailable) client.OnDataAvailable = fail;
    if (thrower == Thrower::DataSent) {
      client.OnDataSent = fail;
      client.OnSessionConnected = [](TAsyncSocket& sender, std::uint16_t) { sender.Send("x"); };
    }
    client.SetAddr(server.Host());
    client.SetPort(server.Port());
    client.Connect();
    EXPECT_TRUE(log.WaitFor("closed 10053")) << static_cast<int>(thrower);
    EXPECT_EQ(log.Count("closed 10053"), 1);
    EXPECT_EQ(client.State(), wsClosed);
    EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
  }
}

TEST_F(AsyncSocketTest, DestroyedSocketRaisesNothingMore) {
  ScriptedSmtpServer server;
  server.Greet("220 hi").StallForever();
  enum class Moment { LookupPending, Connecting, NotificationsPending, Connected };
  // The socket is destroyed at four stages, each with work still pending. Neither the logging
  // handlers nor a freshly set OnSessionClosed may be called afterwards.
  for (Moment moment : {Moment::LookupPending, Moment::Connecting,
                        Moment::NotificationsPending, Moment::Connected}) {
    std::vector<std::string> log;
    auto client = std::make_unique<TQtAsyncSocket>();
    SocketEvents clientEvents(*client);
    client->SetAddr(server.Host());
    client->SetPort(server.Port());
    if (moment == Moment::LookupPending) client->DnsLookup("localhost");
    if (moment != Moment::LookupPending) client->Connect();
    if (moment == Moment::NotificationsPending || moment == Moment::Connected) {
      ASSERT_TRUE(clientEvents.WaitFor("connected 0"));
      client->Send("HELO x\r\n");  // an OnDataSent notification is now posted
    }
    if (moment == Moment::Connected) PumpFor(50);
    const std::size_t before = clientEvents.log.size();
    client->OnSessionClosed = [&](TAsyncSocket&, std::uint16_t) { log.push_back("closed"); };
    client.reset();
    PumpFor(100);
    EXPECT_EQ(clientEvents.log.size(), before) << static_cast<int>(moment);
    EXPECT_TRUE(log.empty());
  }
}

TEST(LocalHostNameTest, IsTheMachinesName) {
  // Only checks that the name is not empty.
  EXPECT_FALSE(LocalHostName().empty());
}

}  // namespace

// ---- TLS ----

// StartTls is refused without a connection, on a plain one, and the verification cannot be
// skipped: bytes that arrived unencrypted before the handshake end the connection.
TEST_F(AsyncSocketTest, StartTlsNeedsATlsCapableConnection) {
  // Without a connection, StartTls throws. On a connection not marked TLS-capable it also throws,
  // and the connection stays up.
  EXPECT_THROW(socket.StartTls(), ESocketException);  // not connected

  ScriptedSmtpServer server;
  server.StallForever();
  ASSERT_TRUE(ConnectTo(server.Host(), server.Port()));
  EXPECT_THROW(socket.StartTls(), ESocketException);  // a plain connection
  EXPECT_EQ(socket.State(), wsConnected);
}

TEST_F(AsyncSocketTest, UnencryptedBytesBeforeTheHandshakeEndTheConnection) {
  ScriptedSmtpServer server;
  server.Greet("220 sent in clear").StallForever();
  std::vector<std::string> tls;
  socket.OnTlsDone = [&](TAsyncSocket& sender, std::uint16_t code) {
    tls.push_back(std::to_string(code) + " " + sender.TlsFailure());
  };
  // The greeting is left unread, so unencrypted bytes are waiting when the handshake starts.
  events.readSize = 0;  // the greeting stays unread
  socket.SetTlsCapable(true);
  ASSERT_TRUE(ConnectTo(server.Host(), server.Port()));
  ASSERT_TRUE(events.WaitFor("data"));

  // The failure is reported later, through OnTlsDone with 10053 and a reason, followed by "closed
  // 10053".
  socket.StartTls();
  EXPECT_TRUE(tls.empty()) << "reported inside the call";
  ASSERT_TRUE(events.WaitFor("closed 10053"));
  EXPECT_EQ(tls, std::vector<std::string>{
                     "10053 the server sent unencrypted data before the TLS handshake"});
  EXPECT_EQ(events.Transitions(), (std::vector<std::string>{"connected 0", "closed 10053"}));
  EXPECT_EQ(socket.State(), wsClosed);
}

namespace {

// A TLS server on loopback with the test authority's certificate for localhost, whose
// connections read nothing until the test reads them.
class SlowTlsServer {
 public:
  // Start returns false if the shared certificates are missing, the chain is empty, the key file
  // cannot be opened or listening fails. The key is read as an EC key, and client certificates are
  // not checked.
  bool Start() {
    const TestCertificates& certificates = TestCertificates::Shared();
    if (!certificates.ok()) return false;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const auto chain = QSslCertificate::fromPath(QString::fromStdString(certificates.CertFile(TestCertificates::kLocalhost)));
    QFile keyFile(QString::fromStdString(certificates.KeyFile(TestCertificates::kLocalhost)));
    if (chain.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) return false;
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(QSslKey(&keyFile, QSsl::Ec));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_.setSslConfiguration(configuration);
    return server_.listen(QHostAddress::LocalHost, 0);
  }
  std::string Port() const { return std::to_string(server_.serverPort()); }
  // The encrypted connection, once the handshake is over.
  QSslSocket* Accepted() {
    // The first pending connection is taken once and kept. Its read buffer is capped at 4096
    // bytes, so it takes little from the kernel until the test reads.
    if (!peer_ && server_.hasPendingConnections()) {
      peer_.reset(qobject_cast<QSslSocket*>(server_.nextPendingConnection()));
      if (peer_) peer_->setReadBufferSize(4096);
    }
    return peer_.get();
  }

 private:
  QSslServer server_;
  std::unique_ptr<QSslSocket> peer_;
};

}  // namespace

// Over TLS, the encrypted bytes waiting for the kernel hold the producer back as unencrypted
// ones do: however slow the peer, the socket keeps about the watermark in memory, and every
// byte arrives once the peer reads.
TEST_F(AsyncSocketTest, TlsConnectionHoldsNoMoreThanAPlainOne) {
  SlowTlsServer server;
  ASSERT_TRUE(server.Start()) << TestCertificates::Shared().Failure();
  std::vector<std::uint16_t> tls;
  socket.OnTlsDone = [&](TAsyncSocket&, std::uint16_t code) { tls.push_back(code); };
  // The peer name and the test authority's file let the socket verify the server's certificate;
  // the handshake must report code 0.
  socket.SetTlsCapable(true);
  socket.SetTlsPeerName(TestCertificates::kLocalhost);
  socket.SetCaFile(TestCertificates::Shared().CaFile());
  ASSERT_TRUE(ConnectTo("127.0.0.1", server.Port()));
  socket.StartTls();
  ASSERT_TRUE(PumpUntil([&] { return !tls.empty() && server.Accepted() != nullptr; }, 10000));
  ASSERT_EQ(tls, std::vector<std::uint16_t>{0}) << socket.TlsFailure();
  QSslSocket* peer = server.Accepted();

  const std::uint64_t before = socket.BytesWritten();
  EndlessProducer producer(socket);
  producer.Start(socket);
  producer.PumpUntilStalled();
  ASSERT_LT(producer.produced, EndlessProducer::kCap) << "the producer was never held back";
  // The encrypted form is longer than the text: what was written covers all but what is held.
  const std::uint64_t written = socket.BytesWritten() - before;
  // The encrypted byte count can exceed what was produced, and the min keeps the unsigned
  // subtraction from wrapping. For example, 10 MiB written against 9 MiB produced gives 0 instead
  // of a huge value.
  EXPECT_LT(producer.produced - std::min(written, producer.produced), kHeldBound)
      << producer.produced << " produced, " << written << " written";

  std::uint64_t received = 0;
  ASSERT_TRUE(PumpUntil([&] {
    received += static_cast<std::uint64_t>(peer->readAll().size());
    return received == producer.produced;
  }, 30000)) << received << " of " << producer.produced;
  // BytesWritten counts encrypted bytes, so once everything has been delivered it must exceed the
  // text produced.
  EXPECT_GT(socket.BytesWritten() - before, producer.produced);  // records and their tags
}
