// Open and Mail on a fake socket: the steps each sequence runs, the failure of each step, the
// connection lost or an exception raised during a step, and Abort in every phase. Each
// sequence must end with exactly one OnRequestDone.
#include <functional>
#include <sstream>

#include "smtp/smtp_attachments.h"
#include "tests/smtp/client_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

// Fixture for the Open and Mail sequences. Its constructor applies Configure, so every test starts
// with the same credentials, sender and single recipient. FailureKindSaysWhatEndedTheRequest calls
// Configure again after MakeClient replaces the client.
class SmtpSequenceTest : public SmtpClientTest {
 protected:
  SmtpSequenceTest() { Configure(); }

  void Configure() {
    client->SetUsername("jane");
    client->SetPassword("s3cret");
    client->SetFromName("jane@example.test");
    // Over a fake connection to a named host: the logins here are about the sequence, not
    // about the refusal to send a password in clear (smtp_auth_test.cpp).
    client->SetAllowPlaintextAuth(true);
    // One recipient, so Mail sends a single RCPT TO. The "no recipient" case empties this list.
    client->SetRcptName({"joe@example.test"});
  }

  // Open started, the name resolved and the connection made; the greeting is awaited.
  void StartOpenAndConnect() {
    // Each stage of the fake socket is advanced by hand: Open only starts the lookup,
    // ResolveLookup lets the connect begin, and AcceptConnection reaches the wait for the
    // greeting.
    client->Open();
    fake->ResolveLookup();
    fake->AcceptConnection();
  }

  // An open connection after HELO, with the records cleared.
  void OpenWithHelo() {
    // Without authentication the open greets with HELO, which keeps the exchanges of later tests
    // to one line.
    client->SetAuthType(smtpAuthNone);
    StartOpenAndConnect();
    fake->Feed("220 ready\r\n");
    Exchange("HELO client.example.test", "250 hello");
    // The open's own completion is consumed here, so tests built on this helper see only the
    // completions of their own requests.
    ExpectOneDone(smtpOpen, 0);
    // Clearing log keeps close reports from the open out of the expectations that follow.
    log.clear();
  }

};

// --- Open --------------------------------------------------------------------------------------

TEST_F(SmtpSequenceTest, OpenWithoutAuthenticationGreetsWithHelo) {
  std::vector<TSmtpState> states;
  // Records every state the client passes through, so the whole path of a plain open can be
  // compared in order.
  client->OnStateChanged = [&](TCustomSmtpClient& c) { states.push_back(c.State()); };
  StartOpenAndConnect();
  fake->Feed("220 ready\r\n");
  EXPECT_EQ(client->RequestType(), smtpOpen);
  Exchange("HELO client.example.test", "250 hello");
  // smtpInternalReady appears twice: once when the connect step ends and once after the HELO
  // reply, before the final smtpReady.
  EXPECT_EQ(states, (std::vector<TSmtpState>{smtpDnsLookup, smtpConnecting, smtpWaitingBanner,
                                             smtpConnected, smtpInternalReady,
                                             smtpWaitingResponse, smtpInternalReady, smtpReady}));
  ExpectOneDone(smtpOpen, 0);
  EXPECT_TRUE(client->Connected());
}

TEST_F(SmtpSequenceTest, OpenWithAuthenticationSendsEhloThenAuth) {
  // With LOGIN chosen, the open sends EHLO and then AUTH with that mechanism.
  client->SetAuthType(smtpAuthLogin);
  StartOpenAndConnect();
  fake->Feed("220 ready\r\n");
  // A two-line EHLO reply: the first line carries '-' after its code, and only the last line, with
  // a space, completes the reply.
  Exchange("EHLO client.example.test", "250-mail.example.test\r\n250 AUTH LOGIN PLAIN");
  Exchange("AUTH LOGIN", "334 VXNlcm5hbWU6");
  Exchange("amFuZQ==", "334 UGFzc3dvcmQ6");
  // The 235 ends the login. Two 334 challenges were answered before it, each with one credential
  // line.
  Exchange("czNjcmV0", "235 welcome");
  ExpectOneDone(smtpOpen, 0);
  EXPECT_EQ(fake->Sent(), "");
  // ESmtpSupported is set by the accepted EHLO.
  EXPECT_TRUE(client->ESmtpSupported());
}

