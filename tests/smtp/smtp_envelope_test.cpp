// MAIL FROM and RCPT TO on a fake socket, with the application deciding on refused recipients.
#include "tests/smtp/client_fixture.h"

namespace {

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
  ConnectAndGreet();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fromName));
    client->SetFromName(std::string(c.fromName));
    client->MailFrom();
    Exchange(c.command, "250 ok");
    ExpectOneDone(smtpMailFrom, 0);
  }
  client->MailFrom();
  Exchange("MAIL FROM:<john@example.test>", "550 sender refused");
  EXPECT_EQ(client->ErrorMessage(), "550 sender refused");
  ExpectOneDone(smtpMailFrom, 550);
}

TEST_F(SmtpClientTest, RcptToSendsEveryRecipientInOrder) {
  ConnectAndGreet();
  client->SetRcptName({"Ann <ann@example.test>", "carl@example.test", "bob@example.test"});
  client->RcptTo();
  Exchange("RCPT TO:<ann@example.test>", "250 ok");
  EXPECT_EQ(client->State(), smtpWaitingResponse);
  Exchange("RCPT TO:<carl@example.test>", "251 will forward");  // 251 counts as accepted
  Exchange("RCPT TO:<bob@example.test>", "250 ok");
  EXPECT_EQ(fake->Sent(), "");
  ExpectOneDone(smtpRcptTo, 0);
}

// A mailbox that would add parameters to the command or change it, or an empty one, is refused
// before anything is sent: by MAIL FROM for the sender, by RCPT TO for any line of the list.
TEST_F(SmtpClientTest, EnvelopeRefusesMailboxesThatWouldChangeTheCommand) {
  struct Case {
    std::string text;
    std::string reason;
  };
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
    EXPECT_EQ(fake->Sent(), "");
    EXPECT_EQ(client->RequestResult(), 500);
    EXPECT_TRUE(client->LastResponse().starts_with("500 Mailbox ")) << client->LastResponse();
    EXPECT_TRUE(client->LastResponse().ends_with(c.reason)) << client->LastResponse();
    ExpectOneDone(smtpMailFrom, 500);

    client->SetRcptName({"ann@example.test", c.text});
    client->RcptTo();
    EXPECT_EQ(fake->Sent(), "");
    EXPECT_EQ(client->RequestResult(), 500);
    ExpectOneDone(smtpRcptTo, 500);
  }
  EXPECT_TRUE(client->Connected());
}

struct RcptCase {
  const char* name;
  bool handlerSet;
  std::vector<TSmtpRcptToErrorAction> actions;  // the handler's answers, in turn
  std::vector<std::pair<std::string, std::string>> exchanges;
  std::vector<int> handlerIndexes;  // RcptNameIdx of each handler call
  std::uint16_t code;
};

TEST_F(SmtpClientTest, RefusedRecipientIsDecidedByTheApplication) {
  const std::string a = "RCPT TO:<a@example.test>", b = "RCPT TO:<b@example.test>",
                    c = "RCPT TO:<c@example.test>";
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
    if (client->Connected()) fake->CloseFromServer();
    ConnectAndGreet();
    std::vector<int> indexes;
    std::size_t answer = 0;
    client->OnRcptToError = nullptr;
    if (tc.handlerSet) {
      client->OnRcptToError = [&](TCustomSmtpClient&, std::uint16_t code, int idx,
                                  TSmtpRcptToErrorAction& action) {
        EXPECT_EQ(action, srteAbort);
        EXPECT_EQ(code, client->RequestResult());
        indexes.push_back(idx);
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
