// The sendmail face's send on a set-up client against the scripted server: the message as given
// (dot-stuffed, CR LF), BODY=8BITMIME only for 8-bit content on a server that offers it, the
// envelope pipelined when offered, DSN parameters only when offered, and the exit status of
// each kind of failure.
#include "app/sendmail/sendmail_send.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <string>
#include <vector>

#include "app/files/body_stream.h"
#include "tests/support/scripted_smtp_server.h"
#include "tests/support/test_files.h"

namespace {

using Lines = std::vector<std::string>;

// The fixture points the client at its own scripted server, with the sign-on name every script
// expects in EHLO and a 2 s timeout. A test that needs another server creates one and repoints
// only the port; the host stays the same.
class SendmailSendTest : public ::testing::Test {
 protected:
  SendmailSendTest() {
    client.SetHost(server.Host());
    client.SetPort(server.Port());
    client.SetSignOn("client.test");
    client.SetTimeout(2);
  }

  // The message for input (its header already as it goes out: no header line taken from it).
  OutgoingMessage Message(const std::string& input, const Lines& header = {"Subject: s", ""}) {
    // The input becomes a file in the temporary directory, opened as the body. The header is
    // passed apart, with 0 lines taken from the body.
    EXPECT_TRUE(WriteFileBytes(dir.filePath("message"), input));
    return OutgoingMessage(header, BodyStream::OpenFile(dir.filePath("message").toStdString()), 0);
  }

  std::optional<SendmailFailure> Send(OutgoingMessage& message, Lines recipients = {"to@y.test"}) {
    return SendOutgoing(client, Envelope{"me@x.test", std::move(recipients)}, message);
  }

  // The greeting and an EHLO reply offering these keywords.
  static ScriptedSmtpServer& Greeted(ScriptedSmtpServer& server, const std::string& keywords) {
    // Builds a multi-line EHLO reply with one "250-" line per space-separated keyword and a
    // closing "250 HELP". For example, "PIPELINING 8BITMIME" gives "250-hello", "250-PIPELINING",
    // "250-8BITMIME" and "250 HELP". "SIZE 1000" yields two keyword lines, SIZE and 1000.
    std::string reply = "250-hello";
    std::string rest = keywords;
    // When no space remains, find gives npos. substr(0, npos) then takes the rest, and the next
    // `rest` is empty, which ends the loop.
    for (std::size_t space; !rest.empty(); rest = space == std::string::npos ? "" : rest.substr(space + 1)) {
      space = rest.find(' ');
      reply += "\n250-" + rest.substr(0, space);
    }
    reply += "\n250 HELP";
    return server.Greet("220 ready").Expect("EHLO client.test").Reply(reply);
  }

  QTemporaryDir dir;
  ScriptedSmtpServer server;
  SendmailClient client;
};

TEST_F(SendmailSendTest, TheMessageGoesAsGivenWithBodyEightBitMimeOnlyWhenNeededAndOffered) {
  struct Case {
    const char* name;
    std::string keywords;
    std::string body;
    std::string mailFrom;
  };
  const std::vector<Case> cases{
      {"7-bit, 8BITMIME offered", "8BITMIME", "plain\n", "MAIL FROM:<me@x.test>"},
      {"8-bit, 8BITMIME offered", "8BITMIME", "caf\xC3\xA9\n", "MAIL FROM:<me@x.test> BODY=8BITMIME"},
      {"8-bit, not offered", "SIZE 1000", "caf\xC3\xA9\n", "MAIL FROM:<me@x.test>"},
  };
  // Each case gets its own server with its own keywords. MAIL FROM carries BODY=8BITMIME only for
  // a body with a high byte and an EHLO reply listing 8BITMIME.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server;
    client.SetPort(server.Port());
    Greeted(server, c.keywords)
        .Expect(c.mailFrom).Reply("250 ok")
        .Expect("RCPT TO:<to@y.test>").Reply("250 ok")
        .Expect("DATA").Reply("354 go")
        .ReceiveData().Reply("250 queued")
        .Expect("QUIT").Reply("221 bye").Close();
    // ".hidden" and "." must go out dot-stuffed. The empty line and the trailing spaces of "
    // indented " must pass through unchanged.
    OutgoingMessage message = Message(c.body + ".hidden\n.\n\n  indented \n");
    const auto failure = Send(message);
    EXPECT_FALSE(failure) << failure->reason;
    ASSERT_TRUE(server.WaitUntilFinished()) << server.Report();
    ASSERT_EQ(server.Messages().size(), 1u);
    // The case's body without its final newline, as the server records it.
    const std::string firstLine = c.body.substr(0, c.body.size() - 1);
    EXPECT_EQ(server.Messages()[0], (Lines{"Subject: s", "", firstLine, "..hidden", "..", "", "  indented "}));
  }
}

