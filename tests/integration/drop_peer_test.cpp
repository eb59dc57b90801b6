// The drop folder with the built program against aiosmtpd: a user (nobody, through setpriv)
// whose sendmail finds the system's configuration file unreadable (root's, 0600, with the
// relay's password) drops the message; root's flush sends it once, byte for byte, through the
// system's account and its login. Hostile files a user leaves in the folder are never sent and
// never stop the flush; without the folder the user's sendmail says why it cannot send.
//
// Root is needed to become another user: without it the tests are skipped.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/program_run.h"
#include "tests/integration/smtp_peer.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

struct Outcome {
  int exitCode = -1;
  std::string err;
};

std::string FileText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  if (fs::exists(folder))
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every line ended by CR LF, as the message goes out.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// A message complete in itself (Date, Message-ID, From), so that it goes out as it came, less
// its Bcc.
const std::string kHeaderStart =
    "Date: Thu, 17 Dec 2026 10:00:00 +0000\nMessage-ID: <night.1@example.test>\nFrom: Cron <cron@example.test>\n"
    "To: admin@example.test\n";
const std::string kRestOfMessage = "Subject: nightly report\n\nfirst line\n.a line that starts with a dot\ncaf\xC3\xA9\n";

class DropPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    ASSERT_TRUE(dir.isValid());
    ::chmod(Root().c_str(), 0711);  // others may pass through to the drop folder, not list
    peer = std::make_unique<SmtpPeer>(SmtpPeer::Options{.user = "relay-login", .password = "s3cret pass",
                                                        .authRequired = true});
    ASSERT_TRUE(peer->Start()) << peer->Failure();
    WriteFile(SystemConfig(),
              "default = relay\n[relay]\nhost = 127.0.0.1\nport = " + peer->Port() +
                  "\nuser = relay-login\npassword = s3cret pass\nallow_plaintext_auth = yes\nfrom = robot@example.test\n"
                  "[other]\nhost = 127.0.0.1\nport = " + peer->Port() +
                  "\nuser = relay-login\npassword = s3cret pass\nallow_plaintext_auth = yes\nfrom = cron@other.test\n",
              0600);
    fs::create_directory(Spool());
    ::chmod(Spool().c_str(), 0711);
    fs::create_directory(Drops());
    ::chmod(Drops().c_str(), 01733);
  }

  fs::path Root() const { return fs::path(dir.path().toStdString()); }
  fs::path SystemConfig() const { return Root() / "quillpost.conf"; }
  fs::path Spool() const { return Root() / "spool"; }
  fs::path Drops() const { return Spool() / "incoming"; }

  QProcessEnvironment Environment() const {
    QProcessEnvironment environment = HeadlessEnvironment();
    environment.remove("XDG_CONFIG_HOME");
    environment.insert("HOME", QString::fromStdString((Root() / "home").string()));  // no config of its own
    environment.insert("QUILLPOST_SYSTEM_CONFIG", QString::fromStdString(SystemConfig().string()));
    environment.insert("QUILLPOST_DROP_FOLDER", QString::fromStdString(Drops().string()));
    environment.insert("QUILLPOST_QUEUE", QString::fromStdString(Spool().string()));
    return environment;
  }

  // program with arguments, as nobody when asUser, standard input from a file holding input.
  Outcome Start(bool asUser, const QString& program, const QStringList& arguments, const std::string& input = "") const {
    const fs::path inputFile = Root() / "input";
    WriteFile(inputFile, input, 0600);
    QProcess process;
    process.setProcessEnvironment(Environment());
    process.setStandardInputFile(QString::fromStdString(inputFile.string()));
    process.setWorkingDirectory("/");
    if (asUser)
      process.start("setpriv", QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", program} + arguments);
    else
      process.start(program, arguments);
    Outcome run;
    if (!process.waitForFinished(60000)) {
      process.kill();
      process.waitForFinished();
      return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.err = process.readAllStandardError().toStdString();
    return run;
  }

  Outcome UserSendmail(const std::string& message, const QStringList& arguments) const {
    return Start(true, QStringLiteral(QP_PROGRAM_PATH), QStringList{"--sendmail", "-i"} + arguments, message);
  }
  Outcome UserShell(const std::string& script) const {
    return Start(true, "/bin/sh", {"-c", QString::fromStdString("cd '" + Drops().string() + "' && " + script)});
  }
  Outcome RootFlush() const { return Start(false, QStringLiteral(QP_PROGRAM_PATH), {"--flush-queue"}); }

  QTemporaryDir dir;
  std::unique_ptr<SmtpPeer> peer;
};

TEST_F(DropPeerTest, AUserDropsAndRootsFlushSendsItOnceThroughTheSystemAccount) {
  const Outcome drop = UserSendmail(kHeaderStart + "Bcc: hidden@example.test\n" + kRestOfMessage, {"-t"});
  ASSERT_EQ(drop.exitCode, 0) << drop.err;
  EXPECT_EQ(drop.err, "");
  const std::vector<std::string> dropped = Names(Drops());
  ASSERT_EQ(dropped.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat((Drops() / dropped[0]).c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(FileText(Drops() / dropped[0]).find("s3cret"), std::string::npos);
  EXPECT_TRUE(peer->Messages().empty());

  const Outcome flush = RootFlush();
  ASSERT_EQ(flush.exitCode, 0) << flush.err;
  EXPECT_EQ(flush.err, "");
  ASSERT_TRUE(peer->WaitForMessages(1));
  const SmtpPeer::Message received = peer->Messages()[0];
  EXPECT_EQ(received.bytes, WithCrLf(kHeaderStart + kRestOfMessage));
  EXPECT_EQ(received.login, "relay-login");
  EXPECT_EQ(received.mailFrom, "robot@example.test");  // the system account's, as root's own run takes it
  EXPECT_EQ((std::vector<std::string>{"admin@example.test", "hidden@example.test"}), received.rcptTos);
  EXPECT_TRUE(Names(Drops()).empty());
  EXPECT_TRUE(Names(Spool() / "failed").empty());

  EXPECT_EQ(RootFlush().exitCode, 0);
  EXPECT_FALSE(peer->WaitForMessages(2, 500));
}

TEST_F(DropPeerTest, TheMissingPiecesAreAddedForTheUser) {
  const Outcome drop = UserSendmail("Subject: no header of its own\n\nbody\n", {"-f", "nightly@example.test", "admin@example.test"});
  ASSERT_EQ(drop.exitCode, 0) << drop.err;
  ASSERT_EQ(RootFlush().exitCode, 0);
  ASSERT_TRUE(peer->WaitForMessages(1));
  const SmtpPeer::Message received = peer->Messages()[0];
  EXPECT_EQ(received.mailFrom, "nightly@example.test");
  EXPECT_NE(received.bytes.find("\r\nFrom: nightly@example.test\r\n"), std::string::npos) << received.bytes;
  EXPECT_NE(received.bytes.find("Date: "), std::string::npos) << received.bytes;
  EXPECT_NE(received.bytes.find("Message-ID: <"), std::string::npos) << received.bytes;
}

// Root settles the account and the sender as the user's own run would have, had it read the file.
TEST_F(DropPeerTest, TheAccountIsChosenAsTheUsersOwnRunWouldChooseIt) {
  struct Case {
    const char* name;
    QStringList arguments;
    const char* from;
    const char* mailFrom;
  };
  const std::vector<Case> cases{
      {"by the From field", {"admin@example.test"}, "Cron <cron@other.test>", "cron@other.test"},
      {"by -a", {"-a", "other", "admin@example.test"}, "Robot <robot@example.test>", "cron@other.test"},
      {"the default", {"admin@example.test"}, "Someone <someone@elsewhere.test>", "robot@example.test"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Outcome drop = UserSendmail(std::string("From: ") + cases[i].from + "\nSubject: choice\n\nbody\n", cases[i].arguments);
    ASSERT_EQ(drop.exitCode, 0) << drop.err;
    ASSERT_EQ(RootFlush().exitCode, 0);
    ASSERT_TRUE(peer->WaitForMessages(i + 1));
    EXPECT_EQ(peer->Messages()[i].mailFrom, cases[i].mailFrom);
  }
}

TEST_F(DropPeerTest, WithoutTheDropFolderTheUserIsToldTheSystemFileCannotBeRead) {
  fs::remove(Drops());
  const Outcome drop = UserSendmail(kHeaderStart + kRestOfMessage, {"admin@example.test"});
  EXPECT_EQ(drop.exitCode, 78);
  EXPECT_NE(drop.err.find(SystemConfig().string() + " ne peut être lu (permission refusée)"), std::string::npos)
      << drop.err;
  EXPECT_NE(drop.err.find(Drops().string()), std::string::npos) << drop.err;
  EXPECT_EQ(drop.err.find("s3cret"), std::string::npos);
  EXPECT_EQ(RootFlush().exitCode, 0);
  EXPECT_FALSE(peer->WaitForMessages(1, 300));
}

// What a user may leave in the folder: a link to the secret, a file of two links, a FIFO, a
// folder, text that is no envelope, an envelope that would smuggle a command, a file past the
// size bound, and a file still being written. Only the sound message beside them goes.
TEST_F(DropPeerTest, HostileFilesAreNeverSentAndTheSoundOneStillGoes) {
  const std::string envelope = "quillpost-drop 1\\nrecipient admin@example.test\\n\\n";
  const std::vector<std::string> hostile{
      "ln -s '" + SystemConfig().string() + "' a-link",
      "printf '" + envelope + "Subject: linked\\r\\n\\r\\ntwice\\r\\n' > linked && ln linked linked-again",
      "mkfifo a-fifo",
      "mkdir a-folder",
      "printf 'garbage\\n\\nSubject: garbage\\r\\n\\r\\n' > garbage",
      "printf 'quillpost-drop 1\\nrecipient admin@example.test%%0D%%0ARCPT%%20TO:<evil@example.test>\\n\\n"
      "Subject: smuggled\\r\\n\\r\\n' > smuggled",
      "printf '" + envelope + "Subject: big\\r\\n\\r\\n' > big && truncate -s 300M big",
      "printf '" + envelope + "Subject: half' > .half-written.tmp",
  };
  for (const std::string& script : hostile) {
    const Outcome made = UserShell(script);
    ASSERT_EQ(made.exitCode, 0) << script << ": " << made.err;
  }
  const Outcome drop = UserSendmail(kHeaderStart + kRestOfMessage, {"admin@example.test"});
  ASSERT_EQ(drop.exitCode, 0) << drop.err;

  const Outcome flush = RootFlush();
  EXPECT_EQ(flush.exitCode, 69) << flush.err;  // some were refused
  ASSERT_TRUE(peer->WaitForMessages(1));
  EXPECT_FALSE(peer->WaitForMessages(2, 500));
  EXPECT_EQ(peer->Messages()[0].bytes, WithCrLf(kHeaderStart + kRestOfMessage));
  EXPECT_EQ(peer->Messages()[0].rcptTos, std::vector<std::string>{"admin@example.test"});
  for (const char* name : {"a-link", "linked", "linked-again", "a-fifo", "a-folder", "garbage", "smuggled", "big"})
    EXPECT_NE(flush.err.find("/" + std::string(name) + "\""), std::string::npos) << name << ": " << flush.err;
  EXPECT_EQ(flush.err.find("s3cret"), std::string::npos);
  // Refused files are set aside for a person to look at; the one being written is left alone.
  EXPECT_EQ(Names(Drops()), std::vector<std::string>{".half-written.tmp"});
  const std::vector<std::string> failed = Names(Spool() / "failed");
  EXPECT_EQ(std::count_if(failed.begin(), failed.end(), [](const std::string& n) { return n.starts_with("refused-"); }), 8);

  EXPECT_EQ(RootFlush().exitCode, 0);
  EXPECT_FALSE(peer->WaitForMessages(2, 300));
}

}  // namespace
