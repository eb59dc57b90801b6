// The built program's sendmail face against aiosmtpd requiring AUTH over STARTTLS: started
// through a link named sendmail from a bare environment as cron starts it, -t with Bcc, 8-bit
// and UTF-8 messages, a 100 MiB message at flat memory, each exit status that can be provoked,
// and mailx as a real caller (when tests/integration/fetch-callers.sh has extracted it).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/integration/smtp_peer.h"
#include "tests/integration/test_certificates.h"
#include "tests/support/test_files.h"

namespace {

// These credentials go both to the peer and into the configuration file, so a login check compares
// against the same values the program was given.
constexpr const char* User = "jane@example.test";
constexpr const char* Password = "s3cret-Pa55";

// exitCode stays -1 on a crash or a timeout. peakRssKb stays -1 unless Shell was asked to measure
// and could read the figure.
struct ShellRun {
  int exitCode = -1;
  std::string err;
  long peakRssKb = -1;
};

// Each test gets its own temporary folder, a peer that requires AUTH over STARTTLS with a
// certificate for localhost, a bin folder whose sendmail link points to the built program, and a
// configuration naming that peer with the right password.
class SendmailPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // The shared certificates must exist before their files are handed to the peer; the ASSERT
    // ends SetUp, and so the test, when they do not.
    ASSERT_TRUE(TestCertificates::Shared().ok()) << TestCertificates::Shared().Failure();
    const TestCertificates& certificates = TestCertificates::Shared();
    SmtpPeer::Options options;
    options.user = User;
    options.password = Password;
    options.tls = "starttls";
    options.authRequired = true;
    // The 100 MiB test needs the size limit lifted, and the UTF-8 test expects SMTPUTF8 in the
    // MAIL options.
    options.noSizeLimit = true;
    options.smtpUtf8 = true;
    // The "recipient refused" case and the refusal tests rely on this address getting a 550.
    options.refusedRecipients = {"refused@example.test"};
    options.certFile = certificates.CertFile(TestCertificates::kLocalhost);
    options.keyFile = certificates.KeyFile(TestCertificates::kLocalhost);
    peer = std::make_unique<SmtpPeer>(options);
    ASSERT_TRUE(peer->Start()) << peer->Failure();
    bin = Path("bin");
    std::filesystem::create_directory(bin);
    // Scripts find this link through PATH, where Shell puts bin first. The program is therefore
    // started under the name sendmail, as cron or mailx would start it.
    std::filesystem::create_symlink(QP_PROGRAM_PATH, bin + "/sendmail");
    // The login case later rewrites this file with a wrong password.
    WriteConfig(Password);
  }

  std::string Path(const char* name) const { return dir.filePath(QString::fromLatin1(name)).toStdString(); }

  // password is a parameter so the login case can write a wrong one. extra is appended after the
  // from line for further settings.
  void WriteConfig(const std::string& password, const std::string& extra = "") {
    const std::string config = "default = test\n[test]\nhost = localhost\nport = " + peer->Port() +
                               "\ntls = starttls\nuser = " + User + "\npassword = " + password +
                               "\nca_file = " + TestCertificates::Shared().CaFile() + "\nfrom = robot@example.test\n" + extra;
    // Mode 0600 leaves the file, which holds a password, readable by its owner only.
    ASSERT_TRUE(WriteFileBytes(QString::fromStdString(Path("config")), config));
    ::chmod(Path("config").c_str(), 0600);
  }

  // Runs script with sh in an environment as bare as cron's: PATH (the link's folder first),
  // HOME, and the configuration file. Standard input is the file input holds, when given.
  ShellRun Shell(const std::string& script, const std::vector<std::string>& variables = {}, bool measure = false) {
    // env -i clears the inherited environment, so sh sees only these variables and the ones in
    // variables. A later entry with the same name, such as QUILLPOST_CONFIG, overrides the earlier
    // one.
    QStringList arguments{"-i", QString::fromStdString("PATH=" + bin + ":/usr/bin:/bin"),
                          QString::fromStdString("HOME=" + Path("home")),
                          QString::fromStdString("QUILLPOST_CONFIG=" + Path("config"))};
    for (const std::string& variable : variables) arguments << QString::fromStdString(variable);
    // time wraps sh and writes the %M figure, peak resident size in kilobytes, to the file rss
    // instead of standard error.
    if (measure) arguments << "/usr/bin/time" << "-f" << "%M" << "-o" << QString::fromStdString(Path("rss"));
    arguments << "/bin/sh" << "-c" << QString::fromStdString(script);
    QProcess process;
    process.start("/usr/bin/env", arguments);
    // Closing the write channel gives sh an empty standard input unless the script redirects it.
    process.closeWriteChannel();
    ShellRun run;
    // After 120 s the shell is killed and the run comes back with exitCode -1 and no standard
    // error.
    if (!process.waitForFinished(120000)) {
      process.kill();
      process.waitForFinished();
      return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.err = process.readAllStandardError().toStdString();
    if (measure) {
      QFile rss(QString::fromStdString(Path("rss")));
      if (rss.open(QIODevice::ReadOnly)) {
        // The figure is taken from the last line, since time can write other notes before it.
        const QList<QByteArray> lines = rss.readAll().trimmed().split('\n');
        run.peakRssKb = lines.back().trimmed().toLong();
      }
    }
    return run;
  }

  // The message as written to a file, sent by "sendmail ARGS < file".
  ShellRun SendFile(const std::string& message, const std::string& arguments, const std::vector<std::string>& variables = {}) {
    // Each call overwrites the same message file. The path is single-quoted in the script.
    EXPECT_TRUE(WriteFileBytes(QString::fromStdString(Path("message")), message));
    return Shell("sendmail " + arguments + " < '" + Path("message") + "'", variables);
  }

  QTemporaryDir dir;
  std::unique_ptr<SmtpPeer> peer;
  std::string bin;
};

