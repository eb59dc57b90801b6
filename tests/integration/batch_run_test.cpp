// The built program in batch runs that nobody watches, against aiosmtpd or the scripted server:
// each run must end by itself within a bound (never a timed assertion: a bound that only a hang
// exceeds), with the exit status a scheduler can act on (0 sent, 1 permanent failure, 75
// temporary failure only, 2 nothing to do), sending nothing it should not, and writing server
// text with its control characters escaped. Whatever the display, the files, the server or the
// file descriptors the run was started with.
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/program_run.h"
#include "tests/integration/smtp_peer.h"
#include "tests/support/event_loop.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

using Lines = std::vector<std::string>;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // memory figures mean little under ASan
#else
constexpr bool kSanitized = false;
#endif

// The watchdog's 30 s without progress, its process deadline a few seconds later, and room for
// a loaded machine: a run still going after this has hung.
constexpr int kBoundMs = 30000 + 15000;
constexpr const char* kTimeProgram = "/usr/bin/time";

struct RunSetup {
  Lines arguments{};
  std::string display{};    // "": none; else QT_QPA_PLATFORM, or "DISPLAY=..." style assignments
  Lines environment{};      // extra NAME=value
  bool closeInputAndError = false;
  bool measure = false;     // peak resident size through /usr/bin/time
  bool throughShell = false;  // arguments passed as bytes by a shell script (QProcess would
                              // replace bytes that are not UTF-8)
  bool errorReaderGone = false;  // standard error: a pipe whose reader has gone (| head -1)
};

// A single-quoted word of a POSIX shell: every byte as it is.
std::string ShellQuoted(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct RunResult {
  bool finished = false;
  int exitCode = -1;
  std::string err;
  long peakRssKb = -1;
};

// One run of the program. Several may go at once; the test's event loop keeps running while
// they do, for the scripted server.
class RunningProgram {
 public:
  RunningProgram(const RunSetup& setup, const QString& scratch) : setup_(setup) {
    rssPath_ = scratch + QStringLiteral("/rss-%1.txt").arg(reinterpret_cast<quintptr>(this));
    QProcessEnvironment environment = HeadlessEnvironment();
    Lines assignments = setup.environment;
    if (!setup.display.empty()) {
      if (setup.display.find('=') == std::string::npos)
        assignments.push_back("QT_QPA_PLATFORM=" + setup.display);
      else
        assignments.push_back(setup.display);
    }
    for (const std::string& assignment : assignments) {
      const std::size_t equals = assignment.find('=');
      environment.insert(QString::fromStdString(assignment.substr(0, equals)),
                         QString::fromStdString(assignment.substr(equals + 1)));
    }
    process_.setProcessEnvironment(environment);
    if (setup.closeInputAndError) {
      process_.setStandardErrorFile(QProcess::nullDevice());
      process_.setChildProcessModifier([] {
        ::close(0);
        ::close(2);
      });
    }
    if (setup.errorReaderGone) {
      process_.setStandardErrorFile(QProcess::nullDevice());
      process_.setChildProcessModifier([] {
        int ends[2];
        if (::pipe(ends) != 0) ::_exit(127);
        ::close(ends[0]);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
      });
    }
    QStringList arguments;
    QString program = QStringLiteral(QP_PROGRAM_PATH);
    measured_ = setup.measure && access(kTimeProgram, X_OK) == 0;
    if (measured_) {
      arguments << QStringLiteral("-f") << QStringLiteral("%M") << QStringLiteral("-o") << rssPath_ << program;
      program = QString::fromLatin1(kTimeProgram);
    }
    if (setup.throughShell) {
      const QString script = scratch + QStringLiteral("/run-%1.sh").arg(reinterpret_cast<quintptr>(this));
      std::string line = "exec " + ShellQuoted(QP_PROGRAM_PATH);
      for (const std::string& argument : setup.arguments) line += " " + ShellQuoted(argument);
      std::ofstream(script.toStdString(), std::ios::binary) << line << "\n";
      program = QStringLiteral("/bin/sh");
      arguments = QStringList{script};
    }
    for (const std::string& argument : setup.arguments)
      if (!setup.throughShell) arguments << QString::fromStdString(argument);
    process_.start(program, arguments);
  }

  bool Running() { return process_.state() != QProcess::NotRunning; }

  RunResult Result() {
    RunResult run;
    run.finished = !Running();
    if (!run.finished) {
      process_.kill();
      process_.waitForFinished(5000);
    }
    run.exitCode = process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    run.err = process_.readAllStandardError().toStdString();
    if (measured_) {
      QFile figure(rssPath_);
      if (figure.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = figure.readAll().trimmed().split('\n');
        run.peakRssKb = lines.back().trimmed().toLong();
        if (lines.front().contains("terminated by signal")) run.exitCode = -1;
      }
    }
    return run;
  }

 private:
  RunSetup setup_;
  QProcess process_;
  QString rssPath_;
  bool measured_ = false;
};

class BatchRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch.isValid()); }

  std::string File(const std::string& name, const std::string& bytes) const {
    const std::string path = scratch.filePath(QString::fromStdString(name)).toStdString();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Runs every setup at once and waits for all of them, at most kBoundMs.
  std::vector<RunResult> RunAll(const std::vector<RunSetup>& setups) {
    std::vector<std::unique_ptr<RunningProgram>> runs;
    for (const RunSetup& setup : setups) runs.push_back(std::make_unique<RunningProgram>(setup, scratch.path()));
    PumpUntil([&] { return std::none_of(runs.begin(), runs.end(), [](auto& run) { return run->Running(); }); },
              kBoundMs);
    std::vector<RunResult> results;
    for (auto& run : runs) results.push_back(run->Result());
    return results;
  }

  RunResult RunOne(const RunSetup& setup) { return RunAll({setup}).front(); }

  static Lines Batch(const std::string& server, const std::string& body, const std::string& recipient,
                     const std::string& sender = "jane@example.test") {
    return {sender, server, "Subject", body, recipient, "NoTest"};
  }

  QTemporaryDir scratch;
};

