// A "-y" run through an account that queues, whose connection drops for good: the built program
// against the scripted server (which drops at an exact point and then turns the reconnection
// away with 421), its queue flushed to aiosmtpd. What the server accepted is never queued; the
// message in flight and the ones after it are, each as a direct send would have delivered it.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/program_run.h"
#include "tests/integration/smtp_peer.h"
#include "tests/support/scripted_smtp_server.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// A body with a line that starts with a dot (stuffed on the wire, not in the queue) and an
// 8-bit line (8bit where the server offers 8BITMIME, as both servers here do).
constexpr const char* kBody = "first line\n.a line that starts with a dot\ncaf\xC3\xA9\n\nlast line\n";

std::string Address(int n) { return "user" + std::to_string(n) + "@example.test"; }

// Greeted with EHLO (a session through an account), offering what aiosmtpd offers, and
// PIPELINING when asked (each next envelope then goes out behind the "." before it).
ScriptedSmtpServer& Greeted(ScriptedSmtpServer& server, bool pipelining = false) {
  return server.Greet("220 test ready")
      .ExpectPrefix("EHLO ")
      .Reply(std::string("250-test\n") + (pipelining ? "250-PIPELINING\n" : "") + "250-8BITMIME\n250 SIZE 33554432");
}

// The envelope of a message to rcpt, answered with rcptReply.
ScriptedSmtpServer& Envelope(ScriptedSmtpServer& server, const std::string& rcpt, const std::string& rcptReply) {
  return server.ExpectPrefix("MAIL FROM:<jane@example.test>").Reply("250 ok").Expect("RCPT TO:<" + rcpt + ">").Reply(rcptReply);
}

ScriptedSmtpServer& Accepts(ScriptedSmtpServer& server, const std::string& rcpt) {
  return Envelope(server, rcpt, "250 ok").Expect("DATA").Reply("354 go").ReceiveData().Reply("250 queued");
}

// The message's bytes without its Date and Message-ID lines, which each send makes anew.
std::string WithoutDateAndId(const std::string& bytes) {
  const ReceivedMessage message = SplitMessage(bytes);
  std::string kept;
  for (const std::string& line : message.header)
    if (!line.starts_with("Date: ") && !line.starts_with("Message-ID: ")) kept += line + "\r\n";
  kept += "\r\n";
  for (const std::string& line : message.body) kept += line + "\r\n";
  return kept;
}

// The messages a peer received, by their one recipient.
std::map<std::string, SmtpPeer::Message> ByRecipient(const std::vector<SmtpPeer::Message>& messages) {
  std::map<std::string, SmtpPeer::Message> byRecipient;
  for (const SmtpPeer::Message& message : messages) {
    EXPECT_EQ(message.rcptTos.size(), 1u);
    if (!message.rcptTos.empty()) byRecipient[message.rcptTos.front()] = message;
  }
  return byRecipient;
}

class BatchQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    peer = std::make_unique<SmtpPeer>();
    ASSERT_TRUE(peer->Start()) << peer->Failure();
    ASSERT_TRUE(WriteFileBytes(Path("body"), kBody));
    body = "-f" + Path("body");
  }

  QString Path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
  fs::path Queue() const { return Path("queue").toStdString(); }

  // The account [relay] reaching port, its queue key as given ("" for none).
  void WriteConfig(const std::string& port, const std::string& queueKey) {
    std::string config = "[relay]\nhost = 127.0.0.1\nport = " + port + "\n";
    if (!queueKey.empty()) config += "queue = " + queueKey + "\n";
    ASSERT_TRUE(WriteFileBytes(Path("config"), config));
  }

  ProgramOptions Options(const std::vector<std::pair<QString, QString>>& extra = {}) const {
    ProgramOptions options;
    options.environment.insert("QUILLPOST_CONFIG", Path("config"));
    options.environment.insert("HOME", dir.path());
    options.environment.insert("QUILLPOST_QUEUE", QString::fromStdString(Queue().string()));
    options.environment.insert("QUILLPOST_QUEUE_RETRY", "0");  // every flush tries every message
    for (const auto& [name, value] : extra) options.environment.insert(name, value);
    options.nullInput = true;
    return options;
  }

  // "-y" with the addresses of lines, the body, through [relay].
  ProgramRun SendEach(const std::string& lines, const std::vector<std::pair<QString, QString>>& extra = {},
                      const QString& server = "@relay") {
    EXPECT_TRUE(WriteFileBytes(Path("list"), lines));
    return RunProgram(QStringList{"jane@example.test", server, "Rapport", body, "-y" + Path("list"),
                                  "NoTest"},
                      Options(extra));
  }

  ProgramRun Flush() { return RunProgram(QStringList{"--flush-queue"}, Options()); }

  std::size_t QueuedCount() const {
    if (!fs::exists(Queue())) return 0;
    return static_cast<std::size_t>(std::count_if(fs::directory_iterator(Queue()), fs::directory_iterator(),
                                                  [](const fs::directory_entry& entry) {
                                                    return entry.path().extension() == ".env";
                                                  }));
  }

  QTemporaryDir dir;
  std::unique_ptr<SmtpPeer> peer;
  QString body;  // the body parameter: the file's by default
};