TEST_F(SmtpSequenceTest, RefusedEhloFallsBackToHeloWithoutAuth) {
  struct Case {
    std::string heloReply;
    std::uint16_t code;
  };
  // Whether HELO is accepted (code 0) or refused (501), the error message keeps the EHLO refusal
  // text and no AUTH is tried.
  for (const Case& c : {Case{"250 hello", 0}, Case{"501 not you either", 501}}) {
    SCOPED_TRACE(c.heloReply);
    // Abort between cases, so the next Open starts unconnected; an accepted HELO leaves the
    // connection open.
    if (client->Connected()) client->Abort();
    client->SetAuthType(smtpAuthLogin);
    StartOpenAndConnect();
    fake->Feed("220 ready\r\n");
    Exchange("EHLO client.example.test", "500 what is EHLO?");
    Exchange("HELO client.example.test", c.heloReply);
    EXPECT_EQ(fake->Sent(), "");  // no AUTH
    EXPECT_FALSE(client->ESmtpSupported());
    EXPECT_EQ(client->ErrorMessage(), "500 what is EHLO?");
    ExpectOneDone(smtpOpen, c.code);
  }
}

TEST_F(SmtpSequenceTest, OpenReportsTheCodeOfTheFailingStep) {
  struct Case {
    const char* name;
    std::function<void(FakeSocket&)> play;
    std::uint16_t code;
    bool connectedAfter;
  };
  // Each case drives the fake socket up to one failing step. The lookup error code is passed
  // through, a refused connection is reported as 500, and a refusal by the server reports the
  // server's reply code.
  const Case cases[] = {
      {"lookup fails", [](FakeSocket& s) { s.FailLookup(11001); }, 11001, false},
      {"connection refused",
       [](FakeSocket& s) {
         s.ResolveLookup();
         s.RefuseConnection(10061);
       },
       500, false},
      {"greeting refused",
       [](FakeSocket& s) {
         s.ResolveLookup();
         s.AcceptConnection();
         s.Feed("554 no service\r\n");
       },
       554, false},
      {"password refused",
       [](FakeSocket& s) {
         s.ResolveLookup();
         s.AcceptConnection();
         s.Feed("220 ready\r\n");
         // These lines go through Feed alone because this test does not check what was sent; the
         // EHLO reply advertises LOGIN.
         s.Feed("250 AUTH LOGIN\r\n");
         s.Feed("334 VXNlcm5hbWU6\r\n");
         s.Feed("334 UGFzc3dvcmQ6\r\n");
         s.Feed("535 bad credentials\r\n");
       },
       535, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Abort, DeliverPosted and clearing done reset the client between cases, so ExpectOneDone sees
    // only this case's completion.
    if (client->Connected()) client->Abort();
    DeliverPosted();
    done.clear();
    client->SetAuthType(smtpAuthLogin);
    client->Open();
    c.play(*fake);
    EXPECT_EQ(client->RequestResult(), c.code);
    EXPECT_EQ(client->Connected(), c.connectedAfter);
    ExpectOneDone(smtpOpen, c.code);
  }
}

TEST_F(SmtpSequenceTest, AutomaticChoiceStepDownEndsOpenWith504ThenAuthenticates) {
  // With automatic choice, CRAM-MD5 is tried first from the advertised list. Its 504 refusal makes
  // the client step down to LOGIN.
  client->SetAuthType(smtpAuthAutoSelect);
  StartOpenAndConnect();
  fake->Feed("220 ready\r\n");
  Exchange("EHLO client.example.test", "250 AUTH CRAM-MD5 LOGIN");
  Exchange("AUTH CRAM-MD5", "504 not that one");
  Exchange("AUTH LOGIN", "334 VXNlcm5hbWU6");
  Exchange("amFuZQ==", "334 UGFzc3dvcmQ6");
  Exchange("czNjcmV0", "235 welcome");
  // Completions are posted rather than reported at once; DeliverPosted hands them over before done
  // is read.
  DeliverPosted();
  // Both completions are delivered after the second attempt started: they name its kind.
  EXPECT_EQ(done, (std::vector<RequestDone>{{smtpAuth, 504, smtpReady}, {smtpAuth, 0, smtpReady}}));
}

TEST_F(SmtpSequenceTest, OpenMisuseThrowsFromTheCall) {
  client->Open();  // looking up
  // A second Open during the lookup throws from the call itself.
  EXPECT_THROW(client->Open(), SmtpException);
  fake->ResolveLookup();
  fake->AcceptConnection();
  try {
    client->Open();  // connected and busy: "already connected" is tested first
    ADD_FAILURE() << "no exception";
  } catch (const SmtpException& e) {
    EXPECT_STREQ(e.what(), smtp_text::AlreadyConnected);
  }
  // The rejected calls leave the running open undisturbed, and it still completes exactly once.
  fake->Feed("220 ready\r\n");
  Exchange("HELO client.example.test", "250 hello");
  ExpectOneDone(smtpOpen, 0);
}

// A first step that raises leaves nothing behind: no completion, and no step of the abandoned
// sequence runs when a later request finishes.
TEST_F(SmtpSequenceTest, SequenceWhoseFirstStepRaisesIsAbandoned) {
  // An empty host makes the first step throw ESocketException straight out of Open. The sequence
  // is dropped, so Mail then fails as not connected and no completion is queued.
  client->SetHost("");
  EXPECT_THROW(client->Open(), ESocketException);
  EXPECT_THROW(client->Mail(), SmtpException);  // not connected
  ExpectNoDone();
  EXPECT_EQ(client->State(), smtpReady);

  client->SetHost("mail.example.test");
  ConnectAndGreet();  // a lone Connect: no HELO, no MAIL FROM follows
  // Nothing from the abandoned Open, neither HELO nor MAIL FROM, is sent when Connect or the later
  // RSET completes.
  EXPECT_EQ(fake->Sent(), "");
  client->Rset();
  Exchange("RSET", "250 flushed");
  ExpectOneDone(smtpRset, 0);
  EXPECT_EQ(fake->Sent(), "");
}

// --- Mail --------------------------------------------------------------------------------------

TEST_F(SmtpSequenceTest, MailEndsAtTheFirstRefusedStep) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> exchanges;
    std::uint16_t code;
  };
  // The second case passes MAIL FROM and is refused at RCPT TO. Both end with 550 and the
  // refusal's text as the error message.
  const Case cases[] = {
      {"MAIL FROM refused", {{"MAIL FROM:<jane@example.test>", "550 not you"}}, 550},
      {"RCPT TO refused",
       {{"MAIL FROM:<jane@example.test>", "250 ok"}, {"RCPT TO:<joe@example.test>", "550 no such user"}},
       550},
  };
  // Opened once for all cases, so each refusal is also shown to leave the connection usable for
  // the next Mail.
  OpenWithHelo();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->Mail();
    for (const auto& [line, reply] : c.exchanges) Exchange(line, reply);
    EXPECT_EQ(fake->Sent(), "");  // nothing after the refused step
    EXPECT_EQ(client->ErrorMessage(), c.exchanges.back().second);
    ExpectOneDone(smtpMail, c.code);
    EXPECT_TRUE(client->Connected());
  }
}

