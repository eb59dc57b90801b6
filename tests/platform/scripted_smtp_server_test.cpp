// Self-test of the scripted SMTP server, driven by a plain QTcpSocket.
#include "tests/support/scripted_smtp_server.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpSocket>
#include <string>

#include "tests/support/event_loop.h"

namespace {

// A minimal test client over a QTcpSocket. It connects to the server's host and port at
// construction, then records every byte received, how many reads that took, whether the peer
// disconnected, and the last socket error.
class RawClient {
 public:
  explicit RawClient(const ScriptedSmtpServer& server) {
    QObject::connect(&socket_, &QTcpSocket::readyRead, [this] {
      ++reads;
      // Each readyRead counts once, so reads shows how many separate chunks the server's writes
      // arrived in.
      received += socket_.readAll().toStdString();
    });
    QObject::connect(&socket_, &QTcpSocket::disconnected, [this] { closed = true; });
    QObject::connect(&socket_, &QTcpSocket::errorOccurred,
                     [this](QAbstractSocket::SocketError e) { error = e; });
    socket_.connectToHost(QString::fromStdString(server.Host()), server.PortNumber());
  }
  void Send(const std::string& bytes) { socket_.write(bytes.data(), bytes.size()); }
  void Close() { socket_.disconnectFromHost(); }
  // Compares the whole received text, not a suffix, so callers pass everything expected since
  // connecting.
  bool WaitFor(const std::string& text) {
    return PumpUntil([&] { return received == text; });
  }
  bool WaitClosed() { return PumpUntil([&] { return closed; }); }

  std::string received;
  int reads = 0;
  bool closed = false;
  // Stays UnknownSocketError until errorOccurred reports something.
  QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;

