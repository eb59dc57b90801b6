// HELO, EHLO, VRFY, RSET and QUIT on a fake socket.
#include <algorithm>

#include "tests/smtp/client_fixture.h"

namespace {

TEST_F(SmtpClientTest, HeloAnnouncesTheSignOnWithSpacesReplaced) {
  std::string localName = LocalHostName();
  std::replace(localName.begin(), localName.end(), ' ', '_');
  struct Case {
    std::string signOn;
    std::string announced;
  };
  const Case cases[] = {
      {"client.example.test", "client.example.test"},
      {"my  host", "my__host"},
      {"", localName},
  };
  ConnectAndGreet();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signOn);
    client->SetSignOn(c.signOn);
    client->Helo();
    Exchange("HELO " + c.announced, "250 hello");
    ExpectOneDone(smtpHelo, 0);
  }
}

TEST_F(SmtpClientTest, RefusedHeloReportsTheReplyCode) {
  ConnectAndGreet();
  client->Helo();
  Exchange("HELO client.example.test", "501 bad name");
  EXPECT_EQ(client->ErrorMessage(), "501 bad name");
  ExpectOneDone(smtpHelo, 501);
}

TEST_F(SmtpClientTest, EhloCollectsEachMechanismOnceInBothForms) {
  ConnectAndGreet();
  client->Ehlo();
  EXPECT_EQ(fake->TakeSent(), "EHLO client.example.test\r\n");
  fake->Feed(
      "250-mail.example.test greets you\r\n"
      "250-AUTH LOGIN plain\r\n"
      "250-auth=LOGIN CRAM-MD5\r\n"
      "250-AUTH\r\n"  // too short to carry a name
      "250-SIZE 1000\r\n");
  fake->Feed("250 AUTH  XOAUTH2 \r\n");
  EXPECT_EQ(client->AuthTypesSupported(),
            (std::vector<std::string>{"LOGIN", "PLAIN", "CRAM-MD5", "XOAUTH2"}));
  EXPECT_TRUE(client->ESmtpSupported());
  ExpectOneDone(smtpEhlo, 0);

  // A second EHLO starts from an empty list; a refusal keeps ESmtpSupported as it was.
  client->Ehlo();
  Exchange("EHLO client.example.test", "502 not now");
  EXPECT_TRUE(client->AuthTypesSupported().empty());
  EXPECT_TRUE(client->ESmtpSupported());
  ExpectOneDone(smtpEhlo, 502);
}

TEST_F(SmtpClientTest, ConnectClearsESmtpSupported) {
  ConnectAndGreet();
  client->Ehlo();
  Exchange("EHLO client.example.test", "250 ok");
  ExpectOneDone(smtpEhlo, 0);
  fake->CloseFromServer();
  ConnectAndGreet();
  EXPECT_FALSE(client->ESmtpSupported());
}

TEST_F(SmtpClientTest, VrfySendsHdrToUnchangedAndAccepts250Only) {
  ConnectAndGreet();
  client->SetHdrTo("Jane Doe <jane@example.test>");
  client->Vrfy();
  Exchange("VRFY Jane Doe <jane@example.test>", "250 Jane Doe <jane@example.test>");
  ExpectOneDone(smtpVrfy, 0);
  client->Vrfy();
  Exchange("VRFY Jane Doe <jane@example.test>", "252 cannot verify");
  ExpectOneDone(smtpVrfy, 252);
}

TEST_F(SmtpClientTest, RsetSendsRset) {
  ConnectAndGreet();
  client->Rset();
  Exchange("RSET", "250 flushed");
  EXPECT_EQ(client->RequestResult(), 0);
  ExpectOneDone(smtpRset, 0);
}

// The client closes the connection itself once the reply to QUIT has come, whatever it says:
// a server that keeps it open does not hold the client. A server that closes first ends it too.
TEST_F(SmtpClientTest, QuitClosesTheConnectionAfterTheReply) {
  struct Case {
    std::string_view reply;
    int result;
  };
  for (const Case c : {Case{"221 bye", 0}, Case{"500 what?", 500}}) {
    SCOPED_TRACE(std::string(c.reply));
    ConnectAndGreet();
    const int closesBefore = fake->CloseCalls();
    client->Quit();
    Exchange("QUIT", c.reply);
    EXPECT_EQ(fake->CloseCalls(), closesBefore + 1);
    EXPECT_EQ(client->RequestResult(), c.result);
    ExpectOneDone(smtpQuit, 0);
    EXPECT_FALSE(client->Connected());
  }
  ConnectAndGreet();
  client->Quit();
  EXPECT_EQ(fake->TakeSent(), "QUIT\r\n");
  fake->CloseFromServer();
  ExpectOneDone(smtpQuit, 0);
  EXPECT_FALSE(client->Connected());
}

TEST_F(SmtpClientTest, QuitWithoutConnectionSendsNothingAndSucceeds) {
  client->Quit();
  EXPECT_EQ(fake->Sent(), "");
  ExpectOneDone(smtpQuit, 0);
}

}  // namespace
