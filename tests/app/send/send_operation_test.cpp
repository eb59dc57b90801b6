// SendRequest against the scripted server over real loopback sockets: the dialogue, the
// outcome texts, the files, the "-y" numbering with RSET after a failure, one connection, and
// QUIT in every case.
#include "app/send/send_operation.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/files/regular_file.h"
#include "app/request/command_line.h"
#include "tests/app/report/recording_boxes.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

using Lines = std::vector<std::string>;

const std::string kSent(MessageSentMessage);

ScriptedSmtpServer& Greeted(ScriptedSmtpServer& server) {
  return server.Greet("220 test ready").ExpectPrefix("HELO ").Reply("250 hello");
}

ScriptedSmtpServer& AcceptsMessage(ScriptedSmtpServer& server, const Lines& recipients) {
  server.Expect("MAIL FROM:<jane@example.test>").Reply("250 sender ok");
  for (const std::string& rcpt : recipients) server.Expect("RCPT TO:<" + rcpt + ">").Reply("250 rcpt ok");
  return server.Expect("DATA").Reply("354 go ahead").ReceiveData().Reply("250 queued");
}

ScriptedSmtpServer& Quits(ScriptedSmtpServer& server) { return server.Expect("QUIT").Reply("221 bye").Close(); }

// The header lines and the body lines of a message as the server received it.
struct ReceivedMessage {
  Lines header;
  Lines body;
};

ReceivedMessage Split(const Lines& message) {
  const auto blank = std::find(message.begin(), message.end(), std::string());
  if (blank == message.end()) return {message, {}};
  return {Lines(message.begin(), blank), Lines(blank + 1, message.end())};
}

std::string HeaderValue(const Lines& header, const std::string& name) {
  for (const std::string& line : header)
    if (line.starts_with(name + ": ")) return line.substr(name.size() + 2);
  return "(none)";
}

class SendOperationTest : public ::testing::Test {
 protected:
  SendOperationTest() {
    ApplyDesignTimeSettings(client);
    client.SetTimeout(5);  // a broken script fails the test sooner than the design-time 15 s
    request.sender = "Jane <jane@example.test>";
    request.server = server.Host() + ":" + server.Port();
    request.subject = "Hello";
    request.body = "Line one\r\n.Line two";
    request.recipient = "bob@example.test";
  }

  SendOutcome Send(int parameterCount = 5) { return SendRequest(request, parameterCount, client, boxes); }

  // Writes bytes to a file of the temporary folder; returns its name.
  std::string File(const char* name, const std::string& bytes) {
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    return path.toStdString();
  }

  void ExpectPlayed() { EXPECT_TRUE(server.WaitUntilFinished()) << server.Report(); }

  ScriptedSmtpServer server;
  TSyncSmtpCli client;
  RecordingBoxes boxes;
  MessageRequest request;
  QTemporaryDir dir;
};

TEST(SendOperationSettings, AreThoseTheProgramSendsWith) {
  TSyncSmtpCli client;
  client.SetPort("2525");
  client.SetTimeout(1);
  client.SetFoldHeaders(true);
  client.SetAllow8bitChars(false);
  ApplyDesignTimeSettings(client);
  EXPECT_EQ(client.Port(), "smtp");
  EXPECT_EQ(client.LocalAddr(), "0.0.0.0");
  EXPECT_EQ(client.SignOn(), "");
  EXPECT_EQ(client.AuthType(), smtpAuthNone);
  EXPECT_FALSE(client.ConfirmReceipt());
  EXPECT_EQ(client.HdrPriority(), smtpPriorityNone);
  EXPECT_EQ(client.CharSet(), "iso-8859-1");
  EXPECT_EQ(client.ContentType(), smtpPlainText);
  EXPECT_FALSE(client.OwnHeaders());
  EXPECT_FALSE(client.FoldHeaders());
  EXPECT_EQ(client.DefaultEncoding(), smtpEnc7bit);
  EXPECT_TRUE(client.Allow8bitChars());
  EXPECT_FALSE(client.WrapMessageText());
  EXPECT_EQ(client.SendMode(), smtpToSocket);
  EXPECT_EQ(client.ShareMode(), smtpShareDenyWrite);
  EXPECT_EQ(client.Timeout(), 15);
  EXPECT_FALSE(client.MultiThreaded());
}