 private:
  QTcpSocket socket_;
};

TEST(ScriptedSmtpServerTest, PlaysADialogueAndRecordsTheLines) {
  ScriptedSmtpServer server;
  ASSERT_TRUE(server.Listening());
  // A multi-line greeting given with bare LFs goes out as separate lines, each ended by CR LF, as
  // the next wait shows.
  server.Greet("220-first\n220 second").Expect("HELO x").Reply("250 ok")
      .ExpectPrefix("MAIL FROM:").Reply("250 sender ok")
      .Expect([](const std::string& line) { return line.size() == 4; }, "four characters")
      .Reply("221 bye").Close();
  RawClient client(server);
  ASSERT_TRUE(client.WaitFor("220-first\r\n220 second\r\n"));
  client.Send("HELO x\r\nMAIL FROM:<a@b>\r\n");  // two lines in one write
  ASSERT_TRUE(client.WaitFor("220-first\r\n220 second\r\n250 ok\r\n250 sender ok\r\n"));
  // QUIT is split across two writes with a pause between them. The server must join the partial
  // input into one line before matching the four-character rule.
  client.Send("QU");
  PumpFor(20);
  client.Send("IT\r\n");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
  EXPECT_EQ(client.received, "220-first\r\n220 second\r\n250 ok\r\n250 sender ok\r\n221 bye\r\n");
  // Recorded lines have their CR LF removed.
  EXPECT_EQ(server.ReceivedLines(),
            (std::vector<std::string>{"HELO x", "MAIL FROM:<a@b>", "QUIT"}));
}

TEST(ScriptedSmtpServerTest, ReportsWhatWentWrong) {
  const struct {
    const char* what;
    std::string send;
    bool closeAfter;
    const char* failure;
  } cases[] = {
      {"unexpected line", "EHLO x\r\n", false, "expected \"HELO x\", got \"EHLO x\""},
      {"bare line feed", "HELO x\n", false, "not ended by CR LF"},
      {"early close", "", true, "closed the connection early"},
  };
  for (const auto& c : cases) {
    ScriptedSmtpServer server;
    server.Greet("220 hi").Expect("HELO x").Reply("250 ok").Close();
    RawClient client(server);
    ASSERT_TRUE(client.WaitFor("220 hi\r\n"));
    client.Send(c.send);
    // Only the early-close case hangs up. The others send a bad line and leave the connection
    // open.
    if (c.closeAfter) client.Close();
    // A failing script must report itself unfinished within 2000 ms.
    EXPECT_FALSE(server.WaitUntilFinished(2000)) << c.what;
    EXPECT_NE(server.Failure().find(c.failure), std::string::npos) << server.Failure();
    EXPECT_TRUE(client.WaitClosed()) << c.what;  // the server let go of the client
  }
}

TEST(ScriptedSmtpServerTest, ReceivesMessageDataRawUpToTheDot) {
  ScriptedSmtpServer server;
  server.Greet("354 go").ReceiveData().Reply("250 queued").ExpectClose();
  RawClient client(server);
  ASSERT_TRUE(client.WaitFor("354 go\r\n"));
  // The dot-stuffed line is kept as sent, with both dots. The data arrives in two writes so the
  // server has to join them.
  client.Send("Subject: x\r\n\r\n..leading dot\r\n");
  PumpFor(20);
  client.Send("last\r\n.\r\n");
  ASSERT_TRUE(client.WaitFor("354 go\r\n250 queued\r\n"));
  client.Close();
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
  ASSERT_EQ(server.Messages().size(), 1u);
  EXPECT_EQ(server.Messages()[0],
            (std::vector<std::string>{"Subject: x", "", "..leading dot", "last"}));
}

TEST(ScriptedSmtpServerTest, SplitsARepliesAcrossWrites) {
  ScriptedSmtpServer server;
  // The two cut points give three writes, so the client counts three reads before the full line is
  // in.
  server.ReplySplit("220 split greeting", {3, 10}, 50).ExpectClose();
  RawClient client(server);
  ASSERT_TRUE(client.WaitFor("220 split greeting\r\n"));
  EXPECT_EQ(client.reads, 3);
  client.Close();
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
}

TEST(ScriptedSmtpServerTest, StallsThenGoesOn) {
  ScriptedSmtpServer server;
  server.Stall(100).Greet("220 late").ExpectClose();
  RawClient client(server);
  // At 50 ms into the 100 ms stall, nothing has been sent yet.
  PumpFor(50);
  EXPECT_EQ(client.received, "");
  ASSERT_TRUE(client.WaitFor("220 late\r\n"));
  client.Close();
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
}

TEST(ScriptedSmtpServerTest, AbortResetsTheConnection) {
  ScriptedSmtpServer server;
  server.Greet("220 hi").Expect("QUIT").Abort();
  RawClient client(server);
  ASSERT_TRUE(client.WaitFor("220 hi\r\n"));
  client.Send("QUIT\r\n");
  ASSERT_TRUE(client.WaitClosed());
  // After Abort the client both sees the socket close and records RemoteHostClosedError.
  EXPECT_EQ(client.error, QAbstractSocket::RemoteHostClosedError);
  // Finished is checked at once, with no wait, since the script has ended by the time the client
  // sees the close.
  EXPECT_TRUE(server.Finished()) << server.Report();
}

TEST(ScriptedSmtpServerTest, PlaysSeveralConnectionsInTurn) {
  ScriptedSmtpServer server;
  // One script covers two connections in sequence. The second client connects only after the first
  // is closed.
  server.Greet("220 one").Expect("QUIT").Close().Greet("220 two").ExpectClose();
  RawClient first(server);
  ASSERT_TRUE(first.WaitFor("220 one\r\n"));
  first.Send("QUIT\r\n");
  ASSERT_TRUE(first.WaitClosed());
  RawClient second(server);
  ASSERT_TRUE(second.WaitFor("220 two\r\n"));
  second.Close();
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
  EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST(ScriptedSmtpServerTest, ListensOnIPv6LoopbackOnRequest) {
  ScriptedSmtpServer server(ScriptedSmtpServer::Family::IPv6);
  // Skips rather than fails where the IPv6 loopback cannot be bound, and shows the reason from
  // Failure.
  if (!server.Listening()) GTEST_SKIP() << server.Failure();
  EXPECT_EQ(server.Host(), "::1");
  server.Greet("220 six").ExpectClose();
  RawClient client(server);
  ASSERT_TRUE(client.WaitFor("220 six\r\n"));
  client.Close();
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
}

}  // namespace
