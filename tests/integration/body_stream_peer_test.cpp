// The built program's body read while the message goes out, against aiosmtpd: "-f-" from a pipe
// (100 MiB arriving byte for byte, a producer that pauses), lines sent as written (indentation
// and trailing blanks kept), one body for every message of a "-y" list, and a read that fails
// midway, which must leave the server without a message.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/integration/peer_fixture.h"
#include "tests/integration/program_run.h"
#include "tests/mime/reference_codecs.h"

namespace {

// Runs the program headless, for up to two minutes (a large body takes its time). With input,
// its standard input is a pipe that cat fills from a file holding input, as a shell pipeline
// would; else it reads nothing.
ProgramRun RunWithInput(const QStringList& arguments, const std::string& input = {}) {
  ProgramOptions options;
  options.timeoutMs = 120000;
  if (input.empty())
    options.nullInput = true;
  else
    options.pipedInput = input;
  return RunProgram(arguments, options);
}

// Lines as a user writes them: indented with spaces and TABs, trailing blanks, leading dots.
const char* const kShapedLines[] = {
    "| name  | size |", "  two spaces", "\ttab then text", "text then blanks  \t", ".", ".leading dot",
    "", "   ", "\xE9t\xE9 8-bit",
};

// Each shaped line once, then again with its number, until the body holds atLeastBytes. With
// padding, every line is also made long (about 900 bytes, the shaped text at both its ends), which
// a large body needs for the peer to keep pace: it spends its time per line.
std::string ShapedBody(std::size_t atLeastBytes, std::size_t padding = 0) {
  std::string body;
  for (std::size_t i = 0; body.size() < atLeastBytes || i < std::size(kShapedLines); ++i) {
    const std::string shaped = kShapedLines[i % std::size(kShapedLines)];
    body += shaped + " " + std::to_string(i);
    if (padding > 0) body += " " + std::string(padding, static_cast<char>('a' + i % 26)) + " " + shaped;
    body += "\r\n";
  }
  return body;
}

// Runs script through /bin/sh with the program as "$0" and arguments as "$@", as a cron line
// would: its standard input is whatever the script gives it.
ProgramRun RunThroughShell(const QString& script, const QStringList& arguments,
                           const QProcessEnvironment& environment = HeadlessEnvironment()) {
  QProcess shell;
  shell.setProcessEnvironment(environment);
  shell.start("/bin/sh", QStringList{"-c", script, QStringLiteral(QP_PROGRAM_PATH)} + arguments);
  ProgramRun run;
  run.finished = shell.waitForFinished(60000);
  if (!run.finished) shell.kill();
  run.exitCode = shell.exitStatus() == QProcess::NormalExit ? shell.exitCode() : -1;
  run.err = shell.readAllStandardError().toStdString();
  return run;
}

class BodyStreamPeerTest : public PeerFixture {
 protected:
  // The body as the sender wrote it: an 8-bit body goes quoted-printable on these sessions (the
  // peer is greeted with HELO, so it offers no 8BITMIME), and is decoded here.
  static std::string BodyOf(const std::string& message) {
    const std::size_t end = message.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    const std::string body = message.substr(end + 4);
    if (message.substr(0, end).find("Content-Transfer-Encoding: quoted-printable") == std::string::npos) return body;
    std::string decoded;
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t lineEnd = std::min(body.find("\r\n", at), body.size());
      const std::string_view line = std::string_view(body).substr(at, lineEnd - at);
      const std::optional<std::string> bytes = reference::DecodeQuotedPrintable(line, false);
      if (!bytes) return "malformed quoted-printable: " + std::string(line);
      decoded += *bytes;
      if (!line.ends_with('=')) decoded += "\r\n";  // a real line break, not a soft one
      at = lineEnd + 2;
    }
    return decoded;
  }
};

TEST_F(BodyStreamPeerTest, EveryBodySourceSendsItsLinesAsWritten) {
  StartPeer();
  const std::string body = ShapedBody(0);
  struct Case {
    const char* name;
    QString bodyParameter;
    std::string input;
  };
  const Case cases[] = {
      {"-f file", "-f" + File("body.txt", body), ""},
      {"-f- pipe", "-f-", body},
      {"typed text", QString::fromLatin1(body.data(), static_cast<qsizetype>(body.size() - 2)), ""},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = RunWithInput({"jane@example.test", server, "s", c.bodyParameter, "bob@example.test", "NoTest"},
                                        c.input);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ASSERT_TRUE(peer->WaitForMessages(++sent));
    EXPECT_EQ(BodyOf(peer->Messages().back().bytes), body);
  }
}

TEST_F(BodyStreamPeerTest, HundredMegabytesFromAPipeArriveByteForByte) {
  StartPeer({.noSizeLimit = true});
  const std::string body = ShapedBody(100u << 20, 900);
  const ProgramRun run = RunWithInput({"jane@example.test", server, "Journal", "-f-", "bob@example.test", "NoTest"}, body);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ASSERT_TRUE(peer->WaitForMessages(1, 30000));
  const std::string received = BodyOf(peer->Messages().at(0).bytes);
  EXPECT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body) << "the bodies differ";
}