// The success box is left out with exactly six parameters, whatever the sixth.
TEST_F(SendOperationTest, SendsOneMessageAndShowsSuccessOnlyOutsideBatchMode) {
  for (const int parameterCount : {0, 5, BatchParameterCount, 7}) {
    SCOPED_TRACE(parameterCount);
    ScriptedSmtpServer one;
    Quits(AcceptsMessage(Greeted(one), {"bob@example.test"}));
    request.server = one.Host() + ":" + one.Port();
    boxes.messages.clear();

    const SendOutcome outcome = SendRequest(request, parameterCount, client, boxes);
    EXPECT_TRUE(one.WaitUntilFinished()) << one.Report();
    EXPECT_EQ(outcome.sent, 1);
    EXPECT_FALSE(outcome.Failed());
    EXPECT_EQ(boxes.messages, parameterCount == BatchParameterCount ? Lines{} : Lines{kSent});
    ASSERT_EQ(one.Messages().size(), 1u);
    const ReceivedMessage message = Split(one.Messages()[0]);
    EXPECT_EQ(HeaderValue(message.header, "From"), "Jane <jane@example.test>");
    EXPECT_EQ(HeaderValue(message.header, "To"), "bob@example.test");
    EXPECT_EQ(HeaderValue(message.header, "Subject"), "Hello");
    EXPECT_EQ(message.body, (Lines{"Line one", "..Line two"}));  // as sent: stuffed
    EXPECT_FALSE(client.Connected());
  }
}

TEST_F(SendOperationTest, AFailedOpenIsTheOnlyBoxAndQuitStillRuns) {
  server.Greet("220 ready").ExpectPrefix("HELO ").Reply("550 not welcome");
  Quits(server);
  const SendOutcome outcome = Send(BatchParameterCount);
  ExpectPlayed();
  EXPECT_EQ(boxes.messages, Lines{std::string(ConnectionFailedMessage) + "\r550 not welcome"});
  EXPECT_EQ(outcome.failed, 1);
  EXPECT_EQ(outcome.sent, 0);
}

TEST_F(SendOperationTest, ARefusedMessageShowsTheServersReasonOnTheNextLine) {
  Greeted(server).Expect("MAIL FROM:<jane@example.test>").Reply("250 ok");
  server.Expect("RCPT TO:<bob@example.test>").Reply("550 5.1.1 no such user");
  Quits(server);
  const SendOutcome outcome = Send(BatchParameterCount);
  ExpectPlayed();
  EXPECT_EQ(boxes.messages, Lines{"Echec lors de l'envoi du message\r550 5.1.1 no such user"});
  EXPECT_TRUE(outcome.Failed());
}

TEST_F(SendOperationTest, RecipientFileXSendsOneMessageToEveryAddress) {
  request.recipient = "-X" + File("list.txt", "bob@example.test\r\nann@example.test\nzoe@example.test\r");
  Quits(AcceptsMessage(Greeted(server), {"bob@example.test", "ann@example.test", "zoe@example.test"}));
  const SendOutcome outcome = Send();
  ExpectPlayed();
  EXPECT_EQ(outcome.sent, 1);
  ASSERT_EQ(server.Messages().size(), 1u);
  EXPECT_EQ(HeaderValue(Split(server.Messages()[0]).header, "To"), "bob@example.test");
}