ScriptedSmtpServer& Greeted(ScriptedSmtpServer& server) {
  return server.Greet("220 test ready").ExpectPrefix("HELO ").Reply("250 hello");
}

ScriptedSmtpServer& Accepts(ScriptedSmtpServer& server, const std::string& rcpt) {
  return server.Expect("MAIL FROM:<jane@example.test>")
      .Reply("250 ok")
      .Expect("RCPT TO:<" + rcpt + ">")
      .Reply("250 ok")
      .Expect("DATA")
      .Reply("354 go")
      .ReceiveData()
      .Reply("250 queued");
}

std::string Address(int n) { return "user" + std::to_string(n) + "@example.test"; }

std::string AddressList(int count) {
  std::string list;
  for (int i = 1; i <= count; ++i) list += Address(i) + "\n";
  return list;
}

// A loopback port on which nothing listens: one that was just in use.
std::string ClosedPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return std::to_string(probe.serverPort());
}

bool HasRawControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\n') || byte == 0x7F;
  });
}

// ---- Runs that once waited for a click, a dead display or a server: they end in time ----

// With a display, a batch run's box shows and its text goes to standard error too; the
// watchdog, which the application owns, ends the run from inside the box even when the window
// was never made. A line that holds NoTest but is no batch line says so and ends with 2. A
// list that keeps moving is not cut by the watchdog, however long it runs.
TEST_F(BatchRunTest, RunsThatOnceHungEndWithinTheBound) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Start()) << peer.Failure();
  const std::string server = peer.Host() + ":" + peer.Port();

  // 40 messages whose every reply comes 200 ms late: about 32 s in all, past the watchdog's
  // 30 s, with progress all along.
  constexpr int kSlowMessages = 40;
  ScriptedSmtpServer slow;
  slow.Greet("220 slow").ExpectPrefix("HELO ").Stall(200).Reply("250 hello");
  for (int i = 1; i <= kSlowMessages; ++i) {
    slow.Expect("MAIL FROM:<jane@example.test>").Stall(200).Reply("250 ok");
    slow.Expect("RCPT TO:<" + Address(i) + ">").Stall(200).Reply("250 ok");
    slow.Expect("DATA").Stall(200).Reply("354 go").ReceiveData().Stall(200).Reply("250 queued");
  }
  slow.Expect("QUIT").Reply("221 bye").ExpectClose();

  const std::string missing = scratch.filePath(QStringLiteral("missing.txt")).toStdString();
  const std::string empty = File("empty.txt", "");
  std::vector<RunSetup> setups = {
      {Batch(server, "-f" + missing, "bob@example.test"), "offscreen"},
      {Batch(server, "Body", "-x" + empty), "offscreen"},
      {Batch(server, "caf\xE9", "bob@example.test"), "offscreen", {}, false, false, true},
      {{"jane@example.test", server, "", "Body", "bob@example.test", "NoTest"}, "offscreen"},
      {Batch(slow.Host() + ":" + slow.Port(), "Body", "-y" + File("slow.txt", AddressList(kSlowMessages)))},
  };
  const std::vector<RunResult> runs = RunAll(setups);

  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(setups[i].arguments[3] + " " + setups[i].arguments[4]);
    ASSERT_TRUE(runs[i].finished) << "still waiting for a click";
    EXPECT_EQ(runs[i].exitCode, 1) << runs[i].err;
  }
  EXPECT_TRUE(runs[0].err.find("Impossible de lire le fichier \"" + missing + "\"") != std::string::npos) << runs[0].err;
  EXPECT_TRUE(runs[1].err.find("ne contient aucune adresse") != std::string::npos) << runs[1].err;
  EXPECT_TRUE(runs[2].err.find("Param\xC3\xA8tre 4 : texte UTF-8 invalide") != std::string::npos) << runs[2].err;

  ASSERT_TRUE(runs[3].finished);
  EXPECT_EQ(runs[3].exitCode, 2);
  EXPECT_TRUE(runs[3].err.find("le param\xC3\xA8tre 3 est vide") != std::string::npos) << runs[3].err;
  EXPECT_TRUE(peer.Messages().empty());

  ASSERT_TRUE(runs[4].finished);
  EXPECT_EQ(runs[4].exitCode, 0) << runs[4].err;
  EXPECT_EQ(runs[4].err, "");
  EXPECT_TRUE(slow.Finished()) << slow.Report();
  EXPECT_EQ(slow.Messages().size(), static_cast<std::size_t>(kSlowMessages));
}

