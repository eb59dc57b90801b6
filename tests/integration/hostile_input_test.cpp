// The built program, run headless, given input meant to break it: line breaks in every
// parameter and in the lines of address files, invalid UTF-8, the longest parameter the system
// passes, huge or endless files, a folder, a FIFO and a device in place of a file, an address
// file of 100 000 lines. Each run must end by itself with a clear message and the right exit
// status, inject nothing into the dialogue or the message (what the server received is
// checked), and stay within a memory bound (the peak resident size of the program is measured).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QHostAddress>
#include <QTcpServer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/smtp_peer.h"

extern char** environ;

namespace {

using Lines = std::vector<std::string>;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // memory figures and run times mean little under ASan
#else
constexpr bool kSanitized = false;
#endif

struct ProgramRun {
  int spawnError = 0;  // what the system said when the program could not be started
  bool finished = false;
  int exitCode = -1;
  std::string err;
  long peakRssKb = -1;  // KB; -1 when it could not be measured
  double seconds = 0;
};

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

constexpr const char* kTimeProgram = "/usr/bin/time";

// Runs the program without a display, standard error into a file, and measures its peak
// resident size with /usr/bin/time (when the system has it; else peakRssKb stays -1). The
// measure must come from a small parent: the child of this test process inherits the test's own
// peak in its figure (its memory is shared with the test's until it starts the program).
ProgramRun RunProgram(const Lines& arguments, const std::string& scratchDir, int timeoutMs = 30000) {
  const bool measured = access(kTimeProgram, X_OK) == 0;
  const std::string rssPath = scratchDir + "/peak-rss.txt";
  Lines command;
  if (measured) command = {kTimeProgram, "-f", "%M", "-o", rssPath};
  command.push_back(QP_PROGRAM_PATH);
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  Lines environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const bool display = variable.starts_with("DISPLAY=") || variable.starts_with("WAYLAND_DISPLAY=") ||
                         variable.starts_with("QT_QPA_PLATFORM=");
    if (!display) environment.push_back(variable);
  }
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  const std::string errPath = scratchDir + "/stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group, killed whole
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  ProgramRun run;
  const auto start = std::chrono::steady_clock::now();
  run.spawnError = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (run.spawnError != 0) return run;

  int status = 0;
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  pid_t ended = 0;
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  run.finished = ended == pid;
  if (!run.finished) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = ReadWhole(errPath);
  if (measured) {
    // The figure is the last line; a line before it tells how the program ended.
    const std::string figure = ReadWhole(rssPath);
    if (figure.find("terminated by signal") != std::string::npos) run.exitCode = -1;
    const std::size_t lastLine = figure.find_last_not_of("\n");
    if (lastLine != std::string::npos) {
      const std::size_t lineStart = figure.rfind('\n', lastLine);
      run.peakRssKb = std::atol(figure.c_str() + (lineStart == std::string::npos ? 0 : lineStart + 1));
    }
  }
  return run;
}

// Header lines whose field name is not one the program writes: an injected header shows here.
Lines ForeignHeaderLines(const Lines& header) {
  static const Lines known = {"From:", "To:", "Subject:", "Sender:", "Mime-Version:", "Content-Type:",
                              "Date:", "Message-ID:", "X-Mailer:"};
  Lines foreign;
  for (const std::string& line : header) {
    const bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    const bool isKnown = std::any_of(known.begin(), known.end(), [&](const std::string& name) {
      return line.starts_with(name);
    });
    if (!folded && !isKnown) foreign.push_back(line);
  }
  return foreign;
}