// As cron runs it: a pipe, -t, the sender taken from the account, a From with the display name.
TEST_F(SendmailPeerTest, ACronStyleRunThroughALinkNamedSendmail) {
  // The \\n pairs reach printf as backslash-n, which printf turns into newlines. The body line
  // beginning with a dot checks that dot handling does not change it.
  const ShellRun run = Shell(
      "printf 'To: Admin <admin@example.test>\\nSubject: cron\\n\\n.hidden\\nline two\\n' | "
      "sendmail -FCronDaemon -i -B8BITMIME -oem -oi -t");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(peer->WaitForMessages(1));
  const SmtpPeer::Message message = peer->Messages()[0];
  EXPECT_TRUE(message.tls);
  EXPECT_EQ(message.login, User);
  EXPECT_EQ(message.mailFrom, "robot@example.test");
  EXPECT_EQ(message.rcptTos, (std::vector<std::string>{"admin@example.test"}));
  // The message's own fields come first in their order; From with the -F name, then Date and
  // Message-ID, are added after them.
  const ReceivedMessage received = SplitMessage(message.bytes);
  EXPECT_EQ(received.header[0], "To: Admin <admin@example.test>");
  EXPECT_EQ(received.header[1], "Subject: cron");
  EXPECT_EQ(received.header[2], "From: \"CronDaemon\" <robot@example.test>");
  EXPECT_TRUE(received.header[3].starts_with("Date: ")) << received.header[3];
  EXPECT_TRUE(received.header[4].starts_with("Message-ID: <")) << received.header[4];
  EXPECT_EQ(received.body, (std::vector<std::string>{".hidden", "line two"}));
}

TEST_F(SendmailPeerTest, BccIsDeliveredButNotSentAndTheGivenFieldsStay) {
  // Bcc is folded over two lines with a comment, and To uses group syntax, so both parsers are
  // exercised.
  const std::string header =
      "From: Me <me@example.test>\r\nDate: Mon, 02 Jan 2006 15:04:05 +0000\r\nMessage-ID: <given@example.test>\r\n"
      "To: group: a@example.test;\r\nBcc: (hidden)\r\n  secret@example.test\r\nSubject: bcc\r\n";
  const ShellRun run = SendFile(header + "\r\nbody\r\n", "-t -i -f me@example.test extra@example.test");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_TRUE(peer->WaitForMessages(1));
  const SmtpPeer::Message message = peer->Messages()[0];
  EXPECT_EQ(message.mailFrom, "me@example.test");
  // The command-line recipient comes first, then the To group member, then the Bcc address.
  EXPECT_EQ(message.rcptTos, (std::vector<std::string>{"extra@example.test", "a@example.test", "secret@example.test"}));
  // Only the Bcc field and its continuation line are dropped. The given Date and Message-ID are
  // kept and not replaced.
  EXPECT_EQ(message.bytes,
            "From: Me <me@example.test>\r\nDate: Mon, 02 Jan 2006 15:04:05 +0000\r\nMessage-ID: <given@example.test>\r\n"
            "To: group: a@example.test;\r\nSubject: bcc\r\n\r\nbody\r\n");
}

