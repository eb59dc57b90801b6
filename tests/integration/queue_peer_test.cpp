// The queue of the sendmail face, with the built program against aiosmtpd: a server down, then
// up (the message queued with status 0, then delivered once, byte for byte); a refusal for good
// and a message past its lifetime, given up into failed/; the flush killed (SIGKILL) at each
// stage; two flushes at once; a queue that cannot be written (a file size limit, ulimit -f,
// stands in for a full disk: a tmpfs cannot be mounted without privileges).
//
// "Down" is the port of a peer that was started and stopped: connections are refused there.
// "Up" is the configuration file rewritten to name the port of a running peer, as a relay
// that comes back would be found again.
#include <signal.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/program_run.h"
#include "tests/integration/smtp_peer.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace {

struct ShellRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string FileText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A message of several lines: a dot line, an 8-bit line, no Date or Message-ID of its own.
std::string Message(const std::string& subject) {
  return "From: Robot <robot@example.test>\nTo: to@example.test\nSubject: " + subject +
         "\n\nfirst line\n.a line that starts with a dot\ncaf\xC3\xA9\n\nlast line\n";
}

class QueuePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    SmtpPeer::Options options;
    options.refusedRecipients = {"refused@example.test"};
    peer = std::make_unique<SmtpPeer>(options);
    ASSERT_TRUE(peer->Start()) << peer->Failure();
    SmtpPeer gone;
    ASSERT_TRUE(gone.Start()) << gone.Failure();
    downPort = gone.Port();
    gone.Stop();
    bin = Path("bin");
    fs::create_directory(bin);
    fs::create_symlink(QP_PROGRAM_PATH, bin / "sendmail");
    fs::create_symlink(QP_PROGRAM_PATH, bin / "mailq");
    fs::create_symlink(QP_PROGRAM_PATH, bin / "quillpost");
    ServerDown();
  }

  fs::path Path(const char* name) const { return fs::path(dir.path().toStdString()) / name; }
  fs::path Queue() const { return Path("queue"); }

  void WriteConfig(const std::string& port) {
    const std::string config = "default = relay\n[relay]\nhost = 127.0.0.1\nport = " + port +
                               "\nfrom = robot@example.test\nqueue = on\n";
    ASSERT_TRUE(WriteFileBytes(QString::fromStdString(Path("config").string()), config));
  }
  void ServerDown() { WriteConfig(downPort); }
  void ServerUp() { WriteConfig(peer->Port()); }

  QProcessEnvironment Environment(const std::vector<std::pair<QString, QString>>& extra = {}) const {
    QProcessEnvironment environment = HeadlessEnvironment();
    environment.insert("PATH", QString::fromStdString(bin.string()) + ":/usr/bin:/bin");
    environment.insert("HOME", QString::fromStdString(Path("home").string()));
    environment.insert("QUILLPOST_CONFIG", QString::fromStdString(Path("config").string()));
    environment.insert("QUILLPOST_QUEUE", QString::fromStdString(Queue().string()));
    environment.insert("QUILLPOST_QUEUE_RETRY", "0");  // every flush tries every message
    for (const auto& [name, value] : extra) environment.insert(name, value);
    return environment;
  }

  // script run by sh, standard input from /dev/null.
  ShellRun Shell(const std::string& script, const std::vector<std::pair<QString, QString>>& extra = {}) const {
    QProcess process;
    process.setProcessEnvironment(Environment(extra));
    process.setStandardInputFile(QProcess::nullDevice());
    process.start("/bin/sh", {"-c", QString::fromStdString(script)});
    ShellRun run;
    if (!process.waitForFinished(60000)) {
      process.kill();
      process.waitForFinished();
      return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    return run;
  }

  // "sendmail -i ARGS < file holding message".
  ShellRun Send(const std::string& message, const std::string& arguments = "to@example.test",
           const std::string& before = "") const {
    const fs::path file = Path("message");
    EXPECT_TRUE(WriteFileBytes(QString::fromStdString(file.string()), message));
    return Shell(before + "exec sendmail -i " + arguments + " < '" + file.string() + "'");
  }
  ShellRun Flush(const std::vector<std::pair<QString, QString>>& extra = {}) const {
    return Shell("exec quillpost --flush-queue", extra);
  }

  // Queues a message while the server is down: status 0, nothing on standard error.
  void QueueWhileDown(const std::string& subject, const std::string& recipient = "to@example.test") {
    ServerDown();
    const ShellRun run = Send(Message(subject), recipient);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }

  std::vector<fs::path> QueuedFiles(const fs::path& folder, const std::string& suffix) const {
    std::vector<fs::path> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().ends_with(suffix)) files.push_back(entry.path());
    return files;
  }

  // A flush started in the background that stops at stage (QUILLPOST_TEST_PAUSE_AT) and is
  // left there: it holds the message it was sending.
  std::unique_ptr<QProcess> FlushPausedAt(const char* stage) const {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(Environment({{"QUILLPOST_TEST_PAUSE_AT", stage}}));
    process->setReadChannel(QProcess::StandardError);
    process->start(QStringLiteral(QP_PROGRAM_PATH), {"--flush-queue"});
    std::string err;
    const std::string marker = std::string("pause ") + stage + "\n";
    while (err.find(marker) == std::string::npos && process->state() != QProcess::NotRunning &&
           process->waitForReadyRead(20000))
      err += process->readAllStandardError().toStdString();
    EXPECT_NE(err.find(marker), std::string::npos) << "the flush did not stop at " << stage << ": " << err;
    return process;
  }

  static void Kill(QProcess& process) {
    ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
    process.waitForFinished();
  }

  std::string Listing() const { return Shell("exec mailq").out; }

  QTemporaryDir dir;
  std::unique_ptr<SmtpPeer> peer;
  std::string downPort;
  fs::path bin;
};