const std::string kSendFailed = "Echec lors de l'envoi du message\n";
const std::string kConnectionFailed = "Impossible d'ouvrir une connexion avec ce serveur\n";

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.isValid());
    peer = std::make_unique<SmtpPeer>();
    ASSERT_TRUE(peer->Start()) << peer->Failure();
    server = peer->Host() + ":" + peer->Port();
  }

  std::string Path(const std::string& name) const { return scratch.filePath(QString::fromStdString(name)).toStdString(); }

  std::string File(const std::string& name, const std::string& bytes) const {
    const std::string path = Path(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  ProgramRun Batch(const std::string& sender, const std::string& serverArgument, const std::string& subject,
                   const std::string& body, const std::string& recipient, int timeoutMs = 30000) {
    return RunProgram({sender, serverArgument, subject, body, recipient, "NoTest"},
                      scratch.path().toStdString(), timeoutMs);
  }

  // Messages the peer has received since the last call.
  std::vector<SmtpPeer::Message> NewMessages(std::size_t expected) {
    if (expected > 0) {
      EXPECT_TRUE(peer->WaitForMessages(seen + expected));
    }
    std::vector<SmtpPeer::Message> all = peer->Messages();
    std::vector<SmtpPeer::Message> fresh(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end());
    seen = all.size();
    return fresh;
  }

  QTemporaryDir scratch;
  std::unique_ptr<SmtpPeer> peer;
  std::string server;
  std::size_t seen = 0;
};

// ---- Line breaks and invalid UTF-8 in every parameter ----

struct ParameterCase {
  const char* name;
  int index;              // 1 sender, 2 server, 3 subject, 4 body, 5 recipient
  std::string value;      // with a placeholder "{server}" for the peer's address
  int exitCode;
  std::string errStart;   // standard error starts so ("" = it is empty)
  std::size_t delivered;  // messages the peer accepts
  std::string mailFrom = "jane@example.test";
  std::string rcptTo = "bob@example.test";
};

// A loopback port on which nothing listens: one that was just in use.
std::string ClosedPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return std::to_string(probe.serverPort());
}

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  if (const std::size_t at = text.find(what); at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

TEST_F(HostileInputTest, ParametersCanNeitherInjectNorPassUnnoticed) {
  const std::string evil = "RCPT TO:<evil@example.test>";
  const std::string invalidUtf8 = "caf\xE9\xFF";
  const std::string invalidMessage = "Param\xC3\xA8tre ";  // "Paramètre N : texte UTF-8 invalide ..."
  const ParameterCase cases[] = {
      {"sender with CR LF", 1, "jane@example.test\r\nRSET", 1, kSendFailed + "500 Mailbox", 0},
      // The mailbox is what stands in angle brackets; the rest, line break included, is the
      // name, which the From header folds.
      {"sender with CR LF before an address in brackets", 1, "jane@example.test\r\n" + evil, 0, "", 1,
       "evil@example.test"},
      {"sender with LF", 1, "jane@example.test\nRSET", 1, kSendFailed + "500 Mailbox", 0},
      {"sender with CR", 1, "jane@example.test\rRSET", 1, kSendFailed + "500 Mailbox", 0},
      {"server with CR LF", 2, "{server}\r\nRSET", 1, kConnectionFailed, 0},
      {"server with LF in the user name", 2, "{server}/jane\nRSET", 0, "", 1},
      {"subject with CR LF", 3, "Hello\r\nBcc: evil@example.test", 0, "", 1},
      {"subject with LF", 3, "Hello\nBcc: evil@example.test", 0, "", 1},
      {"subject with CR", 3, "Hello\rBcc: evil@example.test", 0, "", 1},
      {"subject with CR LF CR LF (a body of its own)", 3, "Hello\r\n\r\nforged body", 0, "", 1},
      {"body with the end-of-data line and a command", 4, "one\r\n.\r\nMAIL FROM:<evil@example.test>", 0, "", 1},
      {"body file name with CR LF", 4, "-f/nonexistent\r\nRSET", 1, "Impossible de lire le fichier", 0},
      {"recipient with CR LF", 5, "bob@example.test\r\nRSET", 1, kSendFailed + "500 Mailbox", 0},
      {"recipient with LF", 5, "bob@example.test\nRSET", 1, kSendFailed + "500 Mailbox", 0},
      {"recipient with CR LF before an address in brackets", 5, "bob@example.test\r\n" + evil, 0, "", 1,
       "jane@example.test", "evil@example.test"},
      {"-x file name with LF", 5, "-x/nonexistent\nRSET", 1, "Impossible de lire le fichier", 0},
      {"invalid UTF-8 in the sender", 1, "jane" + invalidUtf8 + "@example.test", 1, invalidMessage + "1 :", 0},
      {"invalid UTF-8 in the server", 2, "{server}" + invalidUtf8, 1, invalidMessage + "2 :", 0},
      {"invalid UTF-8 in the subject", 3, invalidUtf8, 1, invalidMessage + "3 :", 0},
      {"invalid UTF-8 in the body", 4, invalidUtf8, 1, invalidMessage + "4 :", 0},
      {"invalid UTF-8 in the recipient", 5, "bob" + invalidUtf8 + "@example.test", 1, invalidMessage + "5 :", 0},
  };
  for (const ParameterCase& c : cases) {
    SCOPED_TRACE(c.name);
    Lines parameters = {"jane@example.test", server, "Subject", "Body", "bob@example.test"};
    parameters[static_cast<std::size_t>(c.index - 1)] = Replace(c.value, "{server}", server);
    const ProgramRun run = Batch(parameters[0], parameters[1], parameters[2], parameters[3], parameters[4]);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    if (c.errStart.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(run.err.starts_with(c.errStart)) << run.err;
    }
    const auto messages = NewMessages(c.delivered);
    ASSERT_EQ(messages.size(), c.delivered);
    for (const SmtpPeer::Message& message : messages) {
      EXPECT_EQ(message.rcptTos, Lines{c.rcptTo});
      EXPECT_EQ(message.mailFrom, c.mailFrom);
      const auto [header, body] = SplitMessage(message.bytes);
      EXPECT_EQ(ForeignHeaderLines(header), Lines{}) << message.bytes;
      if (c.index == 4) {
        EXPECT_EQ(body, (Lines{"one", ".", "MAIL FROM:<evil@example.test>"}));
      } else {
        EXPECT_EQ(body, Lines{"Body"});
      }
    }
  }
}

// Every line of an address file is one address: a CR or LF in it ends the line, so the server
// gets one well-formed RCPT TO per line (of what the file's author wrote) and nothing more.
TEST_F(HostileInputTest, AddressFileLinesAreAddressesAndNothingElse) {
  const std::string list = File("list.txt",
                                "bob@example.test\rann@example.test\nzoe@example.test\r\n"
                                "Bcc: evil@example.test\r\n");
  const ProgramRun all = Batch("jane@example.test", server, "s", "Body", "-x" + list);
  ASSERT_TRUE(all.finished);
  EXPECT_EQ(all.exitCode, 0) << all.err;
  auto messages = NewMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rcptTos, (Lines{"bob@example.test", "ann@example.test", "zoe@example.test", "evil@example.test"}));
  EXPECT_EQ(ForeignHeaderLines(SplitMessage(messages[0].bytes).header), Lines{}) << messages[0].bytes;

  const ProgramRun each = Batch("jane@example.test", server, "s", "Body",
                                "-y" + File("each.txt", "bob@example.test\rann@example.test\n"));
  ASSERT_TRUE(each.finished);
  EXPECT_EQ(each.exitCode, 0) << each.err;
  messages = NewMessages(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].rcptTos, Lines{"bob@example.test"});
  EXPECT_EQ(messages[1].rcptTos, Lines{"ann@example.test"});
  EXPECT_EQ(SplitMessage(messages[1].bytes).header[1], "To: ann@example.test");
}