// Line 2 is refused: the transaction is reset before line 3, which still goes out on the one
// connection; the failure names its line.
TEST_F(SendOperationTest, RecipientFileYSendsOneMessagePerLineAndResetsAfterAFailure) {
  request.recipient = "-y" + File("each.txt", "bob@example.test\nbad@example.test\nzoe@example.test\n");
  AcceptsMessage(Greeted(server), {"bob@example.test"});
  server.Expect("MAIL FROM:<jane@example.test>").Reply("250 ok");
  server.Expect("RCPT TO:<bad@example.test>").Reply("550 5.1.1 unknown");
  server.Expect("RSET").Reply("250 reset");
  Quits(AcceptsMessage(server, {"zoe@example.test"}));

  const SendOutcome outcome = Send();
  ExpectPlayed();
  EXPECT_EQ(boxes.messages, (Lines{kSent, "Echec lors de l'envoi du message N\xB0 2\r550 5.1.1 unknown", kSent}));
  EXPECT_EQ(outcome.sent, 2);
  EXPECT_EQ(outcome.failed, 1);
  EXPECT_EQ(server.ConnectionCount(), 1);
  ASSERT_EQ(server.Messages().size(), 2u);
  EXPECT_EQ(HeaderValue(Split(server.Messages()[1]).header, "To"), "zoe@example.test");
}

// On a pipelining EHLO session (a line that needs SMTPUTF8 opens it) each message's envelope
// goes out behind the previous message's "." when its line can go: the server below answers
// nothing until it has it. A line that fails alone (line 2) is not announced; a refused "."
// (line 3) fails its own message only, and the next one (line 4), judged on its own replies,
// needs no RSET.
TEST_F(SendOperationTest, AYRunOnAPipeliningServerSendsTheNextEnvelopeBehindEachMessage) {
  client.SetDataEndTimeout(5);  // a broken script fails in seconds, not after the 10 minutes of a "."
  request.recipient = "-y" + File("each.txt", "jos\xC3\xA9@example.test\nann@example.test NOTIFY=SUCCESS\n"
                                              "zoe@example.test\namy@example.test\n");
  server.Greet("220 test ready").ExpectPrefix("EHLO ").Reply("250-test\n250-PIPELINING\n250 SMTPUTF8");
  server.Expect("MAIL FROM:<jane@example.test> SMTPUTF8").ExpectPrefix("RCPT TO:<jos").Expect("DATA");
  server.Reply("250 ok\n250 ok\n354 go ahead").ReceiveData().Reply("250 queued");
  server.Expect("MAIL FROM:<jane@example.test>").Expect("RCPT TO:<zoe@example.test>").Expect("DATA");
  server.Reply("250 ok\n250 ok\n354 go ahead").ReceiveData();
  server.Expect("MAIL FROM:<jane@example.test>").Expect("RCPT TO:<amy@example.test>").Expect("DATA");
  Quits(server.Reply("554 5.7.1 rejected\n250 ok\n250 ok\n354 go ahead").ReceiveData().Reply("250 queued"));

  const SendOutcome outcome = Send();
  ExpectPlayed();
  EXPECT_EQ(boxes.messages,
            (Lines{kSent,
                   "Echec lors de l'envoi du message N\xB0 2\r500 Mailbox \"NOTIFY=SUCCESS\" refused: the text "
                   "\"ann@example.test NOTIFY=SUCCESS\" holds more than an address",
                   "Echec lors de l'envoi du message N\xB0 3\r554 5.7.1 rejected", kSent}));
  EXPECT_EQ(outcome.sent, 2);
  EXPECT_EQ(outcome.failed, 2);
  EXPECT_EQ(server.ConnectionCount(), 1);
  ASSERT_EQ(server.Messages().size(), 3u);
  EXPECT_EQ(HeaderValue(Split(server.Messages()[2]).header, "To"), "amy@example.test");
}