// With PIPELINING the envelope and DATA go in one write: the server reads all four commands
// before it answers any.
TEST_F(SendmailSendTest, TheEnvelopeIsPipelinedWhenOffered) {
  // All four replies come together only after all four commands have been read. The script
  // therefore succeeds only if the client sent them without waiting for answers.
  Greeted(server, "PIPELINING 8BITMIME")
      .Expect("MAIL FROM:<me@x.test>")
      .Expect("RCPT TO:<a@y.test>")
      .Expect("RCPT TO:<b@y.test>")
      .Expect("DATA")
      .Reply("250 ok\n250 ok\n250 ok\n354 go")
      .ReceiveData().Reply("250 queued")
      .Expect("QUIT").Reply("221 bye").Close();
  OutgoingMessage message = Message("body\n");
  const auto failure = Send(message, {"a@y.test", "b@y.test"});
  EXPECT_FALSE(failure) << failure->reason;
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
}

TEST_F(SendmailSendTest, DsnParametersGoOnlyToAServerThatOffersDsn) {
  // The envelope id goes out as xtext: '+' becomes +2B, '=' becomes +3D and space becomes +20. RET
  // and ENVID go on MAIL FROM, and NOTIFY goes on each RCPT TO.
  client.SetDsn({"FAILURE,DELAY", "HDRS", "id+1=x y"});
  Greeted(server, "PIPELINING DSN")
      .Expect("MAIL FROM:<me@x.test> RET=HDRS ENVID=id+2B1+3Dx+20y").Reply("250 ok")
      .Expect("RCPT TO:<a@y.test> NOTIFY=FAILURE,DELAY").Reply("250 ok")
      .Expect("DATA").Reply("354 go")
      .ReceiveData().Reply("250 queued")
      .Expect("QUIT").Reply("221 bye").Close();
  OutgoingMessage message = Message("body\n");
  auto failure = Send(message, {"a@y.test"});
  EXPECT_FALSE(failure) << failure->reason;
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();

  // This server's EHLO reply offers no keyword, so the same DSN settings send no parameters at
  // all.
  ScriptedSmtpServer plain;
  client.SetPort(plain.Port());
  plain.Greet("220 ready").Expect("EHLO client.test").Reply("250 hello")
      .Expect("MAIL FROM:<me@x.test>").Reply("250 ok")
      .Expect("RCPT TO:<a@y.test>").Reply("250 ok")
      .Expect("DATA").Reply("354 go")
      .ReceiveData().Reply("250 queued")
      .Expect("QUIT").Reply("221 bye").Close();
  // The same message object is sent a second time, and the server still expects its data.
  failure = Send(message, {"a@y.test"});
  EXPECT_FALSE(failure) << failure->reason;
  EXPECT_TRUE(plain.WaitUntilFinished()) << plain.Report();
}

TEST_F(SendmailSendTest, EachKindOfFailureEndsWithItsStatus) {
  struct Case {
    const char* name;
    std::function<void(ScriptedSmtpServer&)> script;
    int status;
    std::string reasonHolds;
  };
  // After a refused RCPT the client sends no DATA and goes straight to QUIT.
  const auto envelopeUntilRcpt = [](ScriptedSmtpServer& s, const std::string& rcptReply) {
    s.Greet("220 ready").Expect("EHLO client.test").Reply("250 hello")
        .Expect("MAIL FROM:<me@x.test>").Reply("250 ok")
        .Expect("RCPT TO:<to@y.test>").Reply(rcptReply)
        .Expect("QUIT").Reply("221 bye").Close();
  };
  // A 5xx reply to RCPT or to the data gives SendmailRefused. A 4xx greeting or RCPT reply, a
  // connection cut mid-data and a stalled server each give SendmailTryAgain.
  const std::vector<Case> cases{
      {"recipient refused for good", [&](ScriptedSmtpServer& s) { envelopeUntilRcpt(s, "550 5.1.1 no such user"); },
       SendmailRefused, "550 5.1.1 no such user"},
      {"recipient refused for now", [&](ScriptedSmtpServer& s) { envelopeUntilRcpt(s, "451 4.3.0 try later"); },
       SendmailTryAgain, "451 4.3.0 try later"},
      {"greeting refused for now", [](ScriptedSmtpServer& s) { s.Greet("421 busy").Close(); }, SendmailTryAgain, "421"},
      {"message refused", [](ScriptedSmtpServer& s) {
         s.Greet("220 ready").Expect("EHLO client.test").Reply("250 hello")
             .Expect("MAIL FROM:<me@x.test>").Reply("250 ok")
             .Expect("RCPT TO:<to@y.test>").Reply("250 ok")
             .Expect("DATA").Reply("354 go")
             .ReceiveData().Reply("554 5.7.1 spam")
             .Expect("QUIT").Reply("221 bye").Close();
       }, SendmailRefused, "554 5.7.1 spam"},
      {"connection lost in the data", [](ScriptedSmtpServer& s) {
         s.Greet("220 ready").Expect("EHLO client.test").Reply("250 hello")
             .Expect("MAIL FROM:<me@x.test>").Reply("250 ok")
             .Expect("RCPT TO:<to@y.test>").Reply("250 ok")
             .Expect("DATA").Reply("354 go")
             .ReceiveLines(1).Abort();
       }, SendmailTryAgain, ""},
      {"no answer in time", [](ScriptedSmtpServer& s) {
         s.Greet("220 ready").Expect("EHLO client.test").Reply("250 hello")
             .Expect("MAIL FROM:<me@x.test>").StallForever();
       }, SendmailTryAgain, "Timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer s;
    client.SetPort(s.Port());
    // A 1 s timeout keeps the stalled case short.
    client.SetTimeout(1);
    c.script(s);
    OutgoingMessage message = Message("body\n");
    const auto failure = Send(message);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->status, c.status) << failure->reason;
    EXPECT_NE(failure->reason.find(c.reasonHolds), std::string::npos) << failure->reason;
    // The reason must be one line, even when it comes from a multi-line reply.
    EXPECT_EQ(failure->reason.find('\n'), std::string::npos);
    EXPECT_EQ(server.Messages().size(), 0u);
    // Only a refusal may leave a received message on the server, as in the case where the data
    // itself is refused.
    EXPECT_TRUE(s.Messages().empty() || c.status == SendmailRefused);
  }
}