// ---- Size: the longest parameter, large files, endless files ----

// Linux passes no single parameter over 128 KiB (execve refuses it with E2BIG). The longest one
// it passes, a single word, goes out as encoded words on lines of their own: no header line
// over the limit, and the subject arrives whole.
TEST_F(HostileInputTest, TheLongestSubjectTheSystemPassesGoesOutWhole) {
  const ProgramRun tooLong = Batch("jane@example.test", server, std::string(1024 * 1024, 's'), "Body", "bob@example.test");
  EXPECT_EQ(tooLong.spawnError, E2BIG);

  const std::string subject(128 * 1024 - 1, 's');
  const ProgramRun run = Batch("jane@example.test", server, subject, "Body", "bob@example.test");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto messages = NewMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  std::string decoded;
  bool inSubject = false;
  for (const std::string& line : SplitMessage(messages[0].bytes).header) {
    EXPECT_LE(line.size(), 998u);
    if (!line.starts_with(" ") && !line.starts_with("\t")) inSubject = line.starts_with("Subject:");
    if (!inSubject) continue;
    const std::size_t word = line.find("=?us-ascii?Q?");
    ASSERT_NE(word, std::string::npos) << line;
    ASSERT_TRUE(line.ends_with("?=")) << line;
    decoded += line.substr(word + 13, line.size() - word - 15);
  }
  EXPECT_EQ(decoded, subject);
  std::printf("subject of %zu bytes: exit %d, peak RSS %ld KB, %.2f s\n", subject.size(), run.exitCode,
              run.peakRssKb, run.seconds);
  if (!kSanitized) {
    EXPECT_LT(run.peakRssKb, 64 * 1024);
  }
}

struct FileCase {
  const char* name;
  std::string argument;  // body ("-f...") or recipient ("-x...", "-y...")
  bool isBody;
  std::string reason;    // after "Impossible de lire le fichier \"name\" : "
};

