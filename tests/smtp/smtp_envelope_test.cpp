// MAIL FROM and RCPT TO on a fake socket, with the application deciding on refused recipients;
// the null reverse-path also over real loopback connections, pipelined and one command at a time.
#include "smtp/smtp_blocking_client.h"
#include "tests/smtp/client_fixture.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

// The display name, a quoted name holding a comma and angle brackets, and a trailing parenthesised
// comment are all dropped, so each FromName yields the same bare MAIL FROM:<mailbox> command.
TEST_F(SmtpClientTest, MailFromSendsOnlyTheMailbox) {
  struct Case {
    std::string_view fromName;
    std::string_view command;
  };
  const Case cases[] = {
      {"John Doe <john@example.test>", "MAIL FROM:<john@example.test>"},
      {"\"Doe, John <x>\" <john@example.test>", "MAIL FROM:<john@example.test>"},
      {"john@example.test", "MAIL FROM:<john@example.test>"},
      {"john@example.test (John Doe)", "MAIL FROM:<john@example.test>"},
  };
  // MailFrom is called repeatedly on one session, and each 250 reply must finish its request with
  // exactly one completion of result 0 before the next starts.
  ConnectAndGreet();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fromName));
    client->SetFromName(std::string(c.fromName));
    client->MailFrom();
    Exchange(c.command, "250 ok");
    ExpectOneDone(smtpMailFrom, 0);
  }
  // FromName still holds the last case's text, so the same command goes out; the 550 reply becomes
  // both the request result and ErrorMessage, verbatim.
  client->MailFrom();
  Exchange("MAIL FROM:<john@example.test>", "550 sender refused");
  EXPECT_EQ(client->ErrorMessage(), "550 sender refused");
  ExpectOneDone(smtpMailFrom, 550);
}

// Recipients are sent one RCPT TO per reply, in list order, each reduced to its bare mailbox as
// for the sender.
TEST_F(SmtpClientTest, RcptToSendsEveryRecipientInOrder) {
  ConnectAndGreet();
  client->SetRcptName({"Ann <ann@example.test>", "carl@example.test", "bob@example.test"});
  client->RcptTo();
  Exchange("RCPT TO:<ann@example.test>", "250 ok");
  // After the first accepted recipient the request is not finished: the client stays waiting and
  // sends the next RCPT only once the reply arrives.
  EXPECT_EQ(client->State(), smtpWaitingResponse);
  Exchange("RCPT TO:<carl@example.test>", "251 will forward");  // 251 counts as accepted
  Exchange("RCPT TO:<bob@example.test>", "250 ok");
  // Once the third reply is consumed nothing more is queued, so no command beyond the three RCPTs
  // was sent.
  EXPECT_EQ(fake->Sent(), "");
  ExpectOneDone(smtpRcptTo, 0);
}

// A mailbox that would add parameters to the command or change it, or an empty one, is refused
// before anything is sent: by MAIL FROM for the sender, by RCPT TO for any line of the list.
TEST_F(SmtpClientTest, EnvelopeRefusesMailboxesThatWouldChangeTheCommand) {
  // The reason is matched as the ending of the locally built "500 Mailbox ..." response, so each
  // case pins the check that refused it.
  struct Case {
    std::string text;
    std::string reason;
  };
  // The bare word "john" and blank text are both reported as an empty mailbox, just like "".
  const Case cases[] = {
      {"\"Jane\" jane@example.test RET=FULL ENVID=x", "holds a space"},
      {"bob@example.test NOTIFY=SUCCESS ORCPT=rfc822;spy@evil.example", "holds a space"},
      {"\"x\" a>b@c", "angle bracket"},
      {"a@b\tc", "control character"},
      {std::string("a@b\0c", 5), "control character"},
      {"a@b\x1B[2J", "control character"},
      {"john", "is empty"},
      {"", "is empty"},
      {"   ", "is empty"},
  };
  ConnectAndGreet();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    client->SetFromName(c.text);
    client->MailFrom();
    // A local refusal writes nothing to the socket; the request still completes once, with the
    // code 500 standing in for a server reply.
    EXPECT_EQ(fake->Sent(), "");
    EXPECT_EQ(client->RequestResult(), 500);
    EXPECT_TRUE(client->LastResponse().starts_with("500 Mailbox ")) << client->LastResponse();
    EXPECT_TRUE(client->LastResponse().ends_with(c.reason)) << client->LastResponse();
    ExpectOneDone(smtpMailFrom, 500);

    // The bad text is placed second, after a valid recipient, so the whole list is checked before
    // the first RCPT TO is written.
    client->SetRcptName({"ann@example.test", c.text});
    client->RcptTo();
    EXPECT_EQ(fake->Sent(), "");
    EXPECT_EQ(client->RequestResult(), 500);
    ExpectOneDone(smtpRcptTo, 500);
  }
  // Local refusals leave the connection open, so later requests on the same session remain
  // possible.
  EXPECT_TRUE(client->Connected());
}