TEST_F(SmtpSequenceTest, RefusedDataEndsMailWithoutAnyOfTheMessage) {
  OpenWithHelo();
  client->SetHdrSubject("Report");
  client->SetMailMessage({"first line"});
  client->Mail();
  Exchange("MAIL FROM:<jane@example.test>", "250 ok");
  Exchange("RCPT TO:<joe@example.test>", "250 ok");
  Exchange("DATA", "554 no thanks");
  // Neither the header nor the body is sent after DATA is refused.
  EXPECT_EQ(fake->Sent(), "");
  EXPECT_EQ(client->ErrorMessage(), "554 no thanks");
  ExpectOneDone(smtpMail, 554);
  EXPECT_TRUE(client->Connected());
}

// A line the server sends while the message goes out answers nothing, even when it comes in the
// same read as the 354: the whole message and its "." go out, and the reply to the "." alone ends
// the request, once.
TEST_F(SmtpSequenceTest, LineReceivedWhileTheMessageGoesOutIsNoReply) {
  OpenWithHelo();
  // Three kinds of stray line: one without a number, an early positive reply, and an early
  // refusal. None of them may end the request.
  for (const char* noise : {"\x03 no number", "250 early", "554 early refusal"}) {
    SCOPED_TRACE(noise);
    client->Mail();
    Exchange("MAIL FROM:<jane@example.test>", "250 ok");
    Exchange("RCPT TO:<joe@example.test>", "250 ok");
    EXPECT_EQ(fake->TakeSent(), "DATA\r\n");
    // The 354 and the stray line arrive in one Feed, so both are buffered when the DATA reply is
    // handled.
    fake->Feed(std::string("354 go ahead\r\n") + noise + "\r\n");
    // Each ReportDataSent lets the client send its next piece. The loop stops once the closing dot
    // has gone out; 50 bounds it if the dot never comes.
    for (int line = 0; line < 50 && !fake->Sent().ends_with("\r\n.\r\n"); ++line) fake->ReportDataSent();
    EXPECT_TRUE(fake->TakeSent().ends_with("\r\n\r\n.\r\n"));  // the header, the empty line, the "."
    fake->Feed("250 queued\r\n");
    // Only the reply to the dot completes the Mail, and it does so once.
    ExpectOneDone(smtpMail, 0);
    EXPECT_TRUE(client->Connected());
  }
}

