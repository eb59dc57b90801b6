// The built program, run headless (no DISPLAY, no WAYLAND_DISPLAY), against a real SMTP server
// (aiosmtpd) on a free loopback port: what the server received, what the program wrote on
// standard error, and its exit status.
#include <gtest/gtest.h>

#include <QTcpServer>
#include <algorithm>
#include <string>
#include <vector>

#include "tests/integration/peer_fixture.h"
#include "tests/integration/program_run.h"
#include "tests/integration/smtp_peer.h"
#include "tests/smtp/header_forms.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

using Lines = std::vector<std::string>;


// A loopback port on which nothing listens.
QString ClosedPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  const quint16 port = probe.serverPort();
  probe.close();
  return QString::number(port);
}

class ProgramPeerTest : public PeerFixture {
 protected:
  // A batch command line: sender server subject body recipient NoTest.
  ProgramRun Batch(const QString& subject, const QString& body, const QString& recipient,
                   const QString& sender = QStringLiteral("jane@example.test")) {
    return RunProgram({sender, server, subject, body, recipient, QStringLiteral("NoTest")});
  }
};

// The header block every message of the program carries, the body as typed in a "-f" file:
// lines starting with a full stop (a lone one included) arrive whole. The 8-bit subject goes as an
// encoded word, the 8-bit body as quoted-printable in its own charset.
TEST_F(ProgramPeerTest, DeliversTheWorkedHeaderBlockAndADotStuffedBody) {
  StartPeer();
  const QString body = File("body.txt", "Bonjour,\r\n.\r\n.cach\xE9\r\n..deux\r\n\r\nfin\r\n");
  const ProgramRun run = Batch(QStringLiteral("Réunion de lundi"), "-f" + body, QStringLiteral("bob@example.test"),
                               QStringLiteral("Jane Doe <jane@example.test>"));
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");

  ASSERT_TRUE(peer->WaitForMessages(1));
  const SmtpPeer::Message message = peer->Messages()[0];
  EXPECT_EQ(message.mailFrom, "jane@example.test");
  EXPECT_EQ(message.rcptTos, Lines{"bob@example.test"});
  const ReceivedMessage received = SplitMessage(message.bytes);
  ASSERT_EQ(received.header.size(), 10u) << message.bytes;
  const Lines fixed = {"From: Jane Doe <jane@example.test>", "To: bob@example.test",
                       "Subject: =?iso-8859-1?Q?R=E9union_de_lundi?=", "Sender: Jane Doe <jane@example.test>",
                       "Mime-Version: 1.0", "Content-Type: text/plain; charset=\"iso-8859-1\"",
                       "Content-Transfer-Encoding: quoted-printable"};
  EXPECT_EQ(Lines(received.header.begin(), received.header.begin() + 7), fixed);
  ASSERT_TRUE(received.header[7].starts_with("Date: "));
  EXPECT_FALSE(ZoneOfDate(received.header[7].substr(6)).empty()) << received.header[7];
  const std::string& id = received.header[8];
  ASSERT_TRUE(id.starts_with("Message-ID: <") && id.ends_with(">")) << id;
  EXPECT_TRUE(IsMessageIdForm(id.substr(13, id.size() - 14))) << id;
  EXPECT_EQ(received.header[9], "X-Mailer: Quillpost SMTP Component V2.50");
  EXPECT_EQ(received.body, (Lines{"Bonjour,", ".", ".cach=E9", "..deux", "", "fin"}));
}

// The header block of the program on a UTC host: a 2000-character subject folded into lines of
// at most 78 that unfold to it, display names holding a comma quoted, and the zero offset
// written as +0000 (RFC 5322 keeps -0000 for an unknown zone).
TEST_F(ProgramPeerTest, LongSubjectsFoldNamesWithSpecialsAreQuotedAndUtcIsPlusZero) {
  StartPeer();
  std::string subject;
  while (subject.size() < 2000) subject += "rapport" + std::to_string(subject.size()) + " ";
  subject.resize(2000);
  if (subject.back() == ' ') subject.back() = 'x';
  ProgramOptions options;
  options.environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
  const ProgramRun run = RunProgram({"Dupont, Jean <jane@example.test>", server.toStdString(), subject, "Corps",
                                     "Martin, Paul <bob@example.test>", "NoTest"},
                                    options);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ASSERT_TRUE(peer->WaitForMessages(1));
  const SmtpPeer::Message message = peer->Messages()[0];
  EXPECT_EQ(message.rcptTos, Lines{"bob@example.test"});
  const ReceivedMessage received = SplitMessage(message.bytes);
  std::string unfoldedSubject;
  bool inSubject = false;
  for (const std::string& line : received.header) {
    EXPECT_LE(line.size(), 78u) << line;
    const bool continuation = line.starts_with(" ") || line.starts_with("\t");
    if (!continuation) inSubject = line.starts_with("Subject: ");
    if (inSubject) unfoldedSubject += line;
  }
  EXPECT_EQ(unfoldedSubject, "Subject: " + subject);
  EXPECT_NE(std::find(received.header.begin(), received.header.end(), "From: \"Dupont, Jean\" <jane@example.test>"),
            received.header.end())
      << message.bytes.substr(0, 400);
  EXPECT_NE(std::find(received.header.begin(), received.header.end(), "To: \"Martin, Paul\" <bob@example.test>"),
            received.header.end());
  const auto date = std::find_if(received.header.begin(), received.header.end(),
                                 [](const std::string& line) { return line.starts_with("Date: "); });
  ASSERT_NE(date, received.header.end());
  EXPECT_TRUE(date->ends_with(" +0000")) << *date;
}

