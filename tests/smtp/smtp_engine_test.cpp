// The request engine on a fake socket: connecting, greeting, judging replies, reply lines cut
// from chunks, the connection closing, misuse, and destroying the client.
#include <cstring>
#include <functional>

#include "tests/smtp/client_fixture.h"

namespace {

// The null socket is enough here because this test only reads the defaults a fresh client exposes;
// nothing in it connects or sends.
TEST(SmtpClientModel, DefaultsAfterConstruction) {
  FakeSocketClient client(nullptr);
  EXPECT_EQ(client.Port(), "smtp");
  EXPECT_EQ(client.LocalAddr(), "0.0.0.0");
  EXPECT_EQ(client.CharSet(), "iso-8859-1");
  EXPECT_EQ(client.AuthType(), smtpAuthNone);
  EXPECT_EQ(client.ContentType(), smtpPlainText);
  EXPECT_EQ(client.ShareMode(), smtpShareDenyWrite);
  EXPECT_EQ(client.HdrPriority(), smtpPriorityNone);
  EXPECT_TRUE(client.Allow8bitChars());
  EXPECT_FALSE(client.FoldHeaders());
  EXPECT_EQ(client.SendMode(), smtpToSocket);
  EXPECT_EQ(client.State(), smtpReady);
  EXPECT_FALSE(client.Connected());
  EXPECT_TRUE(client.RcptName().empty());
  EXPECT_TRUE(client.LastResponse().empty());
}

// Every listed mode must read back unchanged, and a value outside the enum must not simply be
// stored as given.
TEST(SmtpClientModel, ShareModeRoundTripsAndRejectsUnknownValues) {
  FakeSocketClient client(nullptr);
  for (TSmtpShareMode mode : {smtpShareCompat, smtpShareExclusive, smtpShareDenyWrite,
                              smtpShareDenyRead, smtpShareDenyNone}) {
    client.SetShareMode(mode);
    EXPECT_EQ(client.ShareMode(), mode);
  }
  // Setting compat first shows that the unknown value 9 did not just leave the previous mode in
  // place: the client falls back to deny-write instead.
  client.SetShareMode(smtpShareCompat);
  client.SetShareMode(static_cast<TSmtpShareMode>(9));
  EXPECT_EQ(client.ShareMode(), smtpShareDenyWrite);
}

// The caller's vector is changed after each setter, so the checks show that the client kept its
// own copy. The recipients stay at the two original entries, and the message keeps three lines
// after the source is cleared.
TEST(SmtpClientModel, AssigningAListCopiesIt) {
  FakeSocketClient client(nullptr);
  std::vector<std::string> list = {"a@example.test", "b@example.test"};
  client.SetRcptName(list);
  list.push_back("c@example.test");
  list[0] = "changed";
  EXPECT_EQ(client.RcptName(), (std::vector<std::string>{"a@example.test", "b@example.test"}));
  client.SetMailMessage(list);
  list.clear();
  EXPECT_EQ(client.MailMessage().size(), 3u);
}

// --- Connecting --------------------------------------------------------------------------------

TEST_F(SmtpClientTest, ConnectByNameWaitsForTheLastGreetingLine) {
  std::vector<TSmtpState> states;
  // Recording every state change lets the test check the exact order in which the connect sequence
  // moves through its states.
  client->OnStateChanged = [&](TCustomSmtpClient& c) { states.push_back(c.State()); };
  std::vector<std::string> display;
  client->OnDisplay = [&](TCustomSmtpClient&, const std::string& msg) { display.push_back(msg); };
  client->SetPort("2525");
  client->SetLocalAddr("127.0.0.1");

  // With a host name, Connect only starts a lookup and returns. The test then drives the rest step
  // by step by resolving, accepting and feeding on the fake socket.
  client->Connect();
  EXPECT_EQ(fake->LookedUp(), std::vector<std::string>{"mail.example.test"});
  // Only smtpDnsLookup has been reported so far, because the lookup has not answered yet.
  EXPECT_EQ(states, std::vector<TSmtpState>{smtpDnsLookup});
  fake->ResolveLookup("192.0.2.7");
  // The resolved address, the chosen port, the local address and the protocol are all handed to
  // the socket before its single connect attempt.
  EXPECT_EQ(fake->Addr(), "192.0.2.7");
  EXPECT_EQ(fake->Port(), "2525");
  EXPECT_EQ(fake->LocalAddr(), "127.0.0.1");
  EXPECT_EQ(fake->Proto(), "tcp");
  EXPECT_EQ(fake->ConnectAttempts(), 1);
  fake->AcceptConnection();
  EXPECT_TRUE(client->Connected());

  // Both lines carry a dash after the code, which marks them as continuation lines, so the banner
  // is still awaited until a line with a space after 220 arrives.
  fake->Feed("220-mail.example.test\r\n220-second line\r\n");  // two lines in one chunk
  EXPECT_EQ(client->State(), smtpWaitingBanner);
  // The final line's CR and LF come in separate chunks, so the line only counts as complete when
  // the LF arrives.
  fake->Feed("220 ready\r");
  fake->Feed("\n");
  EXPECT_EQ(states, (std::vector<TSmtpState>{smtpDnsLookup, smtpConnecting, smtpWaitingBanner,
                                             smtpConnected, smtpReady}));
  // Each greeting line raises its own response event, and the connected event with code 0 follows
  // only after the final line.
  EXPECT_EQ(log, (std::vector<std::string>{"response 220-mail.example.test",
                                           "response 220-second line", "response 220 ready",
                                           "connected 0"}));
  // Lines shown to the display handler are prefixed with "< " to mark them as received.
  EXPECT_EQ(display, (std::vector<std::string>{"< 220-mail.example.test", "< 220-second line",
                                               "< 220 ready"}));
  ExpectOneDone(smtpConnect, 0);
  EXPECT_EQ(client->StatusCode(), 220);
  EXPECT_EQ(client->RequestResult(), 0);
  // Connecting and greeting write nothing to the server.
  EXPECT_EQ(fake->Sent(), "");
}

// An address literal needs no lookup to answer, so both DnsLookup and Connecting are reported and
// the connect attempt is made before Connect returns.
TEST_F(SmtpClientTest, LiteralAddressStartsTheConnectionInsideConnect) {
  std::vector<TSmtpState> states;
  client->OnStateChanged = [&](TCustomSmtpClient& c) { states.push_back(c.State()); };
  client->SetHost("127.0.0.1");
  client->Connect();
  EXPECT_EQ(states, (std::vector<TSmtpState>{smtpDnsLookup, smtpConnecting}));
  EXPECT_EQ(fake->Addr(), "127.0.0.1");
  EXPECT_EQ(fake->ConnectAttempts(), 1);
}

// The lookup error code 11001 reaches both the connected and the closed events, becomes the
// request result, and is written into a 500 reply text. No connect is ever attempted.
TEST_F(SmtpClientTest, LookupFailureReportsTheWinsockCode) {
  client->Connect();
  fake->FailLookup(11001);
  EXPECT_EQ(log, (std::vector<std::string>{"connected 11001", "closed 11001"}));
  EXPECT_EQ(client->LastResponse(), "500 Host not found (Winsock error #11001)");
  EXPECT_EQ(client->ErrorMessage(), client->LastResponse());
  EXPECT_EQ(client->StatusCode(), 500);
  EXPECT_EQ(client->RequestResult(), 11001);
  EXPECT_EQ(fake->ConnectAttempts(), 0);
  ExpectOneDone(smtpConnect, 11001);
}

// Unlike a failed lookup, a refused connection leaves 500 as the request result while the
// completion carries the socket code 10061.
TEST_F(SmtpClientTest, RefusedConnectionReports500AndTheWinsockCode) {
  client->Connect();
  fake->ResolveLookup();
  fake->RefuseConnection(10061);
  EXPECT_EQ(client->LastResponse(), "500 Connection refused (Winsock error #10061)");
  EXPECT_EQ(client->ErrorMessage(), client->LastResponse());
  EXPECT_EQ(client->RequestResult(), 500);
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(client->State(), smtpReady);
  ExpectOneDone(smtpConnect, 10061);
}

// The exception from the connect call is caught and reported after Connect returns. When no error
// code was recorded (0), the completion reports 500, so a failed connect never completes with 0.
TEST_F(SmtpClientTest, ConnectCallThatThrowsIsReportedAfterConnectReturns) {
  struct Case {
    int lastError;
    std::uint16_t reported;
  };
  for (const Case c : {Case{10022, 10022}, Case{0, 500}}) {  // no code recorded: still a failure
    SCOPED_TRACE(c.lastError);
    fake->ThrowOnNextConnect("Invalid port", c.lastError);
    client->SetHost("192.0.2.1");
    client->Connect();  // the lookup and the failed connect happen inside this call
    EXPECT_EQ(client->LastResponse(), "500 ESocketException: Invalid port");
    EXPECT_EQ(client->RequestResult(), 500);
    EXPECT_EQ(client->StatusCode(), 500);
    ExpectOneDone(smtpConnect, c.reported);
  }
}

// An empty host is refused synchronously by an exception, with no completion and the state left at
// ready. The follow-up connect proves that the client is still usable.
TEST_F(SmtpClientTest, EmptyHostThrowsAndLeavesTheClientReady) {
  client->SetHost("");
  EXPECT_THROW(client->Connect(), ESocketException);
  EXPECT_EQ(client->State(), smtpReady);
  ExpectNoDone();
  client->SetHost("mail.example.test");
  ConnectAndGreet();
}

// The cases are a refusal judged by its final line, a line with no number, and an empty line. Each
// one closes the socket once and ends the connect with 10004, while the request result keeps the
// reply's own code.
TEST_F(SmtpClientTest, GreetingOtherThan220ClosesTheConnection) {
  struct Case {
    std::string_view greeting;
    std::string_view finalLine;
    int result;
  };
  const Case cases[] = {
      {"554-no service\r\n554 go away\r\n", "554 go away", 554},
      {"hello there\r\n", "hello there", 20600},  // no number: not a success
      {"\r\n", "", 20600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.greeting));
    log.clear();
    // The close count is taken relative to this point because the same client and fake are reused
    // across cases.
    const int closesBefore = fake->CloseCalls();
    client->Connect();
    fake->ResolveLookup();
    fake->AcceptConnection();
    fake->Feed(c.greeting);
    EXPECT_EQ(client->ErrorMessage(), c.finalLine);
    EXPECT_EQ(client->RequestResult(), c.result);
    EXPECT_EQ(fake->CloseCalls(), closesBefore + 1);
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(log.back(), "closed 0");
    // The completion code here is 10004 rather than the reply's code, while RequestResult, checked
    // above, keeps the reply's code.
    ExpectOneDone(smtpConnect, 10004);
  }
}