// ---- Start-up conditions ----

TEST_F(BatchRunTest, ADisplayThatCannotBeOpenedMeansARunWithoutWindow) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Start()) << peer.Failure();
  const Lines arguments = Batch(peer.Host() + ":" + peer.Port(), "Body", "bob@example.test");
  const std::vector<RunResult> runs = RunAll({{arguments, "DISPLAY=:99"},
                                        {arguments, "WAYLAND_DISPLAY=wayland-9"},
                                        {arguments, "DISPLAY=:99", {"QT_QPA_PLATFORM=xcb"}}});
  for (const RunResult& run : runs) {
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
  ASSERT_TRUE(peer.WaitForMessages(3));
  EXPECT_EQ(peer.Messages().size(), 3u);
}

// A platform the program cannot use (a plugin that is missing, one that takes the console, one
// that opens a VNC server) never aborts a batch send nor starts anything: the send runs without
// a window.
TEST_F(BatchRunTest, APlatformThatNeedsNoDisplayServerOrNoneIsNeverLoaded) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Start()) << peer.Failure();
  const Lines arguments = Batch(peer.Host() + ":" + peer.Port(), "Body", "bob@example.test");
  const std::vector<RunResult> runs =
      RunAll({{arguments, "nonexistent"}, {arguments, "eglfs"}, {arguments, "vnc"}, {arguments, "vnc:size=64x64"},
              {arguments, "linuxfb"}});
  for (const RunResult& run : runs) {
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
  ASSERT_TRUE(peer.WaitForMessages(runs.size()));
  QTcpServer vncPort;  // nothing took the VNC port
  EXPECT_TRUE(vncPort.listen(QHostAddress::Any, 5900)) << vncPort.errorString().toStdString();
}

// A reader of standard error that has gone (QUILLPOST_TRACE=1 ... 2>&1 | head -1) ends neither
// the trace nor the send: the message goes, and the status says so.
TEST_F(BatchRunTest, AStandardErrorWhoseReaderHasGoneEndsNothing) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Start()) << peer.Failure();
  RunSetup setup{Batch(peer.Host() + ":" + peer.Port(), "Body", "bob@example.test"), "", {"QUILLPOST_TRACE=1"}};
  setup.errorReaderGone = true;
  RunSetup failing{Batch(peer.Host() + ":" + ClosedPort(), "Body", "bob@example.test")};
  failing.errorReaderGone = true;
  const std::vector<RunResult> runs = RunAll({setup, failing});
  ASSERT_TRUE(runs[0].finished);
  EXPECT_EQ(runs[0].exitCode, 0);
  ASSERT_TRUE(peer.WaitForMessages(1));
  EXPECT_EQ(peer.Messages().size(), 1u);
  ASSERT_TRUE(runs[1].finished);
  EXPECT_EQ(runs[1].exitCode, 75);  // its failure text had nowhere to go; the status still tells
}

// --help and --version whose answer cannot be written fail, and say why.
TEST_F(BatchRunTest, AnAnswerThatCannotBeWrittenIsAFailure) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    QProcess process;
    process.setProcessEnvironment(HeadlessEnvironment());
    process.setStandardOutputFile(QStringLiteral("/dev/full"));
    process.start(QStringLiteral(QP_PROGRAM_PATH), {QString::fromLatin1(option)});
    ASSERT_TRUE(process.waitForFinished(kBoundMs));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 1);
    const std::string err = process.readAllStandardError().toStdString();
    EXPECT_TRUE(err.starts_with("\xC3\x89" "criture impossible sur la sortie standard : ")) << err;
  }
}