// Files that are not read: each is refused with its reason before any connection, at once, and
// with no more memory than a normal run. (A body file has no size limit: it is read while the
// message goes out; body_stream_peer_test sends large ones.)
TEST_F(HostileInputTest, FilesThatAreNotReadAreRefusedAtOnce) {
  const std::string folder = Path("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // 100 MB of ordinary text lines, written here and removed at the end of the test.
  const std::string huge = Path("huge.txt");
  {
    std::ofstream out(huge, std::ios::binary);
    const std::string block = [] {
      std::string lines;
      for (int i = 0; i < 1024; ++i) lines += std::string(98, 'a' + i % 26) + "\r\n";
      return lines;
    }();
    for (int i = 0; i < 1000; ++i) out << block;  // 1024 * 100 * 1000 bytes
  }
  const std::string notRegular = "ce n'est pas un fichier ordinaire";
  const std::string tooLarge = "fichier trop volumineux (plus de 32 Mo)";
  const FileCase cases[] = {
      {"folder as -f", "-f" + folder, true, "c'est un dossier"},
      {"FIFO without a writer as -f", "-f" + fifo, true, notRegular},
      {"FIFO without a writer as -x", "-x" + fifo, false, notRegular},
      {"FIFO without a writer as -y", "-y" + fifo, false, notRegular},
      {"endless device as -f", "-f/dev/zero", true, notRegular},
      {"address file of 100 MB", "-x" + huge, false, tooLarge},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = Batch("jane@example.test", server, "s", c.isBody ? c.argument : "Body",
                                 c.isBody ? "bob@example.test" : c.argument, 10000);
    ASSERT_TRUE(run.finished) << "still running after 10 s";
    EXPECT_EQ(run.exitCode, 1);
    const std::string fileName = c.argument.substr(2);
    EXPECT_EQ(run.err, "Impossible de lire le fichier \"" + fileName + "\" : " + c.reason + "\n");
    std::printf("%-28s exit %d, peak RSS %6ld KB, %.2f s\n", c.name, run.exitCode, run.peakRssKb, run.seconds);
    if (!kSanitized) {
      EXPECT_LT(run.peakRssKb, 64 * 1024);
    }
  }
  EXPECT_TRUE(NewMessages(0).empty());
  std::remove(huge.c_str());
}

// A body of 24 MiB, near the size limit (and under the peer's own), goes out whole, held in memory
// a bounded number of times over.
TEST_F(HostileInputTest, LargeBodyFileArrivesWholeWithBoundedMemory) {
  if (kSanitized) GTEST_SKIP() << "24 MB through the sanitizers takes too long for the suite";
  constexpr std::size_t kLines = (24 * 1024 * 1024) / 100;  // 100 bytes a line with its CR LF
  const std::string path = Path("large.txt");
  {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < kLines; ++i) out << std::string(98, static_cast<char>('a' + i % 26)) << "\r\n";
  }
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  const long fileKb = info.st_size / 1024;
  const ProgramRun run = Batch("jane@example.test", server, "s", "-f" + path, "bob@example.test", 60000);
  std::remove(path.c_str());
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::printf("body file of %ld KB: exit %d, peak RSS %ld KB (%.1f x the file), %.2f s\n", fileKb, run.exitCode,
              run.peakRssKb, static_cast<double>(run.peakRssKb) / static_cast<double>(fileKb), run.seconds);
  EXPECT_LT(run.peakRssKb, 4 * fileKb + 64 * 1024);
  const auto messages = NewMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  const Lines body = SplitMessage(messages[0].bytes).body;
  ASSERT_EQ(body.size(), kLines);
  EXPECT_EQ(body.back(), std::string(98, static_cast<char>('a' + (kLines - 1) % 26)));
}

// 100 000 addresses in one file: a -x file is refused before the connection (a message has at
// most 1000 recipients); a -y file is read as it goes, so the refused connection is the message
// (a temporary failure). Either costs a few MB.
TEST_F(HostileInputTest, AddressFileOfAHundredThousandLines) {
  constexpr int kAddresses = 100000;
  std::string list;
  for (int i = 0; i < kAddresses; ++i) list += "user" + std::to_string(i) + "@example.test\r\n";
  const std::string path = File("many.txt", list);
  for (const char* prefix : {"-x", "-y"}) {
    SCOPED_TRACE(prefix);
    const ProgramRun run = Batch("jane@example.test", "127.0.0.1:" + ClosedPort(), "s", "Body", prefix + path);
    ASSERT_TRUE(run.finished);
    if (std::string(prefix) == "-x") {
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_TRUE(run.err.find("plus de 1000 adresses") != std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.exitCode, 75);
      EXPECT_EQ(run.err, kConnectionFailed + "500 Connection refused (Winsock error #10061)\n");
    }
    std::printf("address file of %d lines (%s): exit %d, peak RSS %ld KB, %.2f s\n", kAddresses, prefix,
                run.exitCode, run.peakRssKb, run.seconds);
    if (!kSanitized) {
      EXPECT_LT(run.peakRssKb, 64 * 1024);
    }
  }
}

}  // namespace