TEST_F(SmtpSequenceTest, StepThatRaisesInsideASocketEventEndsTheSequenceOnce) {
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string errorMessage;
  };
  const Case cases[] = {
      {"no recipient",
       [this] {
         client->SetRcptName({});
         client->Mail();
         Exchange("MAIL FROM:<jane@example.test>", "250 ok");
       },
       "500 " + std::string(smtp_text::RcptListEmpty)},
      {"CRAM-SHA1",
       [this] {
         client->Abort();
         client->SetAuthType(smtpAuthCramSha1);
         StartOpenAndConnect();
         fake->Feed("220 ready\r\n");
         Exchange("EHLO client.example.test", "250 AUTH CRAM-SHA1");
       },
       "500 CRAM-SHA1 authentication is not available: no SHA-1 support"},
  };
  // OpenWithHelo runs for each case. The CRAM-SHA1 case aborts that connection and opens a new one
  // with its own settings.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenWithHelo();
    c.run();
    EXPECT_EQ(fake->Sent(), "");
    EXPECT_EQ(client->ErrorMessage(), c.errorMessage);
    EXPECT_EQ(client->RequestResult(), 500);
    // RequestType still names the request the raising step belonged to, so the completion is
    // matched against it.
    ExpectOneDone(client->RequestType(), 500);
    EXPECT_TRUE(client->Connected());  // a local refusal does not cost the connection
    // The handler exceptions list must stay empty: the raise is expected to become the 500 result
    // inside the client rather than escape the socket handler.
    EXPECT_TRUE(fake->HandlerExceptions().empty());
    client->Abort();
  }
}

// --- The connection lost during a step -------------------------------------------------------