TEST_F(SendmailSendTest, RefusedLoginAndRefusedConnectionHaveTheirStatus) {
  // The server offers AUTH PLAIN and rejects it with 535. The client must end with
  // SendmailSecretRefused and must keep the password out of the reason.
  server.Greet("220 ready").Expect("EHLO client.test").Reply("250-hello\n250 AUTH PLAIN")
      .ExpectPrefix("AUTH PLAIN").Reply("535 5.7.8 bad credentials")
      .Expect("QUIT").Reply("221 bye").Close();
  client.SetUsername("jane");
  client.SetPassword("s3cret");
  client.SetAuthType(smtpAuthPlain);
  OutgoingMessage message = Message("body\n");
  auto failure = Send(message);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->status, SendmailSecretRefused) << failure->reason;
  EXPECT_EQ(failure->reason.find("s3cret"), std::string::npos);
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();

  client.SetUsername("");
  client.SetAuthType(smtpAuthNone);
  {
    ScriptedSmtpServer gone;
    client.SetPort(gone.Port());
  }  // nobody listens there any more
  failure = Send(message);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->status, SendmailTryAgain) << failure->reason;
}

// The status depends on the step as well as the kind. A permanent reply during auth means the
// secret was refused, while a temporary one means try again. A local failure during auth is a
// configuration error, but during RCPT it is a bad message.
TEST(SendmailStatusTest, StatusOfEachFailureKindAndStep) {
  EXPECT_EQ(StatusOfFailure(smtpFailureServerPermanent, smtpStepAuth), SendmailSecretRefused);
  EXPECT_EQ(StatusOfFailure(smtpFailureServerTemporary, smtpStepAuth), SendmailTryAgain);
  EXPECT_EQ(StatusOfFailure(smtpFailureTls, smtpStepConnect), SendmailRefused);
  EXPECT_EQ(StatusOfFailure(smtpFailureLocal, smtpStepAuth), SendmailConfigError);
  EXPECT_EQ(StatusOfFailure(smtpFailureLocal, smtpStepRcptTo), SendmailBadMessage);
  EXPECT_EQ(StatusOfFailure(smtpFailureAborted, smtpStepData), SendmailTryAgain);
}

// XText keeps plain characters and writes '+', '=', space and high bytes as '+' followed by two
// upper-case hex digits. OneLine joins reply lines with a space and drops the final line end. It
// shows control bytes as backslash-x hex.
TEST(SendmailTextTest, XTextAndOneLine) {
  EXPECT_EQ(XText("plain-id.1"), "plain-id.1");
  EXPECT_EQ(XText("a+b=c d\xE9"), "a+2Bb+3Dc+20d+E9");
  EXPECT_EQ(OneLine("451 first\r\n451 second\r\n"), "451 first 451 second");
  EXPECT_EQ(OneLine("caf\xE9 \x1B[31m"), "caf\xC3\xA9 \\x1B[31m");
}

}  // namespace
