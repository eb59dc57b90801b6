// AUTH PLAIN, LOGIN and CRAM-MD5 on a fake socket: each exchange, the automatic choice, the
// step-down on 504, refusals, and credentials kept out of every trace.
#include <stdexcept>
#include <utility>

#include "smtp/smtp_address.h"
#include "tests/smtp/client_fixture.h"

namespace {

struct Exchanged {
  std::string clientLine;  // what the server must receive
  std::string reply;
};

class SmtpAuthTest : public SmtpClientTest {
 protected:
  SmtpAuthTest() {
    // The exchanges themselves, over a fake connection to a named host: the refusal to send a
    // password in clear has its own test below.
    client->SetAllowPlaintextAuth(true);
    client->SetUsername("jane");
    client->SetPassword("s3cret");
    client->OnDisplay = [this](TCustomSmtpClient&, const std::string& msg) {
      trace.push_back("display " + msg);
    };
    client->OnCommand = [this](TCustomSmtpClient&, const std::string& msg) {
      trace.push_back("command " + msg);
    };
  }

  // The server drops the connection of the case before, whatever ran on it.
  void DropConnection() {
    if (!client->Connected()) return;
    fake->CloseFromServer();
    DeliverPosted();
    done.clear();
  }

  // Connects and greets with EHLO; the server offers these mechanisms ("" offers none).
  void ConnectWithEhlo(const std::string& offers) {
    DropConnection();
    ConnectAndGreet();
    client->Ehlo();
    Exchange("EHLO client.example.test",
             offers.empty() ? "250 mail.example.test" : "250-mail.example.test\r\n250 AUTH " + offers);
    ExpectOneDone(smtpEhlo, 0);
    trace.clear();
  }

  void Play(const std::vector<Exchanged>& exchanges) {
    for (const auto& e : exchanges) Exchange(e.clientLine, e.reply);
  }