TEST_F(ProgramPeerTest, BodyFilesGiveTheSameLinesWhateverTheirLineEnds) {
  StartPeer();
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"crlf.txt", "one\r\ntwo\r\n\r\nfour\r\n"}, {"lf.txt", "one\ntwo\n\nfour\n"},
               {"cr.txt", "one\rtwo\r\rfour\r"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = Batch(QStringLiteral("s"), "-F" + File(c.name, c.bytes), QStringLiteral("bob@example.test"));
    EXPECT_EQ(run.exitCode, 0) << run.err;
  }
  ASSERT_TRUE(peer->WaitForMessages(3));
  for (const SmtpPeer::Message& message : peer->Messages())
    EXPECT_EQ(SplitMessage(message.bytes).body, (Lines{"one", "two", "", "four"}));
}

TEST_F(ProgramPeerTest, AnXFileSendsOneMessageToEveryAddress) {
  StartPeer();
  const QString list = File("list.txt", "bob@example.test\r\nann@example.test\nzoe@example.test\n");
  const ProgramRun run = Batch(QStringLiteral("s"), QStringLiteral("body"), "-x" + list);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ASSERT_TRUE(peer->WaitForMessages(1));
  const auto messages = peer->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rcptTos, (Lines{"bob@example.test", "ann@example.test", "zoe@example.test"}));
  EXPECT_EQ(SplitMessage(messages[0].bytes).header[1], "To: bob@example.test");
}

// The server refuses line 2; lines 1 and 3 still arrive, over the one connection, and the
// failure names its line.
TEST_F(ProgramPeerTest, AYFileSendsOneMessagePerLineAndOneRefusalFailsOnlyItsOwn) {
  StartPeer({.refusedRecipients = {"bad@example.test"}});
  const QString list = File("each.txt", "bob@example.test\nbad@example.test\nzoe@example.test\n");
  const ProgramRun run = Batch(QStringLiteral("s"), QStringLiteral("body"), "-Y" + list);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err,
            "Echec lors de l'envoi du message N° 2\n"
            "550 5.1.1 <bad@example.test>: Recipient address rejected\n");
  ASSERT_TRUE(peer->WaitForMessages(2));
  const auto messages = peer->Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].rcptTos, Lines{"bob@example.test"});
  EXPECT_EQ(messages[1].rcptTos, Lines{"zoe@example.test"});
  EXPECT_EQ(SplitMessage(messages[1].bytes).header[1], "To: zoe@example.test");
  EXPECT_EQ(messages[0].clientPort, messages[1].clientPort);
}

// With a platform to show a window on, the window module runs the same batch send; parameters
// that look like Qt's own options belong to the message.
TEST_F(ProgramPeerTest, WithAWindowTheBatchSendWorksTheSame) {
  StartPeer();
  ProgramOptions withWindow;
  withWindow.environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  const ProgramRun run =
      RunProgram({"jane@example.test", server, "-reverse", "-style", "bob@example.test", "NoTest"}, withWindow);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ASSERT_TRUE(peer->WaitForMessages(1));
  const ReceivedMessage received = SplitMessage(peer->Messages()[0].bytes);
  EXPECT_EQ(received.header[2], "Subject: -reverse");
  EXPECT_EQ(received.body, Lines{"-style"});
}

// A list without an address is a failure, as for -x: nothing to send is not "all sent".
TEST_F(ProgramPeerTest, AnEmptyYFileFailsBeforeAnyConnection) {
  StartPeer();
  const QString empty = File("empty.txt", "");
  const ProgramRun run = Batch(QStringLiteral("s"), QStringLiteral("body"), "-y" + empty);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Le fichier de destinataires \"" + empty.toStdString() + "\" ne contient aucune adresse\n");
  EXPECT_TRUE(peer->Messages().empty());
}