// Each message of a "-y" list carries the whole body: a file is read again from its start, a
// pipe is held.
TEST_F(BodyStreamPeerTest, EachMessageOfAListGetsTheWholeBody) {
  StartPeer();
  const std::string body = ShapedBody(200000);
  const QString addresses = "-y" + File("addresses.txt", "one@example.test\r\ntwo@example.test\r\n");
  struct Case {
    const char* name;
    QString bodyParameter;
    std::string input;
  };
  const Case cases[] = {{"-f file", "-f" + File("list-body.txt", body), ""}, {"-f- pipe", "-f-", body}};
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = RunWithInput({"jane@example.test", server, "s", c.bodyParameter, addresses, "NoTest"}, c.input);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    sent += 2;
    ASSERT_TRUE(peer->WaitForMessages(sent));
    const std::vector<SmtpPeer::Message> messages = peer->Messages();
    EXPECT_EQ(BodyOf(messages[sent - 2].bytes), body);
    EXPECT_EQ(BodyOf(messages[sent - 1].bytes), body);
  }
}

// A line that cannot be taken (longer than 32 MiB) after the first block: it is found when the
// body (a file, or standard input kept whole) is read through for its charset, before
// connecting, so the server never sees a message.
TEST_F(BodyStreamPeerTest, AReadFailingMidwayLeavesNoTruncatedMessage) {
  StartPeer({.noSizeLimit = true});
  const std::string broken = ShapedBody(300000) + std::string(33u << 20, '\0');  // NUL bytes, no line end
  const QString path = File("broken.txt", broken);
  struct Case {
    const char* name;
    QString bodyParameter;
    std::string input;
    std::string expectedErr;
  };
  const Case cases[] = {
      {"-f- pipe", "-f-", broken, "Impossible de lire l'entr\xC3\xA9" "e standard : ligne de plus de 32 Mo\n"},
      {"-f file", "-f" + path, "",
       "Impossible de lire le fichier \"" + path.toStdString() + "\" : ligne de plus de 32 Mo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = RunWithInput({"jane@example.test", server, "s", c.bodyParameter, "bob@example.test", "NoTest"},
                                        c.input);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.starts_with(c.expectedErr)) << run.err;
    EXPECT_FALSE(peer->WaitForMessages(1, 1000));
  }
}

// Standard input belongs to the caller: it is read to its end before the send and its limits
// start, so a producer that pauses longer than the watchdog (shortened here to 1 s, its process
// deadline 5 s later) still has its report sent whole.
TEST_F(BodyStreamPeerTest, AProducerThatPausesLongerThanTheWatchdogIsSentWhole) {
  StartPeer();
  QProcessEnvironment environment = HeadlessEnvironment();
  environment.insert("QUILLPOST_TIME_SCALE", "0.034");  // a watchdog of about 1 s
  const ProgramRun run = RunThroughShell(
      "(printf 'first part\\n'; sleep 7; printf 'report\\n') | \"$0\" \"$@\"",
      {"jane@example.test", server, "s", "-f-", "bob@example.test", "NoTest"}, environment);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ASSERT_TRUE(peer->WaitForMessages(1));
  EXPECT_EQ(BodyOf(peer->Messages()[0].bytes), "first part\r\nreport\r\n");
}

// Standard input is kept in a temporary file while it is read: when that file cannot be made or
// written (a missing folder, a file size limit as a full disk would), the run says so, with
// the system's reason, and nothing is sent.
TEST_F(BodyStreamPeerTest, StandardInputThatCannotBeKeptStopsBeforeConnecting) {
  StartPeer();
  struct Case {
    const char* name;
    QString temporaryFolder;
    QString script;
    std::string reason;
  };
  const Case cases[] = {
      {"missing folder", dir.filePath("missing"), "echo report | \"$0\" \"$@\"",
       "fichier ou dossier introuvable"},
      // Past the limit a write fails (EFBIG) instead of raising SIGXFSZ, which is ignored.
      {"write fails midway", dir.path(), "trap '' XFSZ; ulimit -f 64; head -c 1048576 /dev/zero | tr '\\0' a | \"$0\" \"$@\"",
       "fichier trop volumineux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QProcessEnvironment environment = HeadlessEnvironment();
    environment.insert("TMPDIR", c.temporaryFolder);
    const ProgramRun run =
        RunThroughShell(c.script, {"jane@example.test", server, "s", "-f-", "bob@example.test", "NoTest"}, environment);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    const std::string expected = "Impossible d'\xC3\xA9" "crire l'entr\xC3\xA9" "e standard dans un fichier temporaire (dossier \"" +
                                 c.temporaryFolder.toStdString() + "\") : " + c.reason + "\n";
    EXPECT_TRUE(run.err.starts_with(expected)) << run.err;
    EXPECT_FALSE(peer->WaitForMessages(1, 500));
  }
}

// An unreadable standard input fails before any connection, as an unreadable file does.
TEST_F(BodyStreamPeerTest, StandardInputThatCannotBeReadStopsBeforeConnecting) {
  StartPeer();
  QProcess shell;
  shell.setProcessEnvironment(HeadlessEnvironment());
  shell.start("/bin/sh", {"-c", QStringLiteral("exec \"$0\" jane@example.test \"$1\" s -f- bob@example.test NoTest < /"),
                          QStringLiteral(QP_PROGRAM_PATH), server});
  ASSERT_TRUE(shell.waitForFinished(30000));
  EXPECT_EQ(shell.exitCode(), 1);
  const std::string err = shell.readAllStandardError().toStdString();
  EXPECT_TRUE(err.starts_with("Impossible de lire l'entr\xC3\xA9" "e standard : ")) << err;
  EXPECT_FALSE(peer->WaitForMessages(1, 500));
}

}  // namespace