TEST_F(SmtpSequenceTest, ConnectionLostDuringAStepEndsTheSequenceOnce) {
  struct Case {
    const char* name;
    TSmtpRequest kind;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"EHLO awaited: no HELO on the closed connection", smtpOpen,
       [this] {
         client->SetAuthType(smtpAuthLogin);
         StartOpenAndConnect();
         fake->Feed("220 ready\r\n");
         // Only EHLO has gone out when the server closes; the closed connection must not lead to a
         // HELO retry.
         EXPECT_EQ(fake->TakeSent(), "EHLO client.example.test\r\n");
       }},
      {"AUTH awaited", smtpOpen,
       [this] {
         client->SetAuthType(smtpAuthLogin);
         StartOpenAndConnect();
         fake->Feed("220 ready\r\n");
         Exchange("EHLO client.example.test", "250 AUTH LOGIN");
         Exchange("AUTH LOGIN", "334 VXNlcm5hbWU6");
       }},
      {"RCPT TO awaited", smtpMail,
       [this] {
         OpenWithHelo();
         client->Mail();
         Exchange("MAIL FROM:<jane@example.test>", "250 ok");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    // TakeSent empties the record, so anything sent in reaction to the close would show in Sent.
    fake->TakeSent();
    fake->CloseFromServer();
    EXPECT_EQ(fake->Sent(), "");
    EXPECT_TRUE(fake->HandlerExceptions().empty());
    // Whatever step was awaited, the lost connection gives 10004, and the completion names the
    // sequence's own kind.
    EXPECT_EQ(client->RequestResult(), 10004);
    ExpectOneDone(c.kind, 10004);
  }
}

// --- Abort -----------------------------------------------------------------------------------

TEST_F(SmtpSequenceTest, AbortEndsASequenceInEveryPhaseWith426) {
  struct Case {
    const char* name;
    TSmtpRequest kind;
    std::function<void()> reachPhase;
    bool connectionExisted;
  };
  // The phases run from before any socket exists (host lookup, no close report expected) to a MAIL
  // FROM awaiting its reply.
  const Case cases[] = {
      {"host lookup", smtpOpen, [this] { client->Open(); }, false},
      {"connecting", smtpOpen,
       [this] {
         client->Open();
         fake->ResolveLookup();
       },
       true},
      {"greeting awaited", smtpOpen, [this] { StartOpenAndConnect(); }, true},
      {"EHLO reply awaited", smtpOpen,
       [this] {
         client->SetAuthType(smtpAuthLogin);
         StartOpenAndConnect();
         fake->Feed("220 ready\r\n");
       },
       true},
      {"MAIL FROM reply awaited", smtpMail,
       [this] {
         OpenWithHelo();
         client->Mail();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Authentication is reset before each phase; the EHLO phase sets LOGIN itself.
    client->SetAuthType(smtpAuthNone);
    c.reachPhase();
    // What was sent and logged while reaching the phase is dropped, so the checks below see only
    // the effects of Abort.
    fake->TakeSent();
    log.clear();
    client->Abort();
    EXPECT_EQ(fake->Sent(), "");  // no HELO after an aborted EHLO, nothing at all
    EXPECT_EQ(client->State(), smtpReady);
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(client->ErrorMessage(), "426 Operation aborted.");
    EXPECT_EQ(client->RequestResult(), 426);
    // During the lookup there is no connection to close, so the close report is checked only where
    // one existed.
    if (c.connectionExisted) {
      EXPECT_EQ(log, std::vector<std::string>{"closed 0"});
    }
    ExpectOneDone(c.kind, 426);

    // After the abort the client must open again normally. Aborting that idle, connected client
    // then must not report any completion.
    client->SetAuthType(smtpAuthNone);  // the client can open again
    OpenWithHelo();
    client->Abort();
    ExpectNoDone();
  }
}

// An application may abort from its state-change handler while a step hands over to the next.
TEST_F(SmtpSequenceTest, AbortFromAStateChangeBetweenStepsEndsTheSequenceOnce) {
  // The two states between the end of the connect step and the HELO step: smtpInternalReady after
  // the greeting, smtpWaitingResponse once HELO is under way.
  for (TSmtpState abortAt : {smtpInternalReady, smtpWaitingResponse}) {
    SCOPED_TRACE(abortAt);
    bool aborted = false;
    client->OnStateChanged = [&](TCustomSmtpClient& c) {
      // The aborted flag makes the handler call Abort only once, even if the same state is entered
      // again.
      if (c.State() == abortAt && !aborted) {
        aborted = true;
        c.Abort();
      }
    };
    client->SetAuthType(smtpAuthNone);
    StartOpenAndConnect();
    fake->Feed("220 ready\r\n");  // Connect ends; the driver moves to the HELO step
    // The handler is removed before the checks, so no later state change triggers another abort.
    client->OnStateChanged = nullptr;
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(fake->HandlerExceptions().empty());
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(client->State(), smtpReady);
    fake->TakeSent();
    DeliverPosted();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].rqType, smtpOpen);
    EXPECT_NE(done[0].errorCode, 0);
    done.clear();
  }
}

TEST_F(SmtpSequenceTest, AbortDuringTheDataEndsMailAndClosesTheOutputStream) {
  OpenWithHelo();
  client->SetMailMessage({"first line", "second line"});
  // In copy-to-stream mode an output stream is attached, so Abort has a stream to close.
  client->SetSendMode(smtpCopyToStream);
  client->SetOutputStream(std::make_unique<std::ostringstream>());
  int streamDone = 0;
  client->OnOutputStreamDone = [&](TCustomSmtpClient&) { ++streamDone; };
  client->Mail();
  Exchange("MAIL FROM:<jane@example.test>", "250 ok");
  Exchange("RCPT TO:<joe@example.test>", "250 ok");
  Exchange("DATA", "354 go ahead");
  fake->ReportDataSent();  // the first header lines are out
  fake->ReportDataSent();
  ASSERT_FALSE(fake->TakeSent().empty());
  log.clear();

  client->Abort();
  // Abort closes the output stream exactly once, reported through OnOutputStreamDone, and releases
  // it, leaving OutputStream null.
  EXPECT_EQ(streamDone, 1);
  EXPECT_EQ(client->OutputStream(), nullptr);
  EXPECT_EQ(log, std::vector<std::string>{"closed 0"});
  EXPECT_EQ(client->ErrorMessage(), "426 Operation aborted.");
  ExpectOneDone(smtpMail, 426);
  fake->ReportDataSent();  // a late notice of the socket continues nothing
  EXPECT_EQ(fake->Sent(), "");
}

TEST_F(SmtpSequenceTest, AbortOutsideASequence) {
  // A lone Connect is no sequence. Aborting it during the lookup reports the 10004 of a closed
  // connection rather than the 426 of a sequence.
  client->Connect();
  client->Abort();  // a single request during the lookup ends as if the connection closed
  EXPECT_EQ(client->State(), smtpReady);
  EXPECT_EQ(log, std::vector<std::string>{"closed 0"});
  ExpectOneDone(smtpConnect, 10004);

  log.clear();
  client->Abort();  // idle and unconnected: nothing happens
  EXPECT_TRUE(log.empty());
  ExpectNoDone();

  ConnectAndGreet();
  // The close is logged, but with no request running no completion is queued.
  client->Abort();  // idle and connected: only the close is reported
  EXPECT_EQ(log, std::vector<std::string>{"closed 0"});
  EXPECT_FALSE(client->Connected());
  ExpectNoDone();
}

// --- Failure kinds ---------------------------------------------------------------------------

// What ended a request is told by its kind, so that a caller never reads the text to decide
// whether trying again later can help.
TEST_F(SmtpSequenceTest, FailureKindSaysWhatEndedTheRequest) {
  struct Case {
    const char* name;
    std::function<void()> run;
    TSmtpFailureKind kind;
  };
  // Shared start for the cases that need a greeted connection; PLAIN makes the open send EHLO.
  const auto greeted = [this] {
    client->SetAuthType(smtpAuthPlain);
    StartOpenAndConnect();
    fake->Feed("220 ready\r\n");
  };
  const Case cases[] = {
      {"lookup fails", [this] { client->Open(); fake->FailLookup(11001); }, smtpFailureNetwork},
      {"connection refused",
       [this] {
         client->Open();
         fake->ResolveLookup();
         fake->RefuseConnection(10061);
       },
       smtpFailureNetwork},
      {"connection attempt timed out",
       [this] {
         client->Open();
         fake->ResolveLookup();
         // The same refusal path as the case above with a different socket code, which the client
         // classes as a timeout.
         fake->RefuseConnection(10060);
       },
       smtpFailureTimeout},
      {"greeting 421", [this] { StartOpenAndConnect(); fake->Feed("421 busy\r\n"); },
       smtpFailureServerTemporary},
      {"greeting 554", [this] { StartOpenAndConnect(); fake->Feed("554 no\r\n"); },
       smtpFailureServerPermanent},
      {"login refused for good",
       [&] {
         greeted();
         Exchange("EHLO client.example.test", "250 AUTH PLAIN");
         // AUTH PLAIN carries its credentials in the command itself. A 535, like the 554 greeting,
         // is classed as permanent, while 421 and 450 are temporary.
         Exchange("AUTH PLAIN amFuZQBqYW5lAHMzY3JldA==", "535 bad credentials");
       },
       smtpFailureServerPermanent},
      {"connection lost under a step",
       [&] {
         greeted();
         fake->CloseFromServer();
       },
       smtpFailureNetwork},
      {"a reply without a number", [&] { greeted(); fake->Feed("hello\r\n"); },
       smtpFailureServerPermanent},
      {"aborted", [&] { greeted(); client->Abort(); }, smtpFailureAborted},
      {"recipient refused for now",
       [this] {
         OpenWithHelo();
         client->Mail();
         Exchange("MAIL FROM:<jane@example.test>", "250 ok");
         Exchange("RCPT TO:<joe@example.test>", "450 mailbox busy");
       },
       smtpFailureServerTemporary},
      {"a value that would break the command",
       [this] {
         OpenWithHelo();
         // The CRLF would split MAIL FROM into two commands, so the client refuses locally and
         // sends nothing.
         client->SetFromName("jane@example.test\r\nRSET");
         client->Mail();
       },
       smtpFailureLocal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // MakeClient gives each case a fresh client, and Configure restores the settings the
    // constructor applied.
    MakeClient();
    Configure();
    c.run();
    DeliverPosted();
    EXPECT_FALSE(client->ErrorMessage().empty());
    EXPECT_EQ(client->FailureKind(), c.kind) << client->ErrorMessage();
    // A temporary failure that keeps the connection is where a caller would retry, so RSET and a
    // new Mail are run on it.
    if (c.kind == smtpFailureServerTemporary && client->Connected()) {
      // A new sequence starts with no failure recorded.
      done.clear();
      client->Rset();
      Exchange("RSET", "250 ok");
      DeliverPosted();
      client->Mail();
      EXPECT_EQ(client->FailureKind(), smtpFailureNone);
    }
  }
}

}  // namespace

// --- Mail over a real loopback connection ------------------------------------------------------

TEST(SmtpSequenceLoopbackTest, OpenThenTwoMailsEachEndWithTheirOwnCompletion) {
  ScriptedSmtpServer server;
  // The server script is laid out in full beforehand: greeting, HELO, then two mail transactions,
  // each ending with 250 after the data.
  server.Greet("220 ready").Expect("HELO client.example.test").Reply("250 hello");
  for (const char* to : {"<joe@example.test>", "<ann@example.test>"}) {
    server.Expect("MAIL FROM:<jane@example.test>")
        .Reply("250 ok")
        .Expect(std::string("RCPT TO:") + to)
        .Reply("250 ok")
        .Expect("DATA")
        .Reply("354 go ahead")
        .ReceiveData()
        .Reply("250 queued");
  }
  TSmtpCli client;
  client.SetHost(server.Host());
  client.SetPort(server.Port());
  client.SetSignOn("client.example.test");
  // The sender has a display name, yet the script expects MAIL FROM with only the bracketed
  // address.
  client.SetFromName("Jane <jane@example.test>");
  client.SetHdrFrom("jane@example.test");
  client.SetHdrSubject("Two in a row");
  std::vector<RequestDone> done;
  client.OnRequestDone = [&](TCustomSmtpClient& c, TSmtpRequest rq, std::uint16_t code) {
    done.push_back({rq, code, c.State()});
  };
  // run starts a request and pumps the Qt event loop until one more completion arrives. PumpUntil
  // returns false on its timeout, which fails the ASSERT.
  const auto run = [&](void (TCustomSmtpClient::*request)()) {
    const std::size_t before = done.size();
    (client.*request)();
    return PumpUntil([&] { return done.size() > before; });
  };

  ASSERT_TRUE(run(&TCustomSmtpClient::Open));
  client.SetRcptName({"Joe <joe@example.test>"});
  // The line starting with a dot must reach the server with the dot doubled, as the check on the
  // first message shows.
  client.SetMailMessage({"first message", ".starts with a dot"});
  ASSERT_TRUE(run(&TCustomSmtpClient::Mail));
  client.SetRcptName({"ann@example.test"});
  client.SetMailMessage({"second message"});
  ASSERT_TRUE(run(&TCustomSmtpClient::Mail));
  // Pumping a while longer would catch any extra completion.
  PumpFor(50);  // nothing more is reported
  EXPECT_EQ(done, (std::vector<RequestDone>{
                      {smtpOpen, 0, smtpReady}, {smtpMail, 0, smtpReady}, {smtpMail, 0, smtpReady}}));
  ASSERT_TRUE(server.WaitUntilFinished()) << server.Report();
  ASSERT_EQ(server.Messages().size(), 2u);
  const auto& first = server.Messages()[0];
  // Only the last two lines of the first message are compared, since the header lines come before
  // them.
  EXPECT_EQ(std::vector<std::string>(first.end() - 2, first.end()),
            (std::vector<std::string>{"first message", "..starts with a dot"}));
  EXPECT_EQ(server.Messages()[1].back(), "second message");
}