  std::vector<std::string> trace;  // OnCommand and OnDisplay, in order
};

// RFC 2195's example: user tim, password tanstaaftanstaaf.
const char* const Rfc2195Challenge = "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";
const char* const Rfc2195Answer = "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw";

struct MechanismCase {
  const char* name;
  TSmtpAuthType type;
  std::string username, password;
  std::vector<Exchanged> exchanges;
  std::vector<std::string> shown;  // OnCommand's lines, credentials masked
};

TEST_F(SmtpAuthTest, EachMechanismSendsItsExchangeAndShowsItMasked) {
  const MechanismCase cases[] = {
      {"PLAIN",
       smtpAuthPlain,
       "jane",
       "s3cret",
       {{"AUTH PLAIN amFuZQBqYW5lAHMzY3JldA==", "235 welcome"}},
       {"AUTH PLAIN ********"}},
      {"LOGIN",
       smtpAuthLogin,
       "jane",
       "s3cret",
       {{"AUTH LOGIN", "334 VXNlcm5hbWU6"},
        {"amFuZQ==", "334 UGFzc3dvcmQ6"},
        {"czNjcmV0", "235 welcome"}},
       {"AUTH LOGIN", "********", "********"}},
      {"CRAM-MD5 (RFC 2195)",
       smtpAuthCramMD5,
       "tim",
       "tanstaaftanstaaf",
       {{"AUTH CRAM-MD5", Rfc2195Challenge}, {Rfc2195Answer, "235 welcome"}},
       {"AUTH CRAM-MD5", "********"}},
      // A key longer than the 64-byte block is hashed first (RFC 2202, HMAC-MD5 case 6).
      {"CRAM-MD5 long password",
       smtpAuthCramMD5,
       "tim",
       std::string(80, '\xAA'),
       {{"AUTH CRAM-MD5",
         "334 VGVzdCBVc2luZyBMYXJnZXIgVGhhbiBCbG9jay1TaXplIEtleSAtIEhhc2ggS2V5IEZpcnN0"},
        {"dGltIDZiMWFiN2ZlNGJkN2JmOGYwYjYyZTZjZTYxYjlkMGNk", "235 welcome"}},
       {"AUTH CRAM-MD5", "********"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectWithEhlo("PLAIN LOGIN CRAM-MD5");
    client->SetAuthType(c.type);
    client->SetUsername(c.username);
    client->SetPassword(c.password);
    client->Auth();
    Play(c.exchanges);
    EXPECT_EQ(client->RequestResult(), 0);
    ExpectOneDone(smtpAuth, 0);

    std::vector<std::string> commands, displayed;
    for (const auto& line : trace) {
      if (line.starts_with("command ")) commands.push_back(line.substr(8));
      if (line.starts_with("display > ")) displayed.push_back(line.substr(10));
    }
    EXPECT_EQ(commands, c.shown);
    EXPECT_EQ(displayed, c.shown);
    // Neither the password nor any encoded credential reaches the trace.
    std::vector<std::string> secrets = {c.password};
    for (const auto& e : c.exchanges) {
      if (e.clientLine.starts_with("AUTH PLAIN ")) secrets.push_back(e.clientLine.substr(11));
      else if (!e.clientLine.starts_with("AUTH ")) secrets.push_back(e.clientLine);
    }
    for (const auto& line : trace)
      for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    trace.clear();
  }
}

TEST_F(SmtpAuthTest, PlainNamesTheUserAsBothIdentitiesWhateverTheSender) {
  ConnectWithEhlo("PLAIN");
  client->SetAuthType(smtpAuthPlain);
  client->SetFromName("Jane Doe <jane.doe@example.test>");
  client->Auth();
  Exchange("AUTH PLAIN amFuZQBqYW5lAHMzY3JldA==", "235 welcome");
  ExpectOneDone(smtpAuth, 0);
}

// The bearer-token mechanisms: the token goes with the AUTH command; a 334 is the server's error
// challenge, which the client answers (XOAUTH2: an empty line; OAUTHBEARER: 0x01, RFC 7628) so
// that the server can send its failure reply.
TEST_F(SmtpAuthTest, BearerTokenMechanismsSendTheTokenAndAnswerTheErrorChallenge) {
  // base64 of "user=jane\x01auth=Bearer tok-123\x01\x01"
  const std::string xoauth2 = "dXNlcj1qYW5lAWF1dGg9QmVhcmVyIHRvay0xMjMBAQ==";
  // base64 of "n,a=ja=3Dne=2C,\x01host=mail.example.test\x01port=587\x01auth=Bearer tok-123\x01\x01"
  const std::string oauthbearer =
      "bixhPWphPTNEbmU9MkMsAWhvc3Q9bWFpbC5leGFtcGxlLnRlc3QBcG9ydD01ODcBYXV0aD1CZWFyZXIgdG9rLTEyMwEB";
  const std::string errorChallenge =
      "334 eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NoZW1lcyI6ImJlYXJlciJ9";
  struct Case {
    const char* name;
    TSmtpAuthType type;
    std::string user;
    std::vector<Exchanged> exchanges;
    std::vector<std::string> shown;
    std::uint16_t code;
    std::string errorMessage;
  };
  const Case cases[] = {
      {"XOAUTH2 accepted", smtpAuthXOAuth2, "jane", {{"AUTH XOAUTH2 " + xoauth2, "235 2.7.0 Accepted"}},
       {"AUTH XOAUTH2 ********"}, 0, ""},
      {"XOAUTH2 bad token", smtpAuthXOAuth2, "jane",
       {{"AUTH XOAUTH2 " + xoauth2, errorChallenge}, {"", "535 5.7.8 Username and Password not accepted"}},
       {"AUTH XOAUTH2 ********", "********"}, 535, "535 5.7.8 Username and Password not accepted"},
      {"OAUTHBEARER accepted", smtpAuthOAuthBearer, "ja=ne,",
       {{"AUTH OAUTHBEARER " + oauthbearer, "235 2.7.0 Accepted"}}, {"AUTH OAUTHBEARER ********"}, 0, ""},
      {"OAUTHBEARER bad token", smtpAuthOAuthBearer, "ja=ne,",
       {{"AUTH OAUTHBEARER " + oauthbearer, errorChallenge}, {"AQ==", "535 5.7.8 invalid token"}},
       {"AUTH OAUTHBEARER ********", "********"}, 535, "535 5.7.8 invalid token"},
      {"XOAUTH2 refused at once", smtpAuthXOAuth2, "jane", {{"AUTH XOAUTH2 " + xoauth2, "504 unknown"}},
       {"AUTH XOAUTH2 ********"}, 504, "504 unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectWithEhlo("XOAUTH2 OAUTHBEARER");
    client->SetPort("587");
    client->SetAuthType(c.type);
    client->SetUsername(c.user);
    client->SetPassword("tok-123");
    client->Auth();
    Play(c.exchanges);
    EXPECT_EQ(fake->TakeSent(), "");
    EXPECT_EQ(client->RequestResult(), c.code);
    EXPECT_EQ(client->ErrorMessage(), c.errorMessage);
    ExpectOneDone(smtpAuth, c.code);
    std::vector<std::string> commands;
    for (const auto& line : trace) {
      if (line.starts_with("command ")) commands.push_back(line.substr(8));
      EXPECT_EQ(line.find("tok-123"), std::string::npos) << line;
      EXPECT_EQ(line.find(c.exchanges.front().clientLine.substr(c.exchanges.front().clientLine.find(' ', 5) + 1)),
                std::string::npos) << line;
    }
    EXPECT_EQ(commands, c.shown);
    trace.clear();
  }
}

TEST_F(SmtpAuthTest, AutomaticChoicePrefersTheStrongestOfferedMechanism) {
  struct Case {
    std::string offers;
    std::string firstLine;
  };
  const Case cases[] = {
      {"LOGIN PLAIN", "AUTH LOGIN"},
      {"PLAIN", "AUTH PLAIN amFuZQBqYW5lAHMzY3JldA=="},
      {"LOGIN CRAM-MD5", "AUTH CRAM-MD5"},
      {"XOAUTH2", "AUTH CRAM-MD5"},  // only unknown mechanisms: the strongest known
      // CRAM-SHA1 cannot be done here; an offer of it must not spoil the choice.
      {"CRAM-SHA1 LOGIN", "AUTH LOGIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offers);
    ConnectWithEhlo(c.offers);
    client->SetAuthType(smtpAuthAutoSelect);
    client->Auth();
    EXPECT_EQ(fake->TakeSent(), c.firstLine + "\r\n");
    EXPECT_EQ(client->State(), smtpWaitingResponse);
  }
}

TEST_F(SmtpAuthTest, AutomaticChoiceStepsDownOn504AndReportsEachAttempt) {
  ConnectWithEhlo("CRAM-MD5");
  client->SetAuthType(smtpAuthAutoSelect);
  client->Auth();
  Exchange("AUTH CRAM-MD5", "504 not here");
  EXPECT_EQ(client->State(), smtpWaitingResponse);  // never rests in smtpReady
  Exchange("AUTH LOGIN", "504 nor that");
  Exchange("AUTH PLAIN amFuZQBqYW5lAHMzY3JldA==", "235 welcome");
  EXPECT_TRUE(done.empty());
  DeliverPosted();
  EXPECT_EQ(done, (std::vector<RequestDone>{
                      {smtpAuth, 504, smtpReady}, {smtpAuth, 504, smtpReady}, {smtpAuth, 0, smtpReady}}));
  EXPECT_EQ(client->RequestResult(), 0);
}

TEST_F(SmtpAuthTest, RefusedCredentialsLeaveTheConnectionOpen) {
  struct Case {
    TSmtpAuthType type;
    std::vector<Exchanged> exchanges;
    std::string errorMessage;
  };
  const Case cases[] = {
      {smtpAuthLogin,
       {{"AUTH LOGIN", "334 VXNlcm5hbWU6"},
        {"amFuZQ==", "334 UGFzc3dvcmQ6"},
        {"czNjcmV0", "535 5.7.8 bad credentials"}},
       "535 5.7.8 bad credentials"},
      {smtpAuthLogin, {{"AUTH LOGIN", "334 VXNlcm5hbWU6"}, {"amFuZQ==", "535 no such user"}},
       "535 no such user"},
      // Under the automatic choice a refusal other than 504 cannot be told from a bad choice.
      {smtpAuthAutoSelect,
       {{"AUTH PLAIN amFuZQBqYW5lAHMzY3JldA==", "535 5.7.8 bad credentials"}},
       "500 Authentication Type could not be determined."},
      {smtpAuthAutoSelect, {{"AUTH LOGIN", "535 go away"}},
       "500 Authentication Type could not be determined."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errorMessage);
    ConnectWithEhlo(c.exchanges.front().clientLine == "AUTH LOGIN" ? "LOGIN" : "PLAIN");
    client->SetAuthType(c.type);
    client->Auth();
    Play(c.exchanges);
    EXPECT_EQ(client->ErrorMessage(), c.errorMessage);
    ExpectOneDone(smtpAuth, 535);
    EXPECT_TRUE(client->Connected());
  }
}

TEST_F(SmtpAuthTest, LocalRefusalsSendNothingAndFailWith500) {
  struct Case {
    const char* name;
    bool ehlo;
    std::string offers;
    TSmtpAuthType type;
    std::string text;
  };
  const Case cases[] = {
      {"after HELO", false, "", smtpAuthLogin, "500 ESMTP not supported."},
      {"no mechanism", true, "LOGIN", smtpAuthNone, "500 No Authentication Type Selected."},
      // Nothing to choose from: no guess goes out, and the reason says why.
      {"automatic choice, no AUTH offered", true, "", smtpAuthAutoSelect,
       "500 Le serveur n'offre aucune authentification (pas d'AUTH dans sa r\xE9ponse \xE0 EHLO) : "
       "rien n'a \xE9t\xE9 envoy\xE9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ehlo) {
      ConnectWithEhlo(c.offers);
    } else {
      DropConnection();
      ConnectAndGreet();
      client->Helo();
      Exchange("HELO client.example.test", "250 hello");
      ExpectOneDone(smtpHelo, 0);
    }
    client->SetAuthType(c.type);
    client->Auth();
    EXPECT_EQ(fake->TakeSent(), "");
    EXPECT_EQ(client->LastResponse(), c.text);
    EXPECT_EQ(client->ErrorMessage(), c.text);
    EXPECT_EQ(client->RequestResult(), 500);  // a blocking caller must see the failure
    ExpectOneDone(smtpAuth, 500);
  }
}

// PLAIN and LOGIN over an unencrypted connection to a host that is not loopback would show the
// password to the path: refused, nothing sent, also after a step-down. CRAM-MD5 goes on; so do
// loopback hosts and a client that allows it.
TEST_F(SmtpAuthTest, PasswordInClearIsRefusedOffLoopback) {
  client->SetAllowPlaintextAuth(false);
  // The refusal names the mechanism that would have carried the secret.
  const std::pair<TSmtpAuthType, std::string> refusals[] = {
      {smtpAuthPlain, "500 Password not sent: AUTH PLAIN would carry it in clear"},
      {smtpAuthLogin, "500 Password not sent: AUTH LOGIN would carry it in clear"},
      {smtpAuthXOAuth2, "500 Token not sent: AUTH XOAUTH2 would carry it in clear"},
      {smtpAuthOAuthBearer, "500 Token not sent: AUTH OAUTHBEARER would carry it in clear"},
  };
  for (const auto& [type, refusal] : refusals) {
    SCOPED_TRACE(type);
    ConnectWithEhlo("PLAIN LOGIN XOAUTH2 OAUTHBEARER");
    client->SetAuthType(type);
    client->Auth();
    EXPECT_EQ(fake->TakeSent(), "");
    EXPECT_TRUE(client->LastResponse().starts_with(refusal)) << client->LastResponse();
    EXPECT_EQ(client->RequestResult(), 500);
    ExpectOneDone(smtpAuth, 500);
    EXPECT_TRUE(client->Connected());
  }

  ConnectWithEhlo("CRAM-MD5 LOGIN");
  client->SetAuthType(smtpAuthAutoSelect);
  client->Auth();
  Exchange("AUTH CRAM-MD5", "504 not today");
  EXPECT_EQ(fake->TakeSent(), "");  // the step-down to LOGIN is refused too
  DeliverPosted();
  EXPECT_EQ(client->RequestResult(), 500);
  done.clear();

  for (const char* host : {"127.0.0.1", "localhost", "::1", "[::1]", "127.8.9.10"}) {
    SCOPED_TRACE(host);
    client->SetHost(host);
    ConnectWithEhlo("LOGIN");
    client->SetAuthType(smtpAuthLogin);
    client->Auth();
    Exchange("AUTH LOGIN", "334 VXNlcm5hbWU6");
  }
  for (const char* host : {"127.0.0.1.example.test", "128.0.0.1", "::2", "localhost.example.test"})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

// A server that echoes what the client sent as an AUTH argument (or the secret in it) in its
// reply: the argument is masked in every text the client records, shows or hands on.
TEST_F(SmtpAuthTest, EchoedArgumentsAreMaskedInTheServersTexts) {
  const std::string plain = "amFuZQBqYW5lAHMzY3JldA==";  // jane\0jane\0s3cret
  const std::string xoauth2 = "dXNlcj1qYW5lAWF1dGg9QmVhcmVyIHMzY3JldAEB";  // user=jane..Bearer s3cret
  struct Case {
    const char* name;
    TSmtpAuthType type;
    std::vector<Exchanged> exchanges;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"PLAIN", smtpAuthPlain, {{"AUTH PLAIN " + plain, "535-5.7.8 " + plain + " refused\r\n535 5.7.8 s3cret"}},
       {plain, "s3cret"}},
      {"LOGIN user", smtpAuthLogin,
       {{"AUTH LOGIN", "334 VXNlcm5hbWU6"}, {"amFuZQ==", "535 unknown user amFuZQ==amFuZQ=="}}, {"amFuZQ=="}},
      {"LOGIN password", smtpAuthLogin,
       {{"AUTH LOGIN", "334 VXNlcm5hbWU6"}, {"amFuZQ==", "334 UGFzc3dvcmQ6"}, {"czNjcmV0", "535 czNjcmV0 wrong"}},
       {"czNjcmV0", "s3cret"}},
      {"CRAM-MD5", smtpAuthCramMD5,
       {{"AUTH CRAM-MD5", "334 PDEyMzQ1QGV4YW1wbGUudGVzdD4="},
        {"amFuZSAzN2NlZjJjYTM3YWZmYTY4NTQxN2FkZmEzMTIzZDQ4Yw==",
         "535 bad: amFuZSAzN2NlZjJjYTM3YWZmYTY4NTQxN2FkZmEzMTIzZDQ4Yw=="}},
       {"amFuZSAzN2NlZjJjYTM3YWZmYTY4NTQxN2FkZmEzMTIzZDQ4Yw=="}},
      {"XOAUTH2", smtpAuthXOAuth2, {{"AUTH XOAUTH2 " + xoauth2, "535 " + xoauth2}}, {xoauth2}},
      // A short password cannot change the reply's code.
      {"password like a code", smtpAuthPlain, {{"AUTH PLAIN amFuZQBqYW5lADUzNQ==", "535 535 no"}}, {"535 no"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectWithEhlo("PLAIN LOGIN CRAM-MD5 XOAUTH2");
    client->SetAuthType(c.type);
    client->SetPassword(std::string(c.name) == "password like a code" ? "535" : "s3cret");
    std::vector<std::string> responses;
    client->OnResponse = [&](TCustomSmtpClient&, const std::string& line) { responses.push_back(line); };
    client->Auth();
    Play(c.exchanges);
    ExpectOneDone(smtpAuth, 535);
    EXPECT_EQ(client->StatusCode(), 535);
    std::vector<std::string> texts = {client->ErrorMessage(), client->LastResponse()};
    texts.insert(texts.end(), trace.begin(), trace.end());
    texts.insert(texts.end(), responses.begin(), responses.end());
    for (const std::string& text : texts)
      for (const std::string& secret : c.secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_NE(client->ErrorMessage().find("****"), std::string::npos) << client->ErrorMessage();
    EXPECT_TRUE(client->ErrorMessage().starts_with("535")) << client->ErrorMessage();
    client->OnResponse = nullptr;
    trace.clear();
  }
}

TEST_F(SmtpAuthTest, ShortCramMd5ChallengeFailsWith500) {
  ConnectWithEhlo("CRAM-MD5");
  client->SetAuthType(smtpAuthCramMD5);
  client->Auth();
  Exchange("AUTH CRAM-MD5", "334");
  EXPECT_EQ(fake->TakeSent(), "");
  EXPECT_EQ(client->ErrorMessage(), "500 Malformed MD5 Challege: 334");
  EXPECT_EQ(client->RequestResult(), 500);
  ExpectOneDone(smtpAuth, 500);
}

TEST_F(SmtpAuthTest, CramSha1RaisesAGeneralErrorAndStartsNothing) {
  ConnectWithEhlo("CRAM-SHA1");
  client->SetAuthType(smtpAuthCramSha1);
  try {
    client->Auth();
    ADD_FAILURE() << "no exception";
  } catch (const SmtpException&) {
    ADD_FAILURE() << "not a usage error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("SHA-1"), std::string::npos) << e.what();
  }
  EXPECT_EQ(fake->TakeSent(), "");
  EXPECT_EQ(client->State(), smtpReady);
  ExpectNoDone();
}

TEST_F(SmtpAuthTest, AuthWhileARequestRunsIsRefusedAndLeavesItRunning) {
  ConnectWithEhlo("LOGIN");
  client->Rset();
  fake->TakeSent();
  client->SetAuthType(smtpAuthLogin);
  EXPECT_THROW(client->Auth(), SmtpException);
  EXPECT_EQ(fake->TakeSent(), "");
  fake->Feed("250 flushed\r\n");
  ExpectOneDone(smtpRset, 0);

  // Without EHLO the refusal must not end the running request either.
  DropConnection();
  ConnectAndGreet();
  client->Rset();
  EXPECT_THROW(client->Auth(), SmtpException);
  Exchange("RSET", "250 flushed");
  ExpectOneDone(smtpRset, 0);
}

}  // namespace