// A file name is taken whole, however long: never the file at its first 255 characters. A
// parameter too long for its field is refused, not cut; so is a server that only brackets make
// clear, and a domain whose label starts with a hyphen.
TEST_F(BatchRunTest, ParametersAreNeverCut) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Start()) << peer.Failure();
  const std::string folder = scratch.path().toStdString() + "/" + std::string(100, 'd');
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::size_t nameLength = 312 - folder.size() - 1;
  const std::size_t prefixNameLength = 255 - folder.size() - 1;
  const std::string longPath = folder + "/" + std::string(nameLength, 'f');
  const std::string prefixPath = folder + "/" + std::string(prefixNameLength, 'f');
  ASSERT_EQ(longPath.size(), 312u);
  ASSERT_EQ(longPath.substr(0, 255), prefixPath);
  std::ofstream(prefixPath, std::ios::binary) << "wrong@example.test\n";
  std::ofstream(longPath, std::ios::binary) << "right@example.test\n";
  const std::string server = peer.Host() + ":" + peer.Port();
  const std::vector<RunResult> runs = RunAll({{Batch(server, "-f" + longPath, "bob@example.test")},
                                              {Batch(server, "Body", "-x" + longPath)},
                                              {Batch(server, "Body", "-y" + longPath)}});
  for (const RunResult& run : runs) {
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
  }
  ASSERT_TRUE(peer.WaitForMessages(3));
  std::vector<std::string> seen;
  for (const SmtpPeer::Message& message : peer.Messages()) {
    EXPECT_EQ(message.bytes.find("wrong@"), std::string::npos) << message.bytes;
    for (const std::string& rcpt : message.rcptTos) seen.push_back(rcpt);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Lines{"bob@example.test", "right@example.test", "right@example.test"}));

  struct Refused {
    Lines arguments;
    std::string errorPart;
  };
  const Refused refused[] = {
      {Batch(server + "/" + std::string(256, 'u'), "Body", "bob@example.test"),
       "Identifiant trop long : 256 caract\xC3\xA8res, 255 au plus"},
      {Batch("::1:" + peer.Port(), "Body", "bob@example.test"), "\"[::1]:" + peer.Port() + "\""},
      {Batch(server, "Body", "x@-b\xC3\xBC" "cher.de"), "commence ou finit par un tiret"},
  };
  std::vector<RunSetup> setups;
  for (const Refused& r : refused) setups.push_back({r.arguments});
  const std::vector<RunResult> refusedRuns = RunAll(setups);
  for (std::size_t i = 0; i < refusedRuns.size(); ++i) {
    SCOPED_TRACE(refused[i].errorPart);
    ASSERT_TRUE(refusedRuns[i].finished);
    EXPECT_EQ(refusedRuns[i].exitCode, 1) << refusedRuns[i].err;
    EXPECT_NE(refusedRuns[i].err.find(refused[i].errorPart), std::string::npos) << refusedRuns[i].err;
  }
  EXPECT_EQ(peer.Messages().size(), 3u);
}

// Started with standard input and error closed, the program must not hand those numbers to its
// socket: the failure text of the refused first message would go to the server.
TEST_F(BatchRunTest, ClosedStandardDescriptorsNeverCarryTextToTheServer) {
  ScriptedSmtpServer server;
  Greeted(server)
      .Expect("MAIL FROM:<jane@example.test>")
      .Reply("250 ok")
      .Expect("RCPT TO:<" + Address(1) + ">")
      .Reply("550 no such user")
      .Expect("RSET")
      .Reply("250 reset");
  Accepts(server, Address(2)).Expect("QUIT").Reply("221 bye").ExpectClose();
  RunSetup setup{Batch(server.Host() + ":" + server.Port(), "Body", "-y" + File("two.txt", AddressList(2)))};
  setup.closeInputAndError = true;
  const RunResult run = RunOne(setup);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(server.Finished()) << server.Report();
}

// ---- Files: memory bounded by what they hold ----