TEST_F(SendmailPeerTest, EightBitAndUtf8MessagesGoAsTheyAre) {
  const std::string latin = "Subject: caf\xE9\n\nd\xE9j\xE0 vu\n";
  // The first message names its recipient on the command line; the second, with -t, takes it from
  // To.
  ShellRun run = SendFile(latin, "-i to@example.test");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string utf8 = "Subject: caf\xC3\xA9\nTo: J\xC3\xB6rg <j\xC3\xB6rg@example.test>\n\n\xE2\x82\xAC 5\n";
  run = SendFile(utf8, "-t -i");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_TRUE(peer->WaitForMessages(2));
  const auto messages = peer->Messages();
  EXPECT_EQ(SplitMessage(messages[0].bytes).body, (std::vector<std::string>{"d\xE9j\xE0 vu"}));
  EXPECT_EQ(SplitMessage(messages[0].bytes).header[0], "Subject: caf\xE9");
  EXPECT_NE(std::find(messages[0].mailOptions.begin(), messages[0].mailOptions.end(), "BODY=8BITMIME"),
            messages[0].mailOptions.end());
  EXPECT_EQ(messages[1].rcptTos, (std::vector<std::string>{"j\xC3\xB6rg@example.test"}));
  // The recipient address holds bytes above 127, and the test expects SMTPUTF8 for it.
  EXPECT_NE(std::find(messages[1].mailOptions.begin(), messages[1].mailOptions.end(), "SMTPUTF8"),
            messages[1].mailOptions.end());
  // Bare newlines arrive as CRLF, the body's bytes unchanged.
  EXPECT_TRUE(messages[1].bytes.ends_with("\r\n\r\n\xE2\x82\xAC 5\r\n"));
}

// 100 MiB from a pipe: spooled and streamed, the program's memory stays flat.
TEST_F(SendmailPeerTest, AHundredMebibyteMessageAtFlatMemory) {
  // head gives 104857600 bytes (100 × 1024 × 1024), tr turns them into x, and fold breaks them
  // into lines of 900. That stays below SMTP's 1000-octet line limit.
  const ShellRun run = Shell(
      "{ printf 'Subject: big\\n\\n'; head -c 104857600 /dev/zero | tr '\\0' 'x' | fold -w 900; } | sendmail -i big@example.test",
      {}, true);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The wait is raised to 60 s for this size.
  ASSERT_TRUE(peer->WaitForMessages(1, 60000));
  const SmtpPeer::Message message = peer->Messages()[0];
  // The received size exceeds 104857600 bytes because of the header and a CR added to each of the
  // about 116,509 lines.
  EXPECT_GT(message.bytes.size(), 100u * 1024 * 1024);
  // The figure is printed even where it is not checked, so the log shows it.
  std::printf("100 MiB message: peak RSS %ld KB\n", run.peakRssKb);
#if !defined(__SANITIZE_ADDRESS__)  // memory figures mean little under ASan
  // A figure of -1 means rss was not read, and the check is skipped. 32 × 1024 KB is 32 MiB, under
  // a third of the message.
  if (run.peakRssKb > 0) {
    EXPECT_LT(run.peakRssKb, 32 * 1024);
  }
#endif
}

