// The service extensions a session may use: the keywords of the EHLO reply, an Open that asks
// for EHLO, and the MAIL FROM parameters that follow from them (BODY=8BITMIME, SMTPUTF8),
// offered only when the server named them.
#include "smtp/smtp_address.h"
#include "tests/smtp/client_fixture.h"

namespace {

constexpr std::string_view kAllOffered =
    "250-mail.example.test greets you\r\n250-8BITMIME\r\n250-SIZE 1000000\r\n250-smtputf8\r\n250 PIPELINING";

class SmtpExtensionsTest : public SmtpClientTest {
 protected:
  // Connected and greeted with EHLO, answered with reply.
  void GreetWithEhlo(std::string_view reply) {
    ConnectAndGreet();
    client->Ehlo();
    Exchange("EHLO client.example.test", reply);
    ExpectOneDone(smtpEhlo, 0);
  }

  void GreetWithHelo() {
    ConnectAndGreet();
    client->Helo();
    Exchange("HELO client.example.test", "250 hello");
    ExpectOneDone(smtpHelo, 0);
  }

  // The MAIL FROM line the client sends now.
  std::string MailFromLine() {
    client->MailFrom();
    std::string line = fake->TakeSent();
    fake->Feed("250 ok\r\n");
    ExpectOneDone(smtpMailFrom, 0);
    return line;
  }
};

TEST_F(SmtpExtensionsTest, EhloKeywordsAreLookedUpInAnyCaseAndTheGreetingIsNoKeyword) {
  GreetWithEhlo(kAllOffered);
  for (const char* keyword : {"8BITMIME", "8bitmime", "SMTPUTF8", "PIPELINING", "SIZE"}) {
    EXPECT_TRUE(client->ServerOffers(keyword)) << keyword;
  }
  for (const char* keyword : {"MAIL.EXAMPLE.TEST", "STARTTLS", "", "1000000", "8BIT"}) {
    EXPECT_FALSE(client->ServerOffers(keyword)) << keyword;
  }
}

struct ParameterCase {
  const char* name;
  TSmtpDefaultEncoding encoding;
  std::string fromName;
  std::vector<std::string> recipients;
  std::string offeredParameters;     // after an EHLO reply that offers both extensions
  std::string unofferedParameters;   // after an EHLO reply without them, and after HELO
};

TEST_F(SmtpExtensionsTest, MailFromCarriesOnlyParametersTheServerOffered) {
  const std::string utf8Box = "jos\xC3\xA9@example.test";
  const ParameterCase cases[] = {
      {"ASCII, 7bit", smtpEnc7bit, "Jane <jane@example.test>", {"bob@example.test"}, "", ""},
      {"8bit body", smtpEnc8bit, "jane@example.test", {"bob@example.test"}, " BODY=8BITMIME", ""},
      {"quoted-printable body", smtpEncQuotedPrintable, "jane@example.test", {"bob@example.test"}, "", ""},
      {"UTF-8 sender", smtpEnc7bit, "Jos\xC3\xA9 <" + utf8Box + ">", {"bob@example.test"}, " SMTPUTF8", ""},
      {"UTF-8 second recipient", smtpEnc7bit, "jane@example.test", {"bob@example.test", utf8Box}, " SMTPUTF8", ""},
      {"8-bit display name only", smtpEnc7bit, "Jos\xC3\xA9 <jose@example.test>", {"bob@example.test"}, "", ""},
      {"both", smtpEnc8bit, utf8Box, {"bob@example.test"}, " BODY=8BITMIME SMTPUTF8", ""},
  };
  const auto mailbox = [](const ParameterCase& c) {
    return "MAIL FROM:<" + ParseAddress(c.fromName).mailbox + ">";
  };
  const std::string_view replies[] = {kAllOffered, "250-mail.example.test\r\n250 SIZE 1000"};
  for (const std::string_view reply : replies) {
    GreetWithEhlo(reply);
    for (const ParameterCase& c : cases) {
      SCOPED_TRACE(c.name);
      client->SetDefaultEncoding(c.encoding);
      client->SetFromName(c.fromName);
      client->SetRcptName(c.recipients);
      const std::string& parameters = reply == kAllOffered ? c.offeredParameters : c.unofferedParameters;
      EXPECT_EQ(MailFromLine(), mailbox(c) + parameters + "\r\n");
    }
    client->Abort();
  }

  // A HELO session on the same client, after a session that offered everything: as before.
  GreetWithEhlo(kAllOffered);
  client->Abort();
  GreetWithHelo();
  EXPECT_FALSE(client->ServerOffers("8BITMIME"));
  for (const ParameterCase& c : cases) {
    SCOPED_TRACE(std::string("HELO: ") + c.name);
    client->SetDefaultEncoding(c.encoding);
    client->SetFromName(c.fromName);
    client->SetRcptName(c.recipients);
    EXPECT_EQ(MailFromLine(), mailbox(c) + "\r\n");
  }
}

TEST_F(SmtpExtensionsTest, OpenWithEhloGreetsWithEhloWithoutLoginAndFallsBackToHelo) {
  client->SetOpenWithEhlo(true);
  client->Open();
  fake->ResolveLookup();
  fake->AcceptConnection();
  fake->Feed("220 ready\r\n");
  Exchange("EHLO client.example.test", kAllOffered);
  ExpectOneDone(smtpOpen, 0);
  EXPECT_EQ(fake->Sent(), "");  // no AUTH
  EXPECT_TRUE(client->ServerOffers("SMTPUTF8"));
  client->Abort();

  client->Open();
  fake->ResolveLookup();
  fake->AcceptConnection();
  fake->Feed("220 ready\r\n");
  Exchange("EHLO client.example.test", "500 what is EHLO?");
  Exchange("HELO client.example.test", "250 hello");
  ExpectOneDone(smtpOpen, 0);
  EXPECT_FALSE(client->ServerOffers("SMTPUTF8"));
}

}  // namespace