// --- Judging replies -----------------------------------------------------------------------------

TEST_F(SmtpClientTest, FinalReplyLineDecidesTheResult) {
  // Each case feeds one final RSET reply and checks the status, result, last response and error
  // message that it produces. Only 250 counts as success, so its error message stays empty.
  struct Case {
    std::string_view reply;
    int status;
    int result;
    std::string_view errorMessage;
  };
  const Case cases[] = {
      {"250 OK", 250, 0, ""},
      {"550 No such thing", 550, 550, "550 No such thing"},
      {"251 accepted elsewhere", 251, 251, "251 accepted elsewhere"},  // RSET accepts 250 only
      {"Hello, no number", 20600, 20600, "Hello, no number"},
      {"", 20600, 20600, ""},
      {"65536 zero in 16 bits", 20600, 20600, "65536 zero in 16 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reply));
    // Connect throws when already connected (see the misuse cases), so a connection left open by
    // the previous case is closed from the server side before reconnecting.
    if (client->Connected()) fake->CloseFromServer();
    ConnectAndGreet();  // starts with an empty ErrorMessage
    client->Rset();
    Exchange("RSET", c.reply);
    EXPECT_EQ(client->StatusCode(), c.status);
    EXPECT_EQ(client->RequestResult(), c.result);
    EXPECT_EQ(client->LastResponse(), c.reply);
    EXPECT_EQ(client->ErrorMessage(), c.errorMessage);
    // The completion carries the result narrowed to 16 bits, which is how the fixture records it.
    ExpectOneDone(smtpRset, static_cast<std::uint16_t>(c.result));
  }
}

// ErrorMessage holds on to the first failure, while LastResponse follows every reply.
TEST_F(SmtpClientTest, ErrorMessageKeepsTheFirstFailure) {
  ConnectAndGreet();
  client->Rset();
  Exchange("RSET", "550 first");
  ExpectOneDone(smtpRset, 550);
  client->Rset();
  Exchange("RSET", "551 second");
  ExpectOneDone(smtpRset, 551);
  EXPECT_EQ(client->ErrorMessage(), "550 first");
  EXPECT_EQ(client->LastResponse(), "551 second");
}

// A request started before the previous completion is delivered: each completion still names
// the request it ends and carries its code.
TEST_F(SmtpClientTest, CompletionStillPostedNamesItsOwnRequest) {
  // Completions are posted, not delivered at once. HELO and RSET both finish before anything is
  // delivered, and VRFY is started on top of them.
  ConnectAndGreet();
  client->Helo();
  Exchange("HELO client.example.test", "550 not you");
  client->Rset();
  Exchange("RSET", "250 flushed");
  client->Vrfy();
  EXPECT_TRUE(done.empty());
  DeliverPosted();
  // Both queued completions are delivered while VRFY waits for its reply. Each one names its own
  // request and its own code.
  EXPECT_EQ(done, (std::vector<RequestDone>{{smtpHelo, 550, smtpWaitingResponse},
                                            {smtpRset, 0, smtpWaitingResponse}}));
}

// The reply code itself is split across chunks ("25" then "0-second"), and the final line's code
// arrives before its text. The request must finish only once, when that line ends.
TEST_F(SmtpClientTest, MultiLineReplySplitOverChunksFinishesOnce) {
  ConnectAndGreet();
  client->Rset();
  EXPECT_EQ(fake->TakeSent(), "RSET\r\n");
  fake->Feed("250-first\r\n25");
  fake->Feed("0-second\r\n250");
  ExpectNoDone();
  EXPECT_EQ(client->State(), smtpWaitingResponse);
  fake->Feed(" last\r\n");
  EXPECT_EQ(log, (std::vector<std::string>{"command RSET", "response 250-first",
                                           "response 250-second", "response 250 last"}));
  ExpectOneDone(smtpRset, 0);
}

// When no request is waiting, a reply only raises the response event; it changes neither the state
// nor the completions.
TEST_F(SmtpClientTest, LineWhileIdleIsOnlyShown) {
  ConnectAndGreet();
  fake->Feed("250 nobody asked\r\n");
  EXPECT_EQ(log, std::vector<std::string>{"response 250 nobody asked"});
  EXPECT_EQ(client->State(), smtpReady);
  ExpectNoDone();
}

// The 6000-character line is judged by its leading 250, and the rest of it is discarded. If any of
// that tail were kept, the next RSET would read it instead of its own 550.
TEST_F(SmtpClientTest, OverlongReplyLineIsJudgedByItsHeadAndItsTailDropped) {
  ConnectAndGreet();
  client->Rset();
  Exchange("RSET", "250 " + std::string(6000, 'x'));
  ExpectOneDone(smtpRset, 0);
  // The tail of the long line must not be taken for the reply to the next command.
  client->Rset();
  Exchange("RSET", "550 refused");
  ExpectOneDone(smtpRset, 550);
}

// The lengths 19 and 16 are passed explicitly because the text contains an embedded NUL, and
// building a std::string from a plain C string would stop there.
TEST_F(SmtpClientTest, NulByteLosesNeitherItsLineNorTheNext) {
  ConnectAndGreet();
  client->Rset();
  EXPECT_EQ(fake->TakeSent(), "RSET\r\n");
  fake->Feed(std::string("250-a\0b\r\n250 done\r\n", 19));
  EXPECT_EQ(log.at(1), std::string("response 250-a\0b", 16));
  EXPECT_EQ(log.at(2), "response 250 done");
  ExpectOneDone(smtpRset, 0);
}

// --- The connection closing ------------------------------------------------------------------

TEST_F(SmtpClientTest, ServerCloseDuringARequestEndsItWith10004) {
  // MAIL FROM is left waiting when the server closes. The close ends it with 10004 as both the
  // request result and the completion code.
  ConnectAndGreet();
  client->SetFromName("a@example.test");
  client->MailFrom();
  fake->CloseFromServer();
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(log.back(), "closed 0");
  EXPECT_EQ(client->RequestResult(), 10004);  // the result agrees with the reported code
  EXPECT_EQ(client->ErrorMessage(), "500 Connection closed (Winsock error #10004)");
  ExpectOneDone(smtpMailFrom, 10004);
}

// When no request is running, a server close only raises the closed event with the server's code.
// The request result stays 0.
TEST_F(SmtpClientTest, ServerCloseWhileIdleRaisesOnlySessionClosed) {
  ConnectAndGreet();
  fake->CloseFromServer(10054);
  EXPECT_EQ(log, std::vector<std::string>{"closed 10054"});
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(client->RequestResult(), 0);
  ExpectNoDone();
}

// --- Misuse ------------------------------------------------------------------------------------

struct MisuseCase {
  const char* name;
  bool connect;                                  // connect first
  std::function<void(TCustomSmtpClient&)> busy;  // leaves a request running, when set
  // This call is expected to throw instead of sending anything.
  std::function<void(TCustomSmtpClient&)> call;
  // The exception text that the call must throw.
  const char* message;
};

// Each case builds its own client and socket, so no state carries over between cases. Comparing
// the sent bytes before and after the call shows that the throwing call wrote nothing.
TEST_F(SmtpClientTest, MisuseThrowsTheTextAndSendsNothing) {
  const auto rset = [](TCustomSmtpClient& c) { c.Rset(); };
  const MisuseCase cases[] = {
      {"HELO unconnected", false, nullptr, [](auto& c) { c.Helo(); }, smtp_text::NotConnected},
      {"EHLO unconnected", false, nullptr, [](auto& c) { c.Ehlo(); }, smtp_text::NotConnected},
      {"VRFY unconnected", false, nullptr, [](auto& c) { c.Vrfy(); }, smtp_text::NotConnected},
      {"RSET unconnected", false, nullptr, rset, smtp_text::NotConnected},
      {"MAIL unconnected", false, nullptr, [](auto& c) { c.MailFrom(); }, smtp_text::NotConnected},
      {"HELO busy", true, rset, [](auto& c) { c.Helo(); }, smtp_text::NotReady},
      {"QUIT busy", true, rset, [](auto& c) { c.Quit(); }, smtp_text::NotReady},
      {"CONNECT busy", false, [](auto& c) { c.Connect(); }, [](auto& c) { c.Connect(); },
       smtp_text::NotReady},
      {"CONNECT twice", true, nullptr, [](auto& c) { c.Connect(); }, smtp_text::AlreadyConnected},
      {"RCPT empty", true, nullptr, [](auto& c) { c.RcptTo(); }, smtp_text::RcptListEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = std::make_unique<FakeSocket>();
    // A raw pointer is kept because ownership of the socket moves into the client on the next
    // line.
    FakeSocket* socketOfCase = socket.get();
    FakeSocketClient subject(std::move(socket));
    subject.SetSignOn("client.example.test");
    subject.SetHost("192.0.2.1");
    if (c.connect) {
      subject.Connect();
      // The literal host starts the connect inside Connect, so the setup only has to accept and
      // greet; there is no lookup to resolve.
      socketOfCase->AcceptConnection();
      socketOfCase->Feed("220 ready\r\n");
    }
    if (c.busy) c.busy(subject);
    const std::string sentBefore = socketOfCase->Sent();
    try {
      c.call(subject);
      // This is reached only if the call returned normally instead of throwing.
      ADD_FAILURE() << "no exception";
    } catch (const SmtpException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(socketOfCase->Sent(), sentBefore);
  }
}

// SetState forces the waiting state without any command having set a reply handler. The exception
// raised while handling the reply is recorded by the fake, and the connection is dropped.
TEST_F(SmtpClientTest, ReplyWithoutHandlerAbortsTheConnection) {
  ConnectAndGreet();
  client->SetState(smtpWaitingResponse);  // waiting, though no command set a reply handler
  fake->Feed("250 unexpected\r\n");
  EXPECT_EQ(fake->HandlerExceptions(), std::vector<std::string>{smtp_text::NoReplyHandler});
  EXPECT_FALSE(client->Connected());
}

// --- Values that would inject a command --------------------------------------------------------

struct InjectionCase {
  const char* name;
  std::function<void(TCustomSmtpClient&)> set;
  std::function<void(TCustomSmtpClient&)> call;
  // The request that the completion must name.
  TSmtpRequest rqType;
};

// For each value that holds a line break, nothing is sent, the request ends with 500, and the
// connection stays open, so the next case reuses it.
TEST_F(SmtpClientTest, LineBreakInAValueIsRefusedWithoutSending) {
  const InjectionCase cases[] = {
      {"HELO name", [](auto& c) { c.SetSignOn("host\r\nRSET"); }, [](auto& c) { c.Helo(); },
       smtpHelo},
      {"EHLO name", [](auto& c) { c.SetSignOn("host\nRSET"); }, [](auto& c) { c.Ehlo(); },
       smtpEhlo},
      {"VRFY argument", [](auto& c) { c.SetHdrTo("x@example.test\rRSET"); },
       [](auto& c) { c.Vrfy(); }, smtpVrfy},
      {"MAIL FROM mailbox", [](auto& c) { c.SetFromName("<a@example.test\r\nRSET>"); },
       [](auto& c) { c.MailFrom(); }, smtpMailFrom},
      {"RCPT TO mailbox", [](auto& c) { c.SetRcptName({"b@example.test\r\nDATA"}); },
       [](auto& c) { c.RcptTo(); }, smtpRcptTo},
  };
  ConnectAndGreet();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sign-on name is restored in every case because the first two cases poison it, and each
    // later case should fail only on its own value.
    client->SetSignOn("client.example.test");
    c.set(*client);
    c.call(*client);
    EXPECT_EQ(fake->TakeSent(), "");
    EXPECT_EQ(client->RequestResult(), 500);
    EXPECT_TRUE(client->LastResponse().starts_with("500 ")) << client->LastResponse();
    // The envelope refuses the mailbox itself (a control character) before the command is built.
    EXPECT_TRUE(client->LastResponse().find("line break") != std::string::npos ||
                client->LastResponse().find("control character") != std::string::npos)
        << client->LastResponse();
    EXPECT_TRUE(client->ErrorMessage().starts_with("500 ")) << client->ErrorMessage();  // the first kept
    ExpectOneDone(c.rqType, 500);
    EXPECT_TRUE(client->Connected());
  }
}

// Every recipient is checked before the first RCPT TO: a later one that holds a line break
// stops the request before anything is sent.
TEST_F(SmtpClientTest, LineBreakInALaterRecipientEndsRcptToBeforeAnythingIsSent) {
  ConnectAndGreet();
  client->SetRcptName({"a@example.test", "b@example.test\nQUIT", "c@example.test"});
  client->RcptTo();
  EXPECT_EQ(fake->TakeSent(), "");
  ExpectOneDone(smtpRcptTo, 500);
}

// --- Destroying the client ---------------------------------------------------------------------

TEST_F(SmtpClientTest, DestroyingWithACompletionStillPostedDropsIt) {
  // RSET's completion is still posted when the client is destroyed. Delivering afterwards must
  // report nothing.
  ConnectAndGreet();
  client->Rset();
  Exchange("RSET", "250 ok");
  client.reset();
  // The fake socket belonged to the destroyed client, so the pointer is cleared before anything
  // else uses it.
  fake = nullptr;
  DeliverPosted();
  EXPECT_TRUE(done.empty());
}

TEST_F(SmtpClientTest, DestroyingWhileConnectedOrLookingUpIsSafe) {
  ConnectAndGreet();
  client.reset();  // connected, its socket goes with it

  auto socket = std::make_unique<FakeSocket>();
  // A second client on a fresh socket is destroyed while its host-name lookup is still pending.
  client = std::make_unique<FakeSocketClient>(std::move(socket));
  client->SetHost("mail.example.test");
  client->Connect();  // lookup pending
  client.reset();
  fake = nullptr;
  DeliverPosted();
  EXPECT_TRUE(done.empty());
}

}  // namespace

// --- One request at a time, also inside an exchange ----------------------------------------------

// A handler that runs while an exchange of several replies is under way (between two recipients,
// while the message lines go out) cannot start another request: its command would land in the
// middle of the exchange, or of the message.
TEST_F(SmtpClientTest, RequestStartedInsideAnExchangeIsRefusedAsNotReady) {
  struct Case {
    const char* name;
    std::function<void(TCustomSmtpClient&)> request;
  };
  const Case cases[] = {
      {"VRFY", [](TCustomSmtpClient& c) { c.Vrfy(); }},
      {"RSET", [](TCustomSmtpClient& c) { c.Rset(); }},
      {"MAIL FROM", [](TCustomSmtpClient& c) { c.MailFrom(); }},
  };
  // Inside a handler, the client must still be waiting, and starting the tested request must throw
  // NotReady.
  const auto expectNotReady = [](TCustomSmtpClient& c, const Case& tc) {
    EXPECT_EQ(c.State(), smtpWaitingResponse);
    try {
      tc.request(c);
      ADD_FAILURE() << tc.name << " started";
    } catch (const SmtpException& e) {
      EXPECT_STREQ(e.what(), smtp_text::NotReady);
    }
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Between cases the connection is closed, leftover posted completions are delivered, and the
    // recorded ones are dropped, so every case starts from a clean client.
    if (client->Connected()) fake->CloseFromServer();
    DeliverPosted();
    done.clear();
    ConnectAndGreet();
    client->SetFromName("a@example.test");

    // Between two recipients.
    client->OnRcptToError = [&](TCustomSmtpClient& c, std::uint16_t, int,
                                TSmtpRcptToErrorAction& action) {
      expectNotReady(c, tc);
      action = srteIgnore;
    };
    client->SetRcptName({"a@example.test", "b@example.test"});
    client->RcptTo();
    Exchange("RCPT TO:<a@example.test>", "550 no a");
    Exchange("RCPT TO:<b@example.test>", "250 ok");
    // Because the refusal was ignored, RcptTo completes with 0.
    ExpectOneDone(smtpRcptTo, 0);

    // While the message goes out.
    client->SetOwnHeaders(true);
    int calls = 0;
    // On the first call, more stays true, and the line goes out. The second call sets more to
    // false, and the expected output holds the line only once, so the text of that call is not
    // sent.
    client->OnGetData = [&](TCustomSmtpClient& c, int, char* line, int, bool& more) {
      if (++calls == 1) expectNotReady(c, tc);
      std::strcpy(line, "Subject: x");
      more = calls < 2;
    };
    client->Data();
    Exchange("DATA", "354 go ahead");
    // Sending is acknowledged at most five times, until the dot line that ends the message has
    // gone out. The cap keeps the loop finite if it never does.
    for (int line = 0; line < 5 && !fake->Sent().ends_with("\r\n.\r\n"); ++line) fake->ReportDataSent();
    EXPECT_EQ(fake->TakeSent(), "Subject: x\r\n.\r\n");
    fake->Feed("250 queued\r\n");
    ExpectOneDone(smtpData, 0);
  }
}