// Each case's run sets up its own state. The last two change shared state, the configuration and
// then the peer itself, so stopping the peer must stay last.
TEST_F(SendmailPeerTest, EachExitStatusWithItsReasonInOneLine) {
  struct Case {
    const char* name;
    std::function<ShellRun()> run;
    int status;
    std::string reasonHolds;
  };
  const std::string simple = "Subject: s\n\nbody\n";
  const std::vector<Case> cases{
      {"usage", [&] { return SendFile(simple, "-q30m to@example.test"); }, 64, "-q30m"},
      {"no recipient", [&] { return SendFile(simple, "-i"); }, 65, "destinataire"},
      {"broken header", [&] { return SendFile("To: a@example.test\nnot a field\n\nbody\n", "-t"); }, 65, "en-t"},
      {"recipient refused", [&] { return SendFile(simple, "-i refused@example.test"); }, 69, "550"},
      {"unknown account", [&] { return SendFile(simple, "-a nowhere to@example.test"); }, 78, "nowhere"},
      {"no configuration file", [&] { return SendFile(simple, "to@example.test", {"QUILLPOST_CONFIG=/nonexistent/config"}); },
       78, "/nonexistent/config"},
      {"login refused", [&] { WriteConfig("wrong-password"); return SendFile(simple, "to@example.test"); }, 77, "535"},
      {"server gone", [&] { peer->Stop(); return SendFile(simple, "to@example.test"); }, 75, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ShellRun run = c.run();
    EXPECT_EQ(run.exitCode, c.status) << run.err;
    EXPECT_TRUE(run.err.starts_with("sendmail : ")) << run.err;
    // Standard error must be one line: the first newline is its last byte. An empty output is
    // caught by the prefix check above.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    // The empty reasonHolds of "server gone" matches any output, since find("") returns 0.
    EXPECT_NE(run.err.find(c.reasonHolds), std::string::npos) << run.err;
    // No message may echo the wrong password written by the login case.
    EXPECT_EQ(run.err.find("wrong-password"), std::string::npos);
  }
}

// The program as quillpost --sendmail, with the trace of -v (never the secret).
TEST_F(SendmailPeerTest, TheOptionOfTheProgramAndItsTrace) {
  const ShellRun run = SendFile("Subject: s\n\nbody\n", "-i -v to@example.test");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("-> MAIL FROM:<robot@example.test>"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(Password), std::string::npos);
  // The second send calls the program by its own path with --sendmail, so the peer must end with
  // two messages.
  const ShellRun direct = Shell(std::string("printf 'Subject: s\\n\\nb\\n' | ") + QP_PROGRAM_PATH + " --sendmail -i to@example.test");
  ASSERT_EQ(direct.exitCode, 0) << direct.err;
  ASSERT_TRUE(peer->WaitForMessages(2));
}

// mailx (Debian's bsd-mailx), extracted without installing it by fetch-callers.sh, finds our
// sendmail through its sendmail variable (a mailrc file).
TEST_F(SendmailPeerTest, MailxSendsThroughIt) {
  const std::string mailx = std::string(QP_CALLERS_DIR) + "/usr/bin/bsd-mailx";
  // Without the extracted mailx the test is skipped, not failed.
  if (::access(mailx.c_str(), X_OK) != 0) GTEST_SKIP() << "run tests/integration/fetch-callers.sh first";
  // mailx loads the libraries extracted next to it instead of installed ones.
  const std::string libraries = std::string("LD_LIBRARY_PATH=") + QP_CALLERS_DIR + "/usr/lib/x86_64-linux-gnu";
  // The mailrc file sets mailx's sendmail variable to the link in bin.
  ASSERT_TRUE(WriteFileBytes(QString::fromStdString(Path("mailrc")), "set sendmail=" + bin + "/sendmail\n"));
  const ShellRun run = Shell("echo 'hello from mailx' | " + mailx + " -n -s 'mailx subject' mx@example.test",
                             {libraries, "MAILRC=" + Path("mailrc")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_TRUE(peer->WaitForMessages(1));
  const SmtpPeer::Message message = peer->Messages()[0];
  EXPECT_EQ(message.rcptTos, (std::vector<std::string>{"mx@example.test"}));
  EXPECT_NE(message.bytes.find("Subject: mailx subject\r\n"), std::string::npos) << message.bytes;
  EXPECT_NE(message.bytes.find("\r\n\r\nhello from mailx\r\n"), std::string::npos) << message.bytes;
}

// git send-email hands each patch to the command given by --sendmail-cmd, with the recipients as
// arguments and the patch, headers included, on standard input.
TEST_F(SendmailPeerTest, GitSendEmailSendsAPatchThroughIt) {
  // Without git-send-email the test is skipped.
  if (::access("/usr/lib/git-core/git-send-email", X_OK) != 0) GTEST_SKIP() << "git-email is not installed";
  const std::string repository = Path("repository");
  // The empty first commit lets HEAD^..HEAD name exactly one patch. --sendmail-cmd=sendmail is
  // found through PATH, so git calls the link in bin.
  const ShellRun run = Shell(
      "set -e; git init -q '" + repository + "' && cd '" + repository + "' && "
      "git -c user.name=Jane -c user.email=robot@example.test commit -q --allow-empty -m 'First' && "
      "echo change > file.txt && git add file.txt && "
      "git -c user.name=Jane -c user.email=robot@example.test commit -q -m 'Add a file' && "
      "git -c user.name=Jane -c user.email=robot@example.test send-email --quiet --confirm=never "
      "--no-validate --suppress-cc=all --sendmail-cmd=sendmail --to=reviewer@example.test HEAD^..HEAD",
      {"GIT_CONFIG_NOSYSTEM=1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_TRUE(peer->WaitForMessages(1));
  const SmtpPeer::Message message = peer->Messages()[0];
  EXPECT_EQ(message.rcptTos, (std::vector<std::string>{"reviewer@example.test"}));
  // The envelope sender comes from the user.email given to git.
  EXPECT_EQ(message.mailFrom, "robot@example.test");
  EXPECT_NE(message.bytes.find("Subject: [PATCH] Add a file\r\n"), std::string::npos) << message.bytes;
  EXPECT_NE(message.bytes.find("\r\n+change\r\n"), std::string::npos) << message.bytes;
}

}  // namespace