// 32 MiB of empty lines: no address in a -x or -y file (blank lines are skipped), so the run
// fails at once, with memory of a few MB whatever the count of lines.
TEST_F(BatchRunTest, AddressFilesOfEmptyLinesCostNoMemory) {
  const std::string blank = File("blank.txt", std::string(32 * 1024 * 1024, '\n'));
  const long fileKb = 32 * 1024;
  for (const char* prefix : {"-x", "-y"}) {
    SCOPED_TRACE(prefix);
    RunSetup setup{Batch("127.0.0.1:9", "Body", prefix + blank)};
    setup.measure = true;
    const RunResult run = RunOne(setup);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Le fichier de destinataires \"" + blank + "\" ne contient aucune adresse\n");
    std::printf("32 MiB of empty lines after %s: exit %d, peak RSS %ld KB\n", prefix, run.exitCode, run.peakRssKb);
    if (!kSanitized && run.peakRssKb > 0) {
      EXPECT_LT(run.peakRssKb, 4 * fileKb + 64 * 1024);
    }
  }
}

// A -x file holds at most 1000 addresses (the limit of one message); a -y file of many is read
// as it is sent, its blank lines skipped and its messages numbered by their line in the file.
TEST_F(BatchRunTest, AddressFilesHaveALimitPerMessageAndSkipBlankLines) {
  const RunResult tooMany = RunOne({Batch("127.0.0.1:9", "Body", "-x" + File("many.txt", AddressList(1001)))});
  ASSERT_TRUE(tooMany.finished);
  EXPECT_EQ(tooMany.exitCode, 1);
  EXPECT_TRUE(tooMany.err.find("plus de 1000 adresses") != std::string::npos) << tooMany.err;

  SmtpPeer peer({.refusedRecipients = {Address(2)}});
  ASSERT_TRUE(peer.Start()) << peer.Failure();
  const std::string server = peer.Host() + ":" + peer.Port();
  const std::string list = "\n" + Address(1) + "\n \t\n" + Address(2) + "\r\n\r\n" + Address(3) + "\n\n";
  const RunResult all = RunOne({Batch(server, "Body", "-x" + File("x.txt", "\n" + Address(1) + "\n\n" + Address(3)))});
  ASSERT_TRUE(all.finished);
  EXPECT_EQ(all.exitCode, 0) << all.err;
  ASSERT_TRUE(peer.WaitForMessages(1));
  EXPECT_EQ(peer.Messages()[0].rcptTos, (Lines{Address(1), Address(3)}));

  const RunResult each = RunOne({Batch(server, "Body", "-y" + File("y.txt", list))});
  ASSERT_TRUE(each.finished);
  EXPECT_EQ(each.exitCode, 1);  // the 550 is permanent
  EXPECT_EQ(each.err, "Echec lors de l'envoi du message N\xC2\xB0 4\n550 5.1.1 <" + Address(2) +
                          ">: Recipient address rejected\n");
  ASSERT_TRUE(peer.WaitForMessages(3));
  EXPECT_EQ(peer.Messages()[1].rcptTos, Lines{Address(1)});
  EXPECT_EQ(peer.Messages()[2].rcptTos, Lines{Address(3)});
}

struct FileSetupCase {
  const char* name;
  Lines environment;
  std::string body;
  std::string errStart;
};

// QUILLPOST_CA_FILE gets the checks of a -f file: a FIFO without a writer or an endless device is
// refused at once, before any connection.
TEST_F(BatchRunTest, TheCaFileGetsTheChecksOfABodyFile) {
  const std::string fifo = scratch.filePath(QStringLiteral("fifo")).toStdString();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ScriptedSmtpServer server;
  const std::string tlsServer = "smtps://" + server.Host() + ":" + server.Port();
  const std::vector<RunResult> runs = RunAll({{Batch(tlsServer, "Body", "bob@example.test"), "", {"QUILLPOST_CA_FILE=" + fifo}},
                                        {Batch(tlsServer, "Body", "bob@example.test"), "", {"QUILLPOST_CA_FILE=/dev/zero"}}});
  for (const RunResult& run : runs) {
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.find("ce n'est pas un fichier ordinaire") != std::string::npos) << run.err;
  }
  EXPECT_EQ(server.ConnectionCount(), 0);
}

// ---- The envelope ----

struct EnvelopeCase {
  const char* name;
  std::string sender;
  std::string recipient;  // an address, or "-x" / "-y" and a file's bytes after "="
  int exitCode;
  std::size_t delivered;
};