// Line breaks from the command line can neither add a header line nor a command.
TEST_F(ProgramPeerTest, LineBreaksInParametersInjectNothing) {
  StartPeer();
  const ProgramRun subject = Batch(QStringLiteral("Hello\r\nBcc: victim@example.test"), QStringLiteral("body"),
                                   QStringLiteral("bob@example.test"));
  EXPECT_EQ(subject.exitCode, 0) << subject.err;
  ASSERT_TRUE(peer->WaitForMessages(1));
  const SmtpPeer::Message message = peer->Messages()[0];
  EXPECT_EQ(message.rcptTos, Lines{"bob@example.test"});
  const Lines header = SplitMessage(message.bytes).header;
  EXPECT_EQ(std::count_if(header.begin(), header.end(), [](const std::string& line) { return line.starts_with("Bcc"); }), 0)
      << message.bytes;

  const QString injected = QStringLiteral("\r\nRSET");
  const struct {
    const char* name;
    QString sender;
    QString recipient;
  } commands[] = {{"recipient", "jane@example.test", "bob@example.test" + injected},
                  {"sender", "jane@example.test" + injected, "bob@example.test"}};
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = Batch(QStringLiteral("s"), QStringLiteral("body"), c.recipient, c.sender);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.starts_with("Echec lors de l'envoi du message\n500 ")) << run.err;
  }
  EXPECT_EQ(peer->Messages().size(), 1u);
}

// Every failure is written on standard error; a missing file stops the send before any
// connection. A failure that a later try may mend (no connection, no such host yet) exits with
// 75, one that it will not with 1.
TEST_F(ProgramPeerTest, FailuresSayWhyAndExitWithOne) {
  ScriptedSmtpServer refusingGreeting;
  refusingGreeting.Greet("554 5.3.2 not now").ExpectClose();
  ScriptedSmtpServer untouched;
  const QString untouchedServer = QString::fromStdString(untouched.Host() + ":" + untouched.Port());
  const QString missing = dir.filePath(QStringLiteral("missing.txt"));
  const std::string connectionFailed = "Impossible d'ouvrir une connexion avec ce serveur\n";

  const struct {
    const char* name;
    QString server;
    QString body;
    std::string err;  // the whole of standard error, or its start when it ends with " : "
    int exitCode;
  } cases[] = {
      {"refused connection", "127.0.0.1:" + ClosedPort(), "body",
       connectionFailed + "500 Connection refused (Winsock error #10061)\n", 75},
      {"greeting other than 220", QString::fromStdString(refusingGreeting.Host() + ":" + refusingGreeting.Port()),
       "body", connectionFailed + "554 5.3.2 not now\n", 1},
      {"unknown host", "nowhere.invalid", "body", connectionFailed + "500 Host not found (Winsock error #11001)\n", 75},
      {"malformed server", "127.0.0.1:99999", "body",
       connectionFailed + "Serveur SMTP invalide : le port doit être compris entre 1 et 65535\n", 1},
      {"missing -f file", untouchedServer, "-f" + missing,
       "Impossible de lire le fichier \"" + missing.toStdString() + "\" : ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = RunProgram({"jane@example.test", c.server, "s", c.body, "bob@example.test", "NoTest"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, c.exitCode);
    if (c.err.ends_with(" : ")) {
      EXPECT_TRUE(run.err.starts_with(c.err) && run.err.ends_with("\n")) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
  }
  EXPECT_TRUE(refusingGreeting.WaitUntilFinished()) << refusingGreeting.Report();
  EXPECT_EQ(untouched.ConnectionCount(), 0);
}

TEST_F(ProgramPeerTest, ExitStatusesOfTheOtherStarts) {
  const struct {
    const char* name;
    QStringList arguments;
    int exitCode;
    std::string outStart;
    std::string errStart;
  } cases[] = {
      {"--help", {"--help"}, 0, "Usage : quillpost exp\xC3\xA9" "diteur serveur[/identifiant]", ""},
      {"--version", {"--version"}, 0, "quillpost 1.7\n", ""},
      {"no parameters", {}, 2, "", "Pas de fen\xC3\xAAtre (ni DISPLAY ni WAYLAND_DISPLAY)"},
      {"five parameters", {"a@x", "relay", "s", "b", "c@y"}, 2, "", "Pas de fen\xC3\xAAtre"},
      {"sixth not NoTest", {"a@x", "relay", "s", "b", "c@y", "Test"}, 2, "", "Pas de fen\xC3\xAAtre"},
      {"--help among others", {"--help", "relay"}, 2, "", "Pas de fen\xC3\xAAtre"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = RunProgram(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_TRUE(run.out.starts_with(c.outStart)) << run.out;
    EXPECT_TRUE(run.err.starts_with(c.errStart)) << run.err;
    if (c.errStart.empty()) {
      EXPECT_EQ(run.err, "");
    }
  }
}

}  // namespace