// The connection lost once the first message's "." has its 250 and before the replies to the
// envelope sent behind it: the first counts as sent, the second goes again on a new connection.
TEST_F(SendOperationTest, AYRunCountsAMessageWhoseEndWasAcceptedBeforeTheConnectionWasLost) {
  client.SetDataEndTimeout(5);  // a broken script fails in seconds, not after the 10 minutes of a "."
  request.recipient = "-y" + File("each.txt", "jos\xC3\xA9@example.test\namy@example.test\n");
  const auto opens = [this] {
    server.Greet("220 test ready").ExpectPrefix("EHLO ").Reply("250-test\n250-PIPELINING\n250 SMTPUTF8");
  };
  opens();
  server.Expect("MAIL FROM:<jane@example.test> SMTPUTF8").ExpectPrefix("RCPT TO:<jos").Expect("DATA");
  server.Reply("250 ok\n250 ok\n354 go ahead").ReceiveData();
  server.Expect("MAIL FROM:<jane@example.test>").Expect("RCPT TO:<amy@example.test>").Expect("DATA");
  server.Reply("250 queued").Close();
  opens();
  server.Expect("MAIL FROM:<jane@example.test>").Expect("RCPT TO:<amy@example.test>").Expect("DATA");
  Quits(server.Reply("250 ok\n250 ok\n354 go ahead").ReceiveData().Reply("250 queued"));

  const SendOutcome outcome = Send();
  ExpectPlayed();
  EXPECT_EQ(boxes.messages, (Lines{kSent, kSent}));
  EXPECT_EQ(outcome.sent, 2);
  EXPECT_EQ(outcome.failed, 0);
  EXPECT_EQ(server.ConnectionCount(), 2);
}

// Blank lines are no addresses: skipped. A line whose mailbox cannot go into the envelope fails
// alone, before anything of its message is sent; the failures name lines of the file.
TEST_F(SendOperationTest, AYListSkipsBlankLinesAndFailsABadAddressAlone) {
  request.recipient = "-y" + File("each.txt", "\nzoe@example.test\n \t\nann@example.test NOTIFY=SUCCESS\r\n\nbob@example.test");
  Quits(AcceptsMessage(AcceptsMessage(Greeted(server), {"zoe@example.test"}), {"bob@example.test"}));

  const SendOutcome outcome = Send(BatchParameterCount);
  ExpectPlayed();
  EXPECT_EQ(boxes.messages, Lines{"Echec lors de l'envoi du message N\xB0 4\r500 Mailbox \"NOTIFY=SUCCESS\" refused: "
                                  "the text \"ann@example.test NOTIFY=SUCCESS\" holds more than an address"});
  EXPECT_EQ(outcome.sent, 2);
  EXPECT_EQ(outcome.ExitStatus(), ExitSendFailed);
}

// A list without any address fails as a -x list does: before any connection.
TEST_F(SendOperationTest, AYListWithoutAddressStopsTheSendBeforeAnyConnection) {
  const std::string blank = File("blank.txt", "\n \r\n\t\n");
  request.recipient = "-y" + blank;
  EXPECT_THROW(
      try { Send(); } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Le fichier de destinataires \"" + blank + "\" ne contient aucune adresse");
        throw;
      },
      std::runtime_error);
  EXPECT_EQ(server.ConnectionCount(), 0);
}