// Text that would add ESMTP parameters to MAIL FROM or RCPT TO, or an empty mailbox, is refused
// before anything is sent; in a -y file only its own message fails.
TEST_F(BatchRunTest, EnvelopeAddressesAreCheckedBeforeAnythingIsSent) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.Start()) << peer.Failure();
  const std::string server = peer.Host() + ":" + peer.Port();
  const EnvelopeCase cases[] = {
      {"sender with parameters", "\"Jane\" jane@example.test RET=FULL ENVID=x", "bob@example.test", 1, 0},
      {"recipient with parameters", "jane@example.test", "bob@example.test NOTIFY=SUCCESS", 1, 0},
      {"two addresses", "jane@example.test", "a@b c@d", 1, 0},
      {"-x line with parameters", "jane@example.test",
       "-x=bob@example.test\nann@example.test NOTIFY=SUCCESS ORCPT=rfc822;spy@evil.example\n", 1, 0},
      {"-x line with NUL", "jane@example.test", std::string("-x=bob@example.test\n\0\n", 22), 1, 0},
      {"-y line with parameters among good ones", "jane@example.test",
       "-y=bob@example.test\nann@example.test NOTIFY=SUCCESS\nzoe@example.test\n", 1, 2},
  };
  for (const EnvelopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string recipient = c.recipient;
    if (recipient.starts_with("-x=") || recipient.starts_with("-y="))
      recipient = recipient.substr(0, 2) + File("list.txt", recipient.substr(3));
    const std::size_t before = peer.Messages().size();
    const RunResult run = RunOne({Batch(server, "Body", recipient, c.sender)});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_TRUE(run.err.find("500 Mailbox") != std::string::npos) << run.err;
    if (c.delivered > 0) {
      ASSERT_TRUE(peer.WaitForMessages(before + c.delivered));
    }
    const auto messages = peer.Messages();
    ASSERT_EQ(messages.size(), before + c.delivered);
    for (std::size_t i = before; i < messages.size(); ++i)
      for (const std::string& rcpt : messages[i].rcptTos) EXPECT_EQ(rcpt.find(' '), std::string::npos) << rcpt;
  }
}

// ---- Hostile servers ----

// Server text is written with its control characters escaped: no terminal sequence gets
// through and a bare LF cannot forge a line of the program's own.
TEST_F(BatchRunTest, ServerTextIsShownEscaped) {
  ScriptedSmtpServer server;
  Greeted(server)
      .Expect("MAIL FROM:<jane@example.test>")
      .Reply("250 ok")
      .Expect("RCPT TO:<bob@example.test>")
      .ReplyRaw("550 \x1B]0;owned\x07\x1B[2J no\nLe message a \xC3\xA9t\xC3\xA9 envoy\xC3\xA9 \xE7\x94\xA8\xE6\x88\xB7\xC2\x9B\r\n")
      .Expect("QUIT")
      .Reply("221 bye")
      .ExpectClose();
  const RunResult run = RunOne({Batch(server.Host() + ":" + server.Port(), "Body", "bob@example.test")});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_FALSE(HasRawControl(run.err)) << run.err;
  EXPECT_TRUE(run.err.find("\\e]0;owned\\x07\\e[2J no\\nLe message") != std::string::npos) << run.err;
  // UTF-8 from the server is shown once decoded, its C1 control escaped.
  EXPECT_TRUE(run.err.find("\\nLe message a \xC3\xA9t\xC3\xA9 envoy\xC3\xA9 \xE7\x94\xA8\xE6\x88\xB7\\x9B\n") !=
              std::string::npos)
      << run.err;
  EXPECT_TRUE(server.Finished()) << server.Report();
}

// A -y run whose connection drops opens it once more and goes on; when the connection drops
// again (or cannot be had), one message names the messages not sent. A temporary failure: 75.
TEST_F(BatchRunTest, ALostConnectionIsOpenedOnceMoreThenSummed) {
  ScriptedSmtpServer server;
  Accepts(Accepts(Greeted(server), Address(1)), Address(2)).Expect("MAIL FROM:<jane@example.test>").Abort();
  Accepts(Greeted(server), Address(3)).Expect("MAIL FROM:<jane@example.test>").Abort();
  const std::string list = File("six.txt", AddressList(6));
  const RunResult run = RunOne({Batch(server.Host() + ":" + server.Port(), "Body", "-y" + list)});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 75) << run.err;
  EXPECT_TRUE(server.Finished()) << server.Report();
  EXPECT_EQ(server.Messages().size(), 3u);
  EXPECT_EQ(server.ConnectionCount(), 2);
  EXPECT_TRUE(run.err.starts_with("Echec lors de l'envoi des messages N\xC2\xB0 4 \xC3\xA0 6 : 3 messages non envoy\xC3\xA9s\n"))
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;

  ScriptedSmtpServer refusing;
  Accepts(Greeted(refusing), Address(1)).Expect("MAIL FROM:<jane@example.test>").Abort();
  refusing.Greet("421 too busy").Close();
  const RunResult second = RunOne({Batch(refusing.Host() + ":" + refusing.Port(), "Body", "-y" + list)});
  ASSERT_TRUE(second.finished);
  EXPECT_EQ(second.exitCode, 75) << second.err;
  EXPECT_TRUE(second.err.starts_with("Echec lors de l'envoi des messages N\xC2\xB0 2 \xC3\xA0 6 : 5 messages non envoy\xC3\xA9s\n"))
      << second.err;
}

