// STARTTLS negotiation on the real Qt socket against the scripted server: every way a server can
// stop the upgrade before the handshake ends Connect with its reason, closes the connection and
// sends nothing more (no plain-text fall back, not even QUIT).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/smtp_client.h"
#include "tests/smtp/client_fixture.h"  // RequestDone
#include "tests/support/event_loop.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

TEST(StartTlsNegotiation, StopsBeforeTheHandshakeSaysWhyAndSendsNothingMore) {
  struct Case {
    const char* name;
    std::string ehloReply;
    std::string startTlsReply;  // empty: STARTTLS must not be sent
    int result;
    std::string errorMessage;
    TSmtpFailureKind kind;
  } const cases[] = {
      {"STARTTLS not offered", "250-mail.test\n250-AUTH LOGIN PLAIN\n250 8BITMIME", "", 500,
       "500 TLS: the server does not offer STARTTLS; the connection is closed rather than used "
       "unencrypted", smtpFailureTls},
      {"EHLO refused", "502 5.5.1 command not implemented", "", 502,
       "502 5.5.1 command not implemented", smtpFailureServerPermanent},
      {"STARTTLS refused", "250-mail.test\n250 STARTTLS", "454 4.7.0 TLS not available", 454,
       "454 4.7.0 TLS not available", smtpFailureServerTemporary},
      // Bytes behind the reply came before encryption: anyone on the path could have put them.
      {"data behind the STARTTLS reply", "250-mail.test\n250 starttls",
       "220 2.0.0 go ahead\r\n250 injected", 500,
       "500 TLS: the server sent more than its STARTTLS reply before the TLS handshake",
       smtpFailureTls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server;
    server.Greet("220 mail.test ESMTP").Expect("EHLO client.test").Reply(c.ehloReply);
    if (!c.startTlsReply.empty()) server.Expect("STARTTLS").ReplyRaw(c.startTlsReply + "\r\n");
    server.ExpectClose();

    TCustomSmtpClient client;
    client.SetHost(server.Host());
    client.SetPort(server.Port());
    client.SetSignOn("client.test");
    client.SetTlsMode(smtpTlsStartTls);
    std::vector<RequestDone> done;
    client.OnRequestDone = [&](TCustomSmtpClient& sender, TSmtpRequest rq, std::uint16_t code) {
      done.push_back({rq, code, sender.State()});
    };
    client.Connect();
    ASSERT_TRUE(PumpUntil([&] { return !done.empty(); }, 5000));
    EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
    PumpFor(50);
    EXPECT_EQ(done, (std::vector<RequestDone>{{smtpConnect, 10004, smtpReady}}));
    EXPECT_EQ(client.RequestResult(), c.result);
    EXPECT_EQ(client.ErrorMessage(), c.errorMessage);
    EXPECT_EQ(client.FailureKind(), c.kind);
    EXPECT_FALSE(client.Connected());
    EXPECT_FALSE(client.TlsActive());
  }
}

}  // namespace