// The sender, a recipient or a line of a -x list that would add parameters to the envelope
// fails the send before any connection; a -x list of more than 1000 addresses is refused.
TEST_F(SendOperationTest, EnvelopeFaultsAndOversizedListsStopTheSendBeforeAnyConnection) {
  const struct {
    const char* sender;
    std::string recipient;
  } cases[] = {
      {"\"Jane\" jane@example.test RET=FULL", "bob@example.test"},
      {"jane@example.test", "a@b c@d"},
      {"jane@example.test", "-x" + File("x.txt", "bob@example.test\ncarl@example.test ORCPT=rfc822;x@y\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipient);
    boxes.messages.clear();
    request.sender = c.sender;
    request.recipient = c.recipient;
    const SendOutcome outcome = Send(BatchParameterCount);
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_TRUE(boxes.messages[0].starts_with("Echec lors de l'envoi du message\r500 Mailbox ")) << boxes.messages[0];
    EXPECT_EQ(outcome.ExitStatus(), ExitSendFailed);
  }
  std::string many;
  for (int i = 0; i <= 1000; ++i) many += "user" + std::to_string(i) + "@example.test\n";
  request.sender = "jane@example.test";
  request.recipient = "-x" + File("many.txt", many);
  EXPECT_THROW(Send(), std::runtime_error);
  EXPECT_EQ(server.ConnectionCount(), 0);
}

// A login would send the password in clear to a host other than loopback: refused before any
// connection, with what to do instead.
TEST_F(SendOperationTest, APasswordInClearToAnotherHostIsRefused) {
  request.authenticate = true;
  request.userName = "jane";
  request.password = "s3cret";
  request.server = "mail.invalid:25";
  const SendOutcome outcome = Send(BatchParameterCount);
  ASSERT_EQ(boxes.messages.size(), 1u);
  EXPECT_TRUE(boxes.messages[0].starts_with("Impossible d'ouvrir une connexion avec ce serveur\r"
                                            "Authentification refus\xE9" "e : le mot de passe passerait en clair vers mail.invalid"))
      << boxes.messages[0];
  EXPECT_TRUE(boxes.messages[0].find("QUILLPOST_ALLOW_PLAINTEXT_AUTH=1") != std::string::npos);
  EXPECT_EQ(outcome.ExitStatus(), ExitSendFailed);
  EXPECT_FALSE(client.Connected());
}

TEST_F(SendOperationTest, BodyFileFInEitherCaseGivesTheBodyLines) {
  for (const char* prefix : {"-f", "-F"}) {
    SCOPED_TRACE(prefix);
    ScriptedSmtpServer one;
    Quits(AcceptsMessage(Greeted(one), {"bob@example.test"}));
    request.server = one.Host() + ":" + one.Port();
    request.body = prefix + File("body.txt", "first\r\n\nthird\rfourth");
    Send();
    EXPECT_TRUE(one.WaitUntilFinished()) << one.Report();
    ASSERT_EQ(one.Messages().size(), 1u);
    EXPECT_EQ(Split(one.Messages()[0]).body, (Lines{"first", "", "third", "fourth"}));
  }
}

// A file named after a prefix that cannot be read stops the send before any connection; a
// body that merely starts with "-f" names a file too.
TEST_F(SendOperationTest, AnUnreadableFileStopsTheSendBeforeAnyConnection) {
  const std::string missing = dir.filePath("missing.txt").toStdString();
  const struct {
    const char* name;
    std::string body;
    std::string recipient;
    std::string fileNamed;  // as the message names it
  } cases[] = {
      {"-f", "-f" + missing, "bob@example.test", missing},
      {"-x", "text", "-x" + missing, missing},
      {"-y", "text", "-Y" + missing, missing},
      {"word starting with -f", "-fin de semaine", "bob@example.test", "in de semaine"},
      // Named on one line: its line break shown escaped, so that it cannot forge a line.
      {"file name over two lines", "-f" + missing + "\r\nmore", "bob@example.test", missing + "\\r\\nmore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    request.body = c.body;
    request.recipient = c.recipient;
    try {
      Send();
      ADD_FAILURE() << "no error";
    } catch (const FileReadError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Impossible de lire le fichier \"" + c.fileNamed + "\" : fichier ou dossier introuvable");
    }
  }
  EXPECT_TRUE(boxes.messages.empty());
  EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST_F(SendOperationTest, AnXFileWithoutAddressStopsTheSendBeforeAnyConnection) {
  const std::string empty = File("empty.txt", "");
  request.recipient = "-x" + empty;
  EXPECT_THROW(
      try { Send(); } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Le fichier de destinataires \"" + empty + "\" ne contient aucune adresse");
        throw;
      },
      std::runtime_error);
  EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST_F(SendOperationTest, AMalformedServerIsAConnectionFailureWithItsReason) {
  request.server = "relay.example.test:smtp";
  const SendOutcome outcome = Send();
  EXPECT_EQ(boxes.messages,
            Lines{"Impossible d'ouvrir une connexion avec ce serveur\r"
                  "Serveur SMTP invalide : le port doit \xEAtre un nombre"});
  EXPECT_TRUE(outcome.Failed());
}

TEST_F(SendOperationTest, TheAuthenticateFlagLogsInWithTheUserNameAndPassword) {
  request.authenticate = true;
  request.userName = "jane";
  request.password = "s3cret";
  server.Greet("220 ready").ExpectPrefix("EHLO ").Reply("250-hello\n250 AUTH LOGIN PLAIN");
  server.Expect("AUTH LOGIN").Reply("334 VXNlcm5hbWU6").Expect("amFuZQ==").Reply("334 UGFzc3dvcmQ6");
  server.Expect("czNjcmV0").Reply("235 welcome");
  Quits(AcceptsMessage(server, {"bob@example.test"}));
  EXPECT_EQ(Send().sent, 1);
  ExpectPlayed();
}

// Line breaks in a field can neither start a header line nor a command of their own.
TEST_F(SendOperationTest, LineBreaksInFieldsInjectNoHeaderAndNoCommand) {
  request.subject = "Hello\r\nBcc: victim@example.test";
  request.recipient = "bob@example.test\r\nRSET";
  const SendOutcome outcome = Send();
  ASSERT_EQ(boxes.messages.size(), 1u);
  EXPECT_TRUE(boxes.messages[0].starts_with("Echec lors de l'envoi du message\r500 ")) << boxes.messages[0];
  EXPECT_TRUE(outcome.Failed());
  EXPECT_EQ(server.ConnectionCount(), 0);  // refused before anything was sent

  ScriptedSmtpServer second;
  Quits(AcceptsMessage(Greeted(second), {"bob@example.test"}));
  request.server = second.Host() + ":" + second.Port();
  request.recipient = "bob@example.test";
  EXPECT_EQ(Send().sent, 1);
  EXPECT_TRUE(second.WaitUntilFinished()) << second.Report();
  ASSERT_EQ(second.Messages().size(), 1u);
  const Lines header = Split(second.Messages()[0]).header;
  EXPECT_EQ(HeaderValue(header, "Subject"), "Hello");
  EXPECT_EQ(std::count_if(header.begin(), header.end(), [](const std::string& line) { return line.starts_with("Bcc"); }), 0);
  EXPECT_NE(std::find(header.begin(), header.end(), " Bcc: victim@example.test"), header.end());
}

}  // namespace

// A "-y" line whose local part is not ASCII opens the session with EHLO; a server without
// SMTPUTF8 gets nothing of that message, and the other lines still go. The 8-bit body goes as
// 8bit under BODY=8BITMIME, which this server offers, in its Windows-1252 bytes.
TEST_F(SendOperationTest, AMessageNeedingSmtpUtf8IsNotSentToAServerWithoutIt) {
  request.recipient = "-y" + File("each.txt", "bob@example.test\njos\xC3\xA9@example.test\nann@example.test\n");
  request.body = "Gr\xC3\xBC\xC3\x9F" "e";
  server.Greet("220 test ready").ExpectPrefix("EHLO ").Reply("250-test\r\n250-8BITMIME\r\n250 SIZE 1000000");
  for (const char* rcpt : {"bob@example.test", "ann@example.test"}) {
    server.Expect("MAIL FROM:<jane@example.test> BODY=8BITMIME").Reply("250 sender ok");
    server.Expect(std::string("RCPT TO:<") + rcpt + ">").Reply("250 rcpt ok");
    server.Expect("DATA").Reply("354 go ahead").ReceiveData().Reply("250 queued");
  }
  Quits(server);
  const SendOutcome outcome = Send();
  ExpectPlayed();
  EXPECT_EQ(boxes.messages,
            (Lines{kSent, "Echec lors de l'envoi du message N\xB0 2\r" + std::string(NoSmtpUtf8Message), kSent}));
  EXPECT_TRUE(outcome.Failed());
  ASSERT_EQ(server.Messages().size(), 2u);
  const ReceivedMessage received = Split(server.Messages()[0]);
  EXPECT_EQ(HeaderValue(received.header, "Content-Type"), "text/plain; charset=\"iso-8859-1\"");
  EXPECT_EQ(HeaderValue(received.header, "Content-Transfer-Encoding"), "8bit");
  EXPECT_EQ(received.body, Lines{"Gr\xFC\xDF" "e"});
}