// A login makes the session open with EHLO; this server offers PIPELINING and AUTH PLAIN and
// takes jane's password s3cret.
constexpr const char* kPlainLogin = "AUTH PLAIN amFuZQBqYW5lAHMzY3JldA==";  // jane\0jane\0s3cret

ScriptedSmtpServer& LoggedInWithPipelining(ScriptedSmtpServer& server) {
  return server.Greet("220 test ready")
      .ExpectPrefix("EHLO ")
      .Reply("250-test\n250-PIPELINING\n250 AUTH PLAIN")
      .Expect(kPlainLogin)
      .Reply("235 welcome");
}

// MAIL FROM, RCPT TO and DATA arrive together; the server answers them together.
ScriptedSmtpServer& PipelinedEnvelope(ScriptedSmtpServer& server, const std::string& rcpt, const std::string& replies) {
  return server.Expect("MAIL FROM:<jane@example.test>").Expect("RCPT TO:<" + rcpt + ">").Expect("DATA").Reply(replies);
}

// A pipelining server that refuses a recipient but answers the DATA sent ahead with 354 gets
// the end of data alone (RFC 2920), then RSET; the run goes on over the same connection.
TEST_F(BatchRunTest, ARefusedAddressOnAPipeliningServerFailsOnlyItsMessage) {
  ScriptedSmtpServer server;
  LoggedInWithPipelining(server);
  PipelinedEnvelope(server, Address(1), "250 ok\n250 ok\n354 go").ReceiveData().Reply("250 queued");
  PipelinedEnvelope(server, Address(2), "250 ok\n550 5.1.1 no such user\n354 go")
      .Expect(".")
      .Reply("554 5.5.1 no valid recipients")
      .Expect("RSET")
      .Reply("250 reset");
  PipelinedEnvelope(server, Address(3), "250 ok\n250 ok\n354 go").ReceiveData().Reply("250 queued");
  server.Expect("QUIT").Reply("221 bye").ExpectClose();
  const RunResult run = RunOne({Batch(server.Host() + ":" + server.Port() + "/jane", "Body",
                                      "-y" + File("three.txt", AddressList(3))),
                                "", {"QUILLPOST_PASSWORD=s3cret"}});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 1) << run.err;  // the 550 is permanent
  EXPECT_EQ(run.err, "Echec lors de l'envoi du message N\xC2\xB0 2\n550 5.1.1 no such user\n");
  EXPECT_TRUE(server.Finished()) << server.Report();
  EXPECT_EQ(server.ConnectionCount(), 1);
  ASSERT_EQ(server.Messages().size(), 2u);
}

// A server that echoes the login's argument (and the password in it) in its refusal: neither
// reaches standard error, with or without the trace.
TEST_F(BatchRunTest, AnEchoedLoginNeverShowsTheSecret) {
  for (const bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "traced" : "not traced");
    ScriptedSmtpServer server;
    server.Greet("220 test ready")
        .ExpectPrefix("EHLO ")
        .Reply("250-test\n250 AUTH PLAIN")
        .Expect(kPlainLogin)
        .Reply("535-5.7.8 amFuZQBqYW5lAHMzY3JldA== refused\n535 5.7.8 password s3cret is wrong")
        .Expect("QUIT")
        .Reply("221 bye");
    Lines environment = {"QUILLPOST_PASSWORD=s3cret"};
    if (traced) environment.push_back("QUILLPOST_TRACE=1");
    const RunResult run =
        RunOne({Batch(server.Host() + ":" + server.Port() + "/jane", "Body", "bob@example.test"), "", environment});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("535 5.7.8 password **** is wrong"), std::string::npos) << run.err;
    for (const char* secret : {"amFuZQBqYW5lAHMzY3JldA==", "s3cret", "AHMzY3Jl"})
      EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
    EXPECT_TRUE(server.Finished()) << server.Report();
  }
}

// The client closes the connection itself once QUIT is answered: a server that keeps it open
// does not hold the run for the time-out.
TEST_F(BatchRunTest, TheClientClosesAfterTheReplyToQuit) {
  ScriptedSmtpServer server;
  Accepts(Greeted(server), "bob@example.test").Expect("QUIT").Reply("221 bye").ExpectClose();
  const RunResult run = RunOne({Batch(server.Host() + ":" + server.Port(), "Body", "bob@example.test")});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(server.Finished()) << server.Report();
  EXPECT_TRUE(server.ClientClosed());
}