TEST_F(QueuePeerTest, AServerDownThenUpGetsTheMessageOnceByteForByte) {
  QueueWhileDown("night job");
  const std::vector<fs::path> queued = QueuedFiles(Queue(), ".msg");
  ASSERT_EQ(queued.size(), 1u);
  const std::string bytes = FileText(queued[0]);
  EXPECT_NE(bytes.find("Message-ID: <"), std::string::npos) << bytes;  // completed before it was queued
  EXPECT_NE(bytes.find("\r\n.a line that starts with a dot\r\ncaf\xC3\xA9\r\n"), std::string::npos) << bytes;
  std::string listing = Listing();
  EXPECT_NE(listing.find("robot@example.test -> to@example.test  (1 essai : 500 Connection refused"),
            std::string::npos) << listing;

  // Still down: the flush leaves the message in place, one attempt more.
  ShellRun flush = Shell("exec quillpost --flush-queue");
  EXPECT_EQ(flush.exitCode, 0) << flush.err;
  EXPECT_EQ(FileText(queued[0]), bytes);
  EXPECT_NE(Listing().find("(2 essais : "), std::string::npos);

  ServerUp();
  flush = Shell("exec sendmail -q");
  ASSERT_EQ(flush.exitCode, 0) << flush.err;
  EXPECT_EQ(flush.err, "");
  ASSERT_TRUE(peer->WaitForMessages(1));
  const SmtpPeer::Message received = peer->Messages()[0];
  EXPECT_EQ(received.bytes, bytes);
  EXPECT_EQ(received.mailFrom, "robot@example.test");
  EXPECT_EQ(received.rcptTos, std::vector<std::string>{"to@example.test"});
  EXPECT_EQ(Shell("exec sendmail -bp").out, "file d'attente vide\n");
  EXPECT_TRUE(QueuedFiles(Queue(), ".msg").empty());
  EXPECT_EQ(Shell("exec quillpost --flush-queue").exitCode, 0);
  EXPECT_FALSE(peer->WaitForMessages(2, 500));
}

// A server that is up and refuses for good is reported at once, as without a queue.
TEST_F(QueuePeerTest, ARefusalForGoodIsNeverQueued) {
  ServerUp();
  const ShellRun run = Send(Message("refused"), "refused@example.test");
  EXPECT_EQ(run.exitCode, 69);
  EXPECT_NE(run.err.find("550"), std::string::npos) << run.err;
  EXPECT_TRUE(QueuedFiles(Queue(), ".env").empty());
}

TEST_F(QueuePeerTest, MessagesGivenUpGoToFailedWithTheirReason) {
  struct Case {
    const char* name;
    const char* recipient;
    bool up;
    std::vector<std::pair<QString, QString>> settings;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"refused by the server", "refused@example.test", true, {}, "550"},
      {"past its lifetime", "to@example.test", false, {{"QUILLPOST_QUEUE_LIFETIME", "0"}},
       "délai dépassé : 500 Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Queue());
    QueueWhileDown(c.name, c.recipient);
    const std::string bytes = FileText(QueuedFiles(Queue(), ".msg").at(0));
    c.up ? ServerUp() : ServerDown();
    const ShellRun flush = Flush(c.settings);
    EXPECT_EQ(flush.exitCode, 69);
    EXPECT_NE(flush.err.find("abandonné"), std::string::npos) << flush.err;
    EXPECT_NE(flush.err.find(c.reason), std::string::npos) << flush.err;
    EXPECT_TRUE(QueuedFiles(Queue(), ".env").empty());
    const std::vector<fs::path> failed = QueuedFiles(Queue() / "failed", ".msg");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(FileText(failed[0]), bytes);
    fs::path envelope = failed[0];
    EXPECT_NE(FileText(envelope.replace_extension(".env")).find("reason "), std::string::npos);
    EXPECT_NE(Listing().find("1 message(s) abandonné(s) dans " + (Queue() / "failed").string()), std::string::npos);
  }
  EXPECT_TRUE(peer->Messages().empty());
}