// Four addresses; the server accepts the first message, drops the connection before its 250 to
// the second one's ".", then turns the reconnection away: the first is delivered once, the
// second (in flight) and the two after it are queued, and the run ends with 0. A flush then
// delivers each to its own address as a direct send delivers it: with a body file (streamed,
// read from its start for each message), with a body given as text, and on a pipelining server
// (the third message's envelope already behind the second's ".").
TEST_F(BatchQueueTest, MessagesALostConnectionLeavesAreQueuedThenFlushedAsSentDirectly) {
  const std::string fourAddresses = Address(1) + "\n" + Address(2) + "\n" + Address(3) + "\n" + Address(4) + "\n";
  const struct {
    QString body;
    bool pipelining;
  } cases[] = {{"-f" + Path("body"), false}, {QString::fromUtf8(kBody), false}, {"-f" + Path("body"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.toStdString() + (c.pipelining ? ", pipelining" : ""));
    body = c.body;
    peer = std::make_unique<SmtpPeer>();
    ASSERT_TRUE(peer->Start()) << peer->Failure();
    ScriptedSmtpServer server;
    Accepts(Greeted(server, c.pipelining), Address(1));
    Envelope(server, Address(2), "250 ok").Expect("DATA").Reply("354 go").ReceiveData().Abort();
    server.Greet("421 too busy").Close();
    WriteConfig(server.Port(), "on");
    const ProgramRun run = SendEach(fourAddresses);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(server.Finished()) << server.Report();
    EXPECT_EQ(server.Messages().size(), 2u);
    EXPECT_EQ(run.err, "3 messages mis en file d'attente pour un envoi ult\xC3\xA9rieur : 421 too busy\n");
    ASSERT_EQ(QueuedCount(), 3u);

    WriteConfig(peer->Port(), "on");
    const ProgramRun flush = Flush();
    ASSERT_EQ(flush.exitCode, 0) << flush.err;
    EXPECT_EQ(QueuedCount(), 0u);
    ASSERT_TRUE(peer->WaitForMessages(3));
    const std::map<std::string, SmtpPeer::Message> flushed = ByRecipient(peer->Messages());

    // The same run against a server that does not drop.
    const ProgramRun direct = SendEach(fourAddresses);
    ASSERT_EQ(direct.exitCode, 0) << direct.err;
    ASSERT_TRUE(peer->WaitForMessages(7));
    const std::vector<SmtpPeer::Message> all = peer->Messages();
    const std::map<std::string, SmtpPeer::Message> sent = ByRecipient({all.begin() + 3, all.end()});

    ASSERT_EQ(flushed.size(), 3u);
    EXPECT_EQ(flushed.count(Address(1)), 0u) << "a message the server accepted is never queued";
    for (int n = 2; n <= 4; ++n) {
      SCOPED_TRACE(Address(n));
      const auto queued = flushed.find(Address(n));
      ASSERT_NE(queued, flushed.end());
      const std::string& bytes = queued->second.bytes;
      EXPECT_EQ(queued->second.mailFrom, "jane@example.test");
      EXPECT_NE(bytes.find("\r\nTo: " + Address(n) + "\r\n"), std::string::npos) << bytes;
      EXPECT_NE(bytes.find("\r\nMessage-ID: <"), std::string::npos);
      EXPECT_NE(bytes.find("\r\n\r\nfirst line\r\n.a line that starts with a dot\r\ncaf"), std::string::npos) << bytes;
      EXPECT_TRUE(bytes.ends_with("\r\n\r\nlast line\r\n")) << bytes;
      EXPECT_EQ(WithoutDateAndId(bytes), WithoutDateAndId(sent.at(Address(n)).bytes));
    }
  }
}

// What does not queue: an account without a queue (off, or unset in a user's file), or a line
// that names its own user (the flush would log in as the account says), gets the old report
// and 75; a permanent refusal of one address and an address that cannot go fail on their
// own (1) while the messages the drop leaves are queued; a queue that cannot be written leaves
// the old report with both reasons, and 75.
TEST_F(BatchQueueTest, OnlyTemporaryFailuresOfAnAccountThatQueuesAreQueued) {
  const std::string fourAddresses = Address(1) + "\n" + Address(2) + "\n" + Address(3) + "\n" + Address(4) + "\n";
  const std::string dropReport =
      "Echec lors de l'envoi des messages N\xC2\xB0 2 \xC3\xA0 4 : 3 messages non envoy\xC3\xA9s\n421 too busy\n";
  struct Case {
    const char* name;
    const char* queueKey;
    QString server;
    QString queueFolder;  // empty: the fixture's
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {"queue = off", "off", "@relay", {}, 75, dropReport},
      {"no queue key in a user's file", "", "@relay", {}, 75, dropReport},
      {"a line that names its own user", "on", "@relay/bob", {}, 75, dropReport},
      {"a queue that cannot be written", "on", "@relay", "/dev/null/queue", 75, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server;
    Accepts(Greeted(server), Address(1)).ExpectPrefix("MAIL FROM:<jane@example.test>").Abort();
    server.Greet("421 too busy").Close();
    WriteConfig(server.Port(), c.queueKey);
    std::vector<std::pair<QString, QString>> extra;
    if (!c.queueFolder.isEmpty()) extra.emplace_back("QUILLPOST_QUEUE", c.queueFolder);
    const ProgramRun run = SendEach(fourAddresses, extra, c.server);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_TRUE(server.Finished()) << server.Report();
    if (!c.err.empty()) EXPECT_EQ(run.err, c.err);
    else
      EXPECT_TRUE(run.err.starts_with("Echec lors de l'envoi des messages N\xC2\xB0 2 \xC3\xA0 4 : 3 messages non "
                                      "envoy\xC3\xA9s\n421 too busy ; mise en file d'attente impossible : "))
          << run.err;
    EXPECT_EQ(QueuedCount(), 0u);
  }

  // user2 refused for good (550), the drop at user3's MAIL FROM; line 4 holds what no envelope takes.
  ScriptedSmtpServer server;
  Accepts(Greeted(server), Address(1));
  Envelope(server, Address(2), "550 no such user").Expect("RSET").Reply("250 ok");
  server.ExpectPrefix("MAIL FROM:<jane@example.test>").Abort();
  server.Greet("421 too busy").Close();
  WriteConfig(server.Port(), "on");
  const ProgramRun run =
      SendEach(Address(1) + "\n" + Address(2) + "\n" + Address(3) + "\n" + Address(4) + " NOTIFY=SUCCESS\n" + Address(5) + "\n");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_TRUE(server.Finished()) << server.Report();
  EXPECT_TRUE(run.err.starts_with("Echec lors de l'envoi du message N\xC2\xB0 2\n550 no such user\n"
                                  "Echec lors de l'envoi du message N\xC2\xB0 4\n"))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("\n2 messages mis en file d'attente pour un envoi ult\xC3\xA9rieur : 421 too busy\n"))
      << run.err;
  EXPECT_EQ(QueuedCount(), 2u);

  WriteConfig(peer->Port(), "on");
  ASSERT_EQ(Flush().exitCode, 0);
  ASSERT_TRUE(peer->WaitForMessages(2));
  const std::map<std::string, SmtpPeer::Message> flushed = ByRecipient(peer->Messages());
  EXPECT_EQ(flushed.size(), 2u);
  EXPECT_EQ(flushed.count(Address(3)), 1u);
  EXPECT_EQ(flushed.count(Address(5)), 1u);
}

}  // namespace
