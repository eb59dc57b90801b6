// TSyncSmtpCli against a real SMTP server (aiosmtpd): logging in with each mechanism, a refused
// password, a refused recipient, and the messages the server received.
#include <gtest/gtest.h>

#include "smtp/smtp_blocking_client.h"
#include "tests/integration/smtp_peer.h"

namespace {

constexpr const char* User = "jane";
constexpr const char* Password = "s3cret";

class BlockingClientPeerTest : public ::testing::Test {
 protected:
  // Starts a peer that offers AUTH with these mechanisms and points the client at it.
  void StartPeer(SmtpPeer::Options options) {
    // Each call replaces both the peer and the client, so every loop case at 53 gets a fresh
    // server, and index 0 of AuthAttempts is that case's own login.
    peer = std::make_unique<SmtpPeer>(std::move(options));
    // Failure() reports why the peer could not start.
    ASSERT_TRUE(peer->Start()) << peer->Failure();
    client = std::make_unique<TSyncSmtpCli>();
    client->SetHost(peer->Host());
    client->SetPort(peer->Port());
    client->SetSignOn("client.example.test");
    client->SetTimeout(5);
    client->SetUsername(User);
    client->SetPassword(Password);
    client->SetFromName("Jane Doe <jane@example.test>");
  }

  std::unique_ptr<SmtpPeer> peer;
  std::unique_ptr<TSyncSmtpCli> client;
};

TEST_F(BlockingClientPeerTest, OpenBlockingLogsInWithEachMechanism) {
  struct Case {
    const char* name;
    TSmtpAuthType authType;
    std::string offered;
    std::string password;
    std::string mechanismUsed;
  };
  // Across the automatic rows, CRAM-MD5 is chosen whenever it is offered, then LOGIN, then PLAIN.
  const Case cases[] = {
      {"LOGIN", smtpAuthLogin, "PLAIN LOGIN CRAM-MD5", Password, "LOGIN"},
      {"PLAIN", smtpAuthPlain, "PLAIN LOGIN CRAM-MD5", Password, "PLAIN"},
      {"automatic, all offered", smtpAuthAutoSelect, "PLAIN LOGIN CRAM-MD5", Password, "CRAM-MD5"},
      {"automatic, no CRAM-MD5", smtpAuthAutoSelect, "PLAIN LOGIN", Password, "LOGIN"},
      {"automatic, PLAIN only", smtpAuthAutoSelect, "PLAIN", Password, "PLAIN"},
      // The server checks the keyed digest itself; a key over 64 bytes is hashed first.
      {"CRAM-MD5, long password", smtpAuthCramMD5, "CRAM-MD5", std::string(100, 'k'), "CRAM-MD5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartPeer({.user = User, .password = c.password, .mechanisms = c.offered});
    // StartPeer set the default Password, and this overrides it so the client sends the same key
    // the peer checks, such as the 100-byte one.
    client->SetPassword(c.password);
    client->SetAuthType(c.authType);
    EXPECT_TRUE(client->OpenBlocking()) << client->ErrorMessage();
    // Exactly one attempt means the client succeeded with the first mechanism it chose and did not
    // retry with another.
    ASSERT_EQ(peer->AuthAttempts().size(), 1u);
    EXPECT_EQ(peer->AuthAttempts()[0].mechanism, c.mechanismUsed);
    EXPECT_EQ(peer->AuthAttempts()[0].login, User);
    EXPECT_TRUE(peer->AuthAttempts()[0].success);
    EXPECT_TRUE(client->QuitBlocking()) << client->ErrorMessage();
    // QuitBlocking must close the socket as well as send QUIT.
    EXPECT_FALSE(client->Connected());
  }
}

TEST_F(BlockingClientPeerTest, RefusedPasswordLeavesTheConnectionOpen) {
  StartPeer({.user = User, .password = "other"});
  client->SetAuthType(smtpAuthLogin);
  // A refused login fails OpenBlocking and keeps the server's 535 reply in both StatusCode and
  // ErrorMessage.
  EXPECT_FALSE(client->OpenBlocking());
  EXPECT_EQ(client->StatusCode(), 535);
  EXPECT_TRUE(client->ErrorMessage().starts_with("535 ")) << client->ErrorMessage();
  // The socket stays open after a failed login, so QUIT can still be sent at 73.
  EXPECT_TRUE(client->Connected());
  EXPECT_TRUE(client->QuitBlocking()) << client->ErrorMessage();
}

TEST_F(BlockingClientPeerTest, RefusedRecipientFailsMailBlocking) {
  StartPeer({.refusedRecipients = {"nobody@example.test"}});
  ASSERT_TRUE(client->OpenBlocking()) << client->ErrorMessage();
  client->SetRcptName({"Nobody <nobody@example.test>"});
  EXPECT_FALSE(client->MailBlocking());
  EXPECT_TRUE(client->ErrorMessage().starts_with("550 5.1.1 <nobody@example.test>"))
      << client->ErrorMessage();
  EXPECT_TRUE(client->Connected());
  EXPECT_TRUE(client->QuitBlocking());
  EXPECT_TRUE(peer->Messages().empty());
}

// Open, two messages over the same connection, Quit: what the server received.
TEST_F(BlockingClientPeerTest, MailBlockingDeliversEachMessage) {
  StartPeer({.user = User, .password = Password});
  client->SetAuthType(smtpAuthLogin);
  client->SetHdrFrom("Jane Doe <jane@example.test>");
  client->SetHdrSubject("Report");
  ASSERT_TRUE(client->OpenBlocking()) << client->ErrorMessage();

  client->SetRcptName({"Joe <joe@example.test>"});
  client->SetHdrTo("joe@example.test");
  client->SetMailMessage({"First line", ".", ".starts with a dot", "last"});
  EXPECT_TRUE(client->MailBlocking()) << client->ErrorMessage();
  // The second send reuses the open connection: only the recipient, To and body change, while From
  // and Subject carry over.
  client->SetRcptName({"ann@example.test"});
  client->SetHdrTo("ann@example.test");
  client->SetMailMessage({"Second message"});
  EXPECT_TRUE(client->MailBlocking()) << client->ErrorMessage();
  EXPECT_TRUE(client->QuitBlocking()) << client->ErrorMessage();

  // The peer may record messages after the client has returned, so the test waits for both.
  ASSERT_TRUE(peer->WaitForMessages(2));
  const auto messages = peer->Messages();
  ASSERT_EQ(messages.size(), 2u);
  // helo is the value given to SetSignOn at 23.
  EXPECT_EQ(messages[0].helo, "client.example.test");
  EXPECT_EQ(messages[0].login, User);
  EXPECT_EQ(messages[0].mailFrom, "jane@example.test");
  EXPECT_EQ(messages[0].rcptTos, std::vector<std::string>{"joe@example.test"});
  EXPECT_EQ(messages[1].rcptTos, std::vector<std::string>{"ann@example.test"});

  const std::string& first = messages[0].bytes;
  EXPECT_TRUE(first.starts_with("From: Jane Doe <jane@example.test>\r\nTo: joe@example.test\r\n"
                                "Subject: Report\r\n"))
      << first;
  // The blank line ("\r\n\r\n") ends the header, and every body line, the last one included, ends
  // with CR LF.
  EXPECT_TRUE(first.ends_with("\r\n\r\nFirst line\r\n.\r\n.starts with a dot\r\nlast\r\n"))
      << first;
  EXPECT_NE(first.find("\r\nMessage-ID: <"), std::string::npos);
  EXPECT_TRUE(messages[1].bytes.ends_with("\r\n\r\nSecond message\r\n")) << messages[1].bytes;
}

}  // namespace