// A bounce or an automatic reply goes out from the null reverse-path: FromName "<>" (blanks
// around it aside). "<>" is no mailbox anywhere else: with a name, or as a recipient, it is
// refused as an empty mailbox, before anything is sent.
TEST_F(SmtpClientTest, NullReversePathIsSentOnlyAsTheSender) {
  // The null reverse-path is accepted with surrounding blanks and sent as MAIL FROM:<> with no
  // mailbox inside.
  ConnectAndGreet();
  for (const char* fromName : {"<>", "  <>  "}) {
    SCOPED_TRACE(fromName);
    client->SetFromName(fromName);
    client->MailFrom();
    Exchange("MAIL FROM:<>", "250 ok");
    ExpectOneDone(smtpMailFrom, 0);
  }
  // "<>" combined with a name, followed by other text, or nested in brackets is not the null
  // reverse-path and is refused locally.
  for (const char* fromName : {"Mailer <>", "<> x", "<<>>"}) {
    SCOPED_TRACE(fromName);
    client->SetFromName(fromName);
    client->MailFrom();
    EXPECT_EQ(fake->Sent(), "");
    EXPECT_TRUE(client->LastResponse().starts_with("500 Mailbox ")) << client->LastResponse();
    ExpectOneDone(smtpMailFrom, 500);
  }
  client->SetRcptName({"ann@example.test", "<>"});
  client->RcptTo();
  EXPECT_EQ(fake->Sent(), "");
  // As a recipient "<>" yields an empty mailbox, which the message quotes as "".
  EXPECT_EQ(client->LastResponse(), "500 Mailbox \"\" refused: the mailbox is empty");
  ExpectOneDone(smtpRcptTo, 500);
}

// The whole Mail sequence from the null reverse-path, to a real server, with the envelope sent
// ahead (PIPELINING offered) and one command at a time. The header's From comes from HdrFrom
// alone: none when it is empty, never one made of the reverse-path.
class NullReversePathLoopbackTest : public ::testing::TestWithParam<bool> {};

TEST_P(NullReversePathLoopbackTest, MailGoesOutFromTheNullReversePath) {
  const bool pipelined = GetParam();
  // The header is checked once with a named From and once with HdrFrom empty; each pass uses a
  // fresh server and client.
  for (const std::string hdrFrom : {"Mail Delivery System <postmaster@example.test>", ""}) {
    SCOPED_TRACE("HdrFrom \"" + hdrFrom + "\"");
    ScriptedSmtpServer server;
    server.Greet("220 ready").Expect("EHLO client.test");
    if (pipelined) {
      // With PIPELINING offered, the script expects MAIL, RCPT and DATA before any reply, then
      // answers all three at once; the one-at-a-time script answers after each command.
      server.Reply("250-mail.test\n250 PIPELINING")
          .Expect("MAIL FROM:<>")
          .Expect("RCPT TO:<jane@example.test>")
          .Expect("DATA")
          .Reply("250 ok\n250 ok\n354 go on");
    } else {
      server.Reply("250 mail.test")
          .Expect("MAIL FROM:<>")
          .Reply("250 ok")
          .Expect("RCPT TO:<jane@example.test>")
          .Reply("250 ok")
          .Expect("DATA")
          .Reply("354 go on");
    }
    // After the message body the script accepts QUIT and closes, so WaitUntilFinished below fails
    // if any expected step was skipped.
    server.ReceiveData().Reply("250 queued").Expect("QUIT").Reply("221 bye").Close();

    TSyncSmtpCli client;
    client.SetSignOn("client.test");
    client.SetTimeout(2);
    client.SetHost(server.Host());
    client.SetPort(server.Port());
    client.SetFromName("<>");
    client.SetHdrFrom(hdrFrom);
    client.SetHdrSubject("Undelivered mail");
    client.SetRcptName({"jane@example.test"});
    client.SetMailMessage({"Your message could not be delivered."});
    ASSERT_TRUE(client.ConnectBlocking()) << client.ErrorMessage();
    ASSERT_TRUE(client.EhloBlocking()) << client.ErrorMessage();
    EXPECT_TRUE(client.MailBlocking()) << client.ErrorMessage() << server.Report();
    EXPECT_TRUE(client.QuitBlocking()) << client.ErrorMessage();
    ASSERT_TRUE(server.WaitUntilFinished()) << server.Report();

    // The server records each received message as its lines; exactly one must have arrived.
    ASSERT_EQ(server.Messages().size(), 1u);
    const std::vector<std::string>& message = server.Messages()[0];
    std::vector<std::string> fromLines;
    // Header lines run up to the first empty line; each is checked for a From field and for any
    // trace of "<>".
    for (const std::string& line : message) {
      if (line.empty()) break;  // the end of the header
      if (line.starts_with("From:")) fromLines.push_back(line);
      EXPECT_EQ(line.find("<>"), std::string::npos) << line;
    }
    if (hdrFrom.empty())
      EXPECT_EQ(fromLines, std::vector<std::string>{});
    else
      EXPECT_EQ(fromLines, std::vector<std::string>{"From: " + hdrFrom});
    // The body's single line is the message's final line.
    EXPECT_EQ(message.back(), "Your message could not be delivered.");
  }
}