// SIGKILL at each stage of a flush loses nothing; only a kill after the server's 250 and
// before the removal delivers the message twice.
TEST_F(QueuePeerTest, AFlushKilledAtAnyStageLosesNothing) {
  struct Case {
    const char* stage;
    std::size_t deliveredBeforeTheNextFlush;
  };
  const Case cases[] = {{"connect", 0}, {"data", 0}, {"sent", 1}};
  std::size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    QueueWhileDown(c.stage);
    ServerUp();
    std::unique_ptr<QProcess> flush = FlushPausedAt(c.stage);
    Kill(*flush);
    EXPECT_FALSE(peer->WaitForMessages(delivered + c.deliveredBeforeTheNextFlush + 1, 300));
    EXPECT_EQ(peer->Messages().size(), delivered + c.deliveredBeforeTheNextFlush);
    EXPECT_NE(Listing().find("-> to@example.test"), std::string::npos);
    ASSERT_EQ(QueuedFiles(Queue(), ".env").size(), 1u);

    const ShellRun again = Shell("exec quillpost --flush-queue");
    EXPECT_EQ(again.exitCode, 0) << again.err;
    delivered += c.deliveredBeforeTheNextFlush + 1;
    ASSERT_TRUE(peer->WaitForMessages(delivered));
    EXPECT_NE(peer->Messages().back().bytes.find(std::string("Subject: ") + c.stage + "\r\n"), std::string::npos);
    EXPECT_TRUE(QueuedFiles(Queue(), ".env").empty());
    EXPECT_TRUE(QueuedFiles(Queue(), ".msg").empty());
  }
}

std::multiset<std::string> Subjects(const std::vector<SmtpPeer::Message>& messages) {
  std::multiset<std::string> subjects;
  for (const SmtpPeer::Message& message : messages) {
    const std::size_t at = message.bytes.find("Subject: ");
    subjects.insert(message.bytes.substr(at + 9, message.bytes.find("\r\n", at) - at - 9));
  }
  return subjects;
}

TEST_F(QueuePeerTest, TwoFlushesAtOnceSendEachMessageOnce) {
  for (const char* subject : {"m1", "m2", "m3", "m4"}) QueueWhileDown(subject);
  ServerUp();
  // The first flush holds the oldest message in the middle of its DATA; the second sends the others.
  std::unique_ptr<QProcess> holder = FlushPausedAt("data");
  const ShellRun other = Shell("exec quillpost --flush-queue");
  EXPECT_EQ(other.exitCode, 0) << other.err;
  ASSERT_TRUE(peer->WaitForMessages(3));
  EXPECT_EQ(Subjects(peer->Messages()), (std::multiset<std::string>{"m2", "m3", "m4"}));
  EXPECT_EQ(QueuedFiles(Queue(), ".env").size(), 1u);
  Kill(*holder);

  // Two flushes started together over more messages: each message goes once.
  for (const char* subject : {"m5", "m6", "m7", "m8", "m9"}) QueueWhileDown(subject);
  ServerUp();
  QProcess first, second;
  for (QProcess* flush : {&first, &second}) {
    flush->setProcessEnvironment(Environment());
    flush->start(QStringLiteral(QP_PROGRAM_PATH), {"--flush-queue"});
  }
  for (QProcess* flush : {&first, &second}) {
    ASSERT_TRUE(flush->waitForFinished(60000));
    EXPECT_EQ(flush->exitCode(), 0) << flush->readAllStandardError().toStdString();
  }
  ASSERT_TRUE(peer->WaitForMessages(9));
  EXPECT_FALSE(peer->WaitForMessages(10, 500));
  EXPECT_EQ(Subjects(peer->Messages()),
            (std::multiset<std::string>{"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}));
  EXPECT_TRUE(QueuedFiles(Queue(), ".env").empty());
}

TEST_F(QueuePeerTest, AQueueThatCannotBeWrittenRefusesWithStatus75AndKeepsTheRest) {
  QueueWhileDown("kept");
  const fs::path kept = QueuedFiles(Queue(), ".msg").at(0);
  const std::string keptBytes = FileText(kept);
  // 64 blocks of 512 bytes for the files sh's children write; the message is four times that.
  const std::string large = Message("too large") + std::string(128 * 1024, 'x') + "\n";
  const ShellRun run = Send(large, "to@example.test", "ulimit -f 64; ");
  EXPECT_EQ(run.exitCode, 75);
  EXPECT_NE(run.err.find("500 Connection refused"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("mise en file d'attente impossible"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("fichier trop volumineux"), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
  ASSERT_EQ(QueuedFiles(Queue(), ".msg").size(), 1u);
  EXPECT_EQ(QueuedFiles(Queue(), ".env").size(), 1u);
  EXPECT_EQ(FileText(kept), keptBytes);

  ServerUp();
  EXPECT_EQ(Shell("exec quillpost --flush-queue").exitCode, 0);
  ASSERT_TRUE(peer->WaitForMessages(1));
  EXPECT_EQ(peer->Messages()[0].bytes, keptBytes);
}

}  // namespace