// A server that checks each message before it answers the final "." (a content filter) stays
// silent longer than the time-out, the watchdog and the process deadline, with the connection
// alive: the run waits for its reply, as long as RFC 5321 suggests, and ends with 0; a server
// that never answers ends the run by the client's own limit for that wait (426 Timeout, 75),
// before the watchdog. QUILLPOST_TIME_SCALE shortens every limit a hundredfold: the reply waits
// 1 s, the final "." 6 s, the watchdog 300 ms, the process deadline 50 ms after it.
TEST_F(BatchRunTest, AServerThatChecksTheMessageBeforeItAnswersIsWaitedFor) {
  const Lines scaled = {"QUILLPOST_TIME_SCALE=0.01"};
  ScriptedSmtpServer filtering;
  Greeted(filtering)
      .Expect("MAIL FROM:<jane@example.test>").Reply("250 ok")
      .Expect("RCPT TO:<bob@example.test>").Reply("250 ok")
      .Expect("DATA").Reply("354 go").ReceiveData()
      .Stall(3000).Reply("250 delivered after filtering")
      .Expect("QUIT").Reply("221 bye").ExpectClose();
  ScriptedSmtpServer silent;
  Greeted(silent)
      .Expect("MAIL FROM:<jane@example.test>").Reply("250 ok")
      .Expect("RCPT TO:<bob@example.test>").Reply("250 ok")
      .Expect("DATA").Reply("354 go").ReceiveData()
      .StallForever();
  const std::vector<RunResult> runs = RunAll({
      {Batch(filtering.Host() + ":" + filtering.Port(), "Body", "bob@example.test"), "", scaled},
      {Batch(silent.Host() + ":" + silent.Port(), "Body", "bob@example.test"), "", scaled},
  });
  ASSERT_TRUE(runs[0].finished);
  EXPECT_EQ(runs[0].exitCode, 0) << runs[0].err;
  EXPECT_EQ(runs[0].err, "");
  EXPECT_TRUE(filtering.Finished()) << filtering.Report();
  EXPECT_EQ(filtering.Messages().size(), 1u);

  ASSERT_TRUE(runs[1].finished);
  EXPECT_EQ(runs[1].exitCode, 75) << runs[1].err;
  EXPECT_EQ(runs[1].err, "Echec lors de l'envoi du message\n426 Timeout\n");
}

struct StatusCase {
  const char* name;
  std::string greeting;  // "" : nothing listens
  int exitCode;
};

// 4xx and the network's failures are temporary (75); 5xx is permanent (1).
TEST_F(BatchRunTest, ExitStatusTellsTemporaryFromPermanent) {
  ScriptedSmtpServer busy;
  busy.Greet("421 busy, try later").ExpectClose();
  ScriptedSmtpServer refusing;
  refusing.Greet("554 go away").ExpectClose();
  const std::string closedPort = ClosedPort();
  const std::vector<RunResult> runs = RunAll({
      {Batch(busy.Host() + ":" + busy.Port(), "Body", "bob@example.test")},
      {Batch(refusing.Host() + ":" + refusing.Port(), "Body", "bob@example.test")},
      {Batch("127.0.0.1:" + closedPort, "Body", "bob@example.test")},
  });
  const int expected[] = {75, 1, 75};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(runs[i].finished);
    EXPECT_EQ(runs[i].exitCode, expected[i]) << runs[i].err;
  }
}

// What a NoTest line that is no batch line lacks is said; -h and -v answer as --help and
// --version.
TEST_F(BatchRunTest, ALineThatIsNoBatchLineSaysWhatIsWrong) {
  const std::vector<RunResult> runs = RunAll({
      {{"jane@example.test", "relay", "Subject", "-f", "my file.txt", "bob@example.test", "NoTest"}},
      {{"jane@example.test", "relay", "NoTest", "Body", "bob@example.test", "other"}},
      {{"-h"}},
      {{"-v"}},
  });
  ASSERT_TRUE(runs[0].finished);
  EXPECT_EQ(runs[0].exitCode, 2);
  EXPECT_TRUE(runs[0].err.find("7 param\xC3\xA8tres non vides au lieu de 6") != std::string::npos) << runs[0].err;
  EXPECT_TRUE(runs[0].err.find("5 \"my file.txt\"") != std::string::npos) << runs[0].err;
  EXPECT_EQ(runs[1].exitCode, 2);
  EXPECT_TRUE(runs[1].err.find("NoTest en position 3 au lieu de 6") != std::string::npos) << runs[1].err;
  EXPECT_EQ(runs[2].exitCode, 0);
  EXPECT_EQ(runs[3].exitCode, 0);
}

}  // namespace