// Instances are named by the bool parameter, giving the suffixes Pipelined and OneCommandAtATime.
INSTANTIATE_TEST_SUITE_P(Dialogue, NullReversePathLoopbackTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Pipelined" : "OneCommandAtATime");
                         });

// One refused-recipient scenario: exchanges lists each expected command with the reply fed to it,
// in order, and code is the request result expected at the end.
struct RcptCase {
  const char* name;
  bool handlerSet;
  std::vector<TSmtpRcptToErrorAction> actions;  // the handler's answers, in turn
  std::vector<std::pair<std::string, std::string>> exchanges;
  std::vector<int> handlerIndexes;  // RcptNameIdx of each handler call
  std::uint16_t code;
};

// All cases send three recipients; b is refused, except in the last case, where a and c are
// refused.
TEST_F(SmtpClientTest, RefusedRecipientIsDecidedByTheApplication) {
  const std::string a = "RCPT TO:<a@example.test>", b = "RCPT TO:<b@example.test>",
                    c = "RCPT TO:<c@example.test>";
  // With no handler a refusal ends the request at once, so c is never sent. Retry resends b and
  // asks the handler again (indexes 1, 1). In the last case only a's refusal reaches the handler;
  // the refusal of the final recipient c ends the request with 553.
  const RcptCase cases[] = {
      {"no handler aborts", false, {}, {{a, "250 ok"}, {b, "550 no b"}}, {}, 550},
      {"handler leaves the preset", true, {srteAbort}, {{a, "250 ok"}, {b, "550 no b"}}, {1}, 550},
      {"ignore goes on",
       true,
       {srteIgnore},
       {{a, "250 ok"}, {b, "550 no b"}, {c, "250 ok"}},
       {1},
       0},
      {"retry resends",
       true,
       {srteRetry, srteIgnore},
       {{a, "250 ok"}, {b, "450 busy"}, {b, "450 busy"}, {c, "250 ok"}},
       {1, 1},
       0},
      {"last recipient decides",
       true,
       {srteIgnore},
       {{a, "550 no a"}, {b, "250 ok"}, {c, "553 no c"}},
       {0},
       553},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case begins with a fresh session, so a connection left open by the previous case is
    // closed from the server side first.
    if (client->Connected()) fake->CloseFromServer();
    ConnectAndGreet();
    std::vector<int> indexes;
    std::size_t answer = 0;
    // The handler is cleared before each case so that a lambda from an earlier case, capturing
    // that case's locals, is never called.
    client->OnRcptToError = nullptr;
    if (tc.handlerSet) {
      client->OnRcptToError = [&](TCustomSmtpClient&, std::uint16_t code, int idx,
                                  TSmtpRcptToErrorAction& action) {
        // Every call must arrive with the action preset to srteAbort and the refusal code already
        // stored as the request result.
        EXPECT_EQ(action, srteAbort);
        EXPECT_EQ(code, client->RequestResult());
        indexes.push_back(idx);
        // at() throws if the handler is called more often than the case lists answers, which makes
        // any extra call fail the test.
        action = tc.actions.at(answer++);
      };
    }
    client->SetRcptName({"a@example.test", "b@example.test", "c@example.test"});
    client->RcptTo();
    for (const auto& [command, reply] : tc.exchanges) Exchange(command, reply);
    EXPECT_EQ(fake->Sent(), "");
    EXPECT_EQ(indexes, tc.handlerIndexes);
    ExpectOneDone(smtpRcptTo, tc.code);
  }
}

// An ignored refusal lets the request finish with result 0, yet ErrorMessage still holds that
// refusal's reply.
TEST_F(SmtpClientTest, IgnoredRefusalStaysInErrorMessage) {
  ConnectAndGreet();
  client->OnRcptToError = [](TCustomSmtpClient&, std::uint16_t, int, TSmtpRcptToErrorAction& a) {
    a = srteIgnore;
  };
  client->SetRcptName({"a@example.test", "b@example.test"});
  client->RcptTo();
  Exchange("RCPT TO:<a@example.test>", "550 no a");
  Exchange("RCPT TO:<b@example.test>", "250 ok");
  EXPECT_EQ(client->RequestResult(), 0);
  EXPECT_EQ(client->ErrorMessage(), "550 no a");
  ExpectOneDone(smtpRcptTo, 0);
}

// If the handler empties the recipient list, no further RCPT is sent and the request ends with the
// refusal's code 550, even though the answer was srteIgnore.
TEST_F(SmtpClientTest, HandlerEmptyingTheListEndsTheRequest) {
  ConnectAndGreet();
  client->OnRcptToError = [](TCustomSmtpClient& c, std::uint16_t, int, TSmtpRcptToErrorAction& a) {
    c.RcptName().clear();
    a = srteIgnore;
  };
  client->SetRcptName({"a@example.test", "b@example.test"});
  client->RcptTo();
  Exchange("RCPT TO:<a@example.test>", "550 no a");
  EXPECT_EQ(fake->Sent(), "");
  ExpectOneDone(smtpRcptTo, 550);
}

}  // namespace
