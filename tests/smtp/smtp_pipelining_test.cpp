// Pipelining of the Mail sequence: on an EHLO session whose server offers PIPELINING, MAIL FROM,
// the RCPT TO run and DATA go out ahead of their replies, in bounded windows, and the replies are
// judged in order as a lockstep dialogue judges them. Exact chunking on the fake socket; the
// main paths and the server's misbehaviour over real loopback connections.
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <tuple>

#include "smtp/smtp_blocking_client.h"
#include "smtp/smtp_pipeline.h"
#include "tests/smtp/client_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

using Lines = std::vector<std::string>;

// Exercises the Mail sequence of TCustomSmtpClient in two ways: PipeliningTest drives the client
// over the fixture's fake socket, feeding reply text in chosen cuts and checking the exact bytes
// sent, the commands logged through OnCommand and the single done event; the loopback suites run
// TSyncSmtpCli against a ScriptedSmtpServer. Table-driven tests loop over their cases inside one
// test and call MakeClient so each case starts with a fresh client. Each loopback test builds its
// whole server script before the client connects. Both end by checking the server played its
// script out.
const std::string kMail = "MAIL FROM:<jane@example.test>";
const std::string kRcptA = "RCPT TO:<a@example.test>";
const std::string kRcptB = "RCPT TO:<b@example.test>";
const std::string kRcptC = "RCPT TO:<c@example.test>";

// Lines joined, each followed by CR LF.
std::string Wire(const Lines& lines) {
  std::string wire;
  // For example, Wire({"A", "B"}) gives "A\r\nB\r\n", and an empty list gives an empty string.
  for (const std::string& line : lines) wire += line + "\r\n";
  return wire;
}

// Counts LF bytes only, so "MAIL ...\r\nRCPT ...\r\n" counts 2 and an unterminated last line is
// not counted; each command the client sends ends with CR LF.
std::size_t CountLines(std::string_view text) { return std::ranges::count(text, '\n'); }

// Helpers over SmtpClientTest, whose members client, fake, log and done these methods use; a test
// opens a session, starts a Mail, feeds replies and then checks done and Commands().
class PipeliningTest : public SmtpClientTest {
 protected:
  // Connects, greets, and opens the session with EHLO answered by these extension lines.
  void OpenEhlo(const Lines& extensions = {"PIPELINING", "SIZE 10000000"}) {
    ConnectAndGreet();
    client->Ehlo();
    Lines reply{"250-mail.example.test hello"};
    // Every extension line but the last gets "250-", the last "250 ", which ends the multi-line
    // reply: {"PIPELINING", "SIZE 10000000"} gives "250-mail.example.test hello",
    // "250-PIPELINING", "250 SIZE 10000000".
    for (std::size_t i = 0; i < extensions.size(); ++i)
      reply.push_back((i + 1 < extensions.size() ? "250-" : "250 ") + extensions[i]);
    std::string text = Wire(reply);
    // Drops the final CR LF, leaving lines joined but not ended by CR LF, the same form as the
    // other replies passed to Exchange, such as "250-PIPELINING\r\n250 SIZE 1000".
    text.resize(text.size() - 2);
    Exchange("EHLO client.example.test", text);
    ExpectOneDone(smtpEhlo, 0);
    // Cleared so that Commands() later sees only what the Mail sends, not EHLO.
    log.clear();
  }

  // No reply is fed here: with PIPELINING the whole envelope goes out at once, in lockstep only
  // MAIL FROM does.
  void StartMail(const Lines& recipients) {
    client->SetFromName("Jane <jane@example.test>");
    client->SetRcptName(recipients);
    client->Mail();
  }

  // Reports every line sent until the final "." is out; false if it never comes.
  bool LetMessageOut() {
    // Checks the suffix before each report, so a "." already out returns true without a report; a
    // message needing more than 100 reports makes this return false.
    for (int line = 0; line < 100; ++line) {
      if (fake->Sent().ends_with("\r\n.\r\n")) return true;
      fake->ReportDataSent();
    }
    return false;
  }

  // The commands OnCommand reported, in order.
  Lines Commands() const {
    Lines commands;
    // substr(8) strips the eight characters of "command ", leaving the command line as sent.
    for (const std::string& entry : log)
      if (entry.starts_with("command ")) commands.push_back(entry.substr(8));
    return commands;
  }
};

// ---- Sending ahead ----

using Chunker = std::function<void(FakeSocket&, std::string_view)>;

// A named way to cut reply text across Feed calls; the name goes into SCOPED_TRACE.
struct ChunkingCase {
  const char* name;
  Chunker feed;
};

const ChunkingCase kChunkings[] = {
    {"all replies in one chunk", [](FakeSocket& f, std::string_view s) { f.Feed(s); }},
    {"one byte at a time",
     [](FakeSocket& f, std::string_view s) {
       // The view points at the loop variable and is fed at once, one byte per Feed.
       for (const char c : s) f.Feed(std::string_view(&c, 1));
     }},
    {"cut inside the codes",
     [](FakeSocket& f, std::string_view s) {
       // Seven-byte pieces: "250 sender ok\r\n" arrives as "250 sen", "der ok\r", "\n"; substr
       // shortens the last piece at the end of the text.
       for (std::size_t at = 0; at < s.size(); at += 7) f.Feed(s.substr(at, 7));
     }},
};

TEST_F(PipeliningTest, EnvelopeGoesOutInOneFlightAndRepliesAreJudgedInOrder) {
  // Each chunking runs on its own session; MakeClient at the end of the loop body gives the next
  // one a fresh client.
  for (const ChunkingCase& chunking : kChunkings) {
    SCOPED_TRACE(chunking.name);
    OpenEhlo();
    StartMail({"a@example.test", "Bob <b@example.test>", "c@example.test"});
    // All five commands leave before any reply has arrived.
    EXPECT_EQ(fake->TakeSent(), Wire({kMail, kRcptA, kRcptB, kRcptC, "DATA"}));
    EXPECT_EQ(client->State(), smtpWaitingResponse);

    // A multi-line reply among them counts once.
    chunking.feed(*fake, Wire({"250 sender ok", "250 a ok", "250-b", "250 b ok", "251 c forwarded",
                               "354 go on"}));
    // The 354 among the replies releases the message data.
    ASSERT_TRUE(LetMessageOut());
    // TakeSent above emptied the buffer, so Sent() holds only what followed the replies.
    EXPECT_EQ(fake->Sent().find("MAIL FROM"), std::string::npos) << "no command sent twice";
    fake->TakeSent();
    // The outcome waits for the reply to ".", fed next.
    ExpectNoDone();
    fake->Feed("250 queued\r\n");
    ExpectOneDone(smtpMail, 0);
    // The "." is logged as a command after the pipelined five.
    EXPECT_EQ(Commands(), (Lines{kMail, kRcptA, kRcptB, kRcptC, "DATA", "."}));
    EXPECT_TRUE(client->Connected());
    MakeClient();
  }
}

// HELO, an EHLO without the keyword, or a HELO after an EHLO that offered it: one command at a
// time, as always.
TEST_F(PipeliningTest, LockstepUnlessTheEhloSessionOffersIt) {
  // A way to open a session that must leave pipelining off.
  struct Case {
    const char* name;
    std::function<void()> open;
  };
  const Case cases[] = {
      {"HELO session",
       [this] {
         ConnectAndGreet();
         client->Helo();
         Exchange("HELO client.example.test", "250 hello");
       }},
      {"EHLO without PIPELINING", [this] { OpenEhlo({"SIZE 1000", "8BITMIME"}); }},
      {"keyword only in the server's name",
       [this] {
         ConnectAndGreet();
         client->Ehlo();
         // The first line of an EHLO reply is the server's name, so "PIPELINING" there is no
         // keyword; the only keyword line is "SIZE 1000".
         Exchange("EHLO client.example.test", "250-PIPELINING\r\n250 SIZE 1000");
       }},
      {"HELO after an EHLO that offered it",
       [this] {
         OpenEhlo();
         client->Helo();
         Exchange("HELO client.example.test", "250 hello");
       }},
      {"EHLO refused",
       [this] {
         ConnectAndGreet();
         client->Ehlo();
         // A 502 refusal: its text is not read for keywords.
         Exchange("EHLO client.example.test", "502-PIPELINING\r\n502 PIPELINING");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh client first, since each case opens its own session.
    MakeClient();
    c.open();
    // Posted events of the opening are delivered and their done entries discarded, so
    // ExpectOneDone below sees only the Mail's outcome.
    DeliverPosted();
    done.clear();
    EXPECT_FALSE(client->ServerOffers("PIPELINING"));
    StartMail({"a@example.test", "b@example.test"});
    // One Exchange per command: the next command only appears after the previous reply has been
    // fed.
    Exchange(kMail, "250 ok");
    Exchange(kRcptA, "250 ok");
    Exchange(kRcptB, "250 ok");
    // A refused DATA makes the outcome the DATA reply's code, 554.
    Exchange("DATA", "554 no thanks");
    ExpectOneDone(smtpMail, 554);
  }
}

TEST_F(PipeliningTest, ServerOffersReadsEveryKeywordOfTheEhloReply) {
  OpenEhlo({"size 1000", "PIPELINING", "AUTH LOGIN PLAIN", "8BITMIME"});
  // Keywords match regardless of case: "size 1000" answers to "SIZE" and "PIPELINING" to
  // "pipelining"; only the first word of a line is a keyword.
  for (const char* keyword : {"SIZE", "pipelining", "AUTH", "8BITMIME"}) EXPECT_TRUE(client->ServerOffers(keyword)) << keyword;
  // "LOGIN" is a parameter of AUTH, "mail.example.test" is the name line, and the empty keyword
  // matches nothing.
  for (const char* keyword : {"LOGIN", "SMTPUTF8", "mail.example.test", ""}) EXPECT_FALSE(client->ServerOffers(keyword)) << keyword;
}

// More recipients than a window holds: never more than the window waits for replies, and every
// command goes out once, in order.
TEST_F(PipeliningTest, WindowBoundsWhatAwaitsReplies) {
  OpenEhlo();
  Lines recipients;
  Lines expected{kMail};
  // Three windows' worth of recipients, so the envelope cannot fit one window.
  for (std::size_t i = 0; i < 3 * CommandPipeline::WindowCommands; ++i) {
    recipients.push_back("rcpt" + std::to_string(i) + "@example.test");
    expected.push_back("RCPT TO:<" + recipients.back() + ">");
  }
  expected.push_back("DATA");
  StartMail(recipients);

  std::string sent = fake->TakeSent();
  // commandsSent and bytesSent count what went out, replies and bytesAnswered what has been
  // answered; their differences are what is still in flight.
  std::size_t commandsSent = CountLines(sent), replies = 0, bytesSent = sent.size(), bytesAnswered = 0;
  EXPECT_LE(commandsSent, CommandPipeline::WindowCommands);
  EXPECT_LE(bytesSent, CommandPipeline::WindowBytes);
  // Guards against the bounds passing trivially because everything fits.
  EXPECT_LT(commandsSent, expected.size()) << "the window must matter here";
  std::string all = sent;
  // Runs until every command but DATA is answered; DATA's 354 comes after the loop.
  while (replies < expected.size() - 1) {
    fake->Feed("250 ok\r\n");
    // Replies come in command order, so expected[replies] is the command just answered; its bytes
    // plus 2 for CR LF leave flight, e.g. 6 for "DATA".
    bytesAnswered += expected[replies].size() + 2;
    ++replies;
    sent = fake->TakeSent();
    commandsSent += CountLines(sent);
    bytesSent += sent.size();
    all += sent;
    // The check allows one command and 64 bytes beyond the window constants.
    ASSERT_LE(commandsSent - replies, CommandPipeline::WindowCommands + 1) << "after reply " << replies;
    ASSERT_LE(bytesSent - bytesAnswered, CommandPipeline::WindowBytes + 64) << "after reply " << replies;
  }
  // Across all the writes, every command went out once, in order.
  EXPECT_EQ(all, Wire(expected));
  fake->Feed("354 go on\r\n");
  ASSERT_TRUE(LetMessageOut());
  fake->Feed("250 queued\r\n");
  ExpectOneDone(smtpMail, 0);
}

// ---- The next message's envelope behind the final "." ----

const std::string kNextEnvelopeWire = Wire({kMail, kRcptB, "DATA"});

// Announced and pipelined: the next envelope leaves with the "."; the next Mail with it sends
// nothing again and judges the replies kept for it, however they were cut.
TEST_F(PipeliningTest, NextEnvelopeLeavesWithTheEndOfDataAndTheNextMailTakesItOver) {
  for (const ChunkingCase& chunking : kChunkings) {
    SCOPED_TRACE(chunking.name);
    MakeClient();
    OpenEhlo();
    // Announces the next Mail's recipients before this Mail starts.
    client->SetNextRcptName({"b@example.test"});
    StartMail({"a@example.test"});
    fake->TakeSent();
    // Replies to MAIL, RCPT and DATA of the first message.
    fake->Feed(Wire({"250 ok", "250 ok", "354 go on"}));
    // LetMessageOut's suffix test fails when the next envelope already trails the ".", so that
    // ending is accepted too.
    ASSERT_TRUE(LetMessageOut() || fake->Sent().ends_with(".\r\n" + kNextEnvelopeWire));
    EXPECT_TRUE(fake->TakeSent().ends_with("\r\n.\r\n" + kNextEnvelopeWire));
    // The announcement is used up by one Mail.
    EXPECT_TRUE(client->NextRcptName().empty()) << "announced for one Mail";
    // The reply to "." first, then the replies to the next MAIL, RCPT and DATA, all of them fed
    // before the second Mail starts.
    chunking.feed(*fake, Wire({"250 queued 1", "250 ok", "250 ok", "354 go on"}));
    ExpectOneDone(smtpMail, 0);
    // The replies to the envelope sent ahead are kept for the next Mail.
    EXPECT_TRUE(client->NextEnvelopeSentAhead());
    EXPECT_EQ(Commands(), (Lines{kMail, kRcptA, "DATA", ".", kMail, kRcptB, "DATA"}));

    log.clear();
    StartMail({"b@example.test"});
    EXPECT_EQ(fake->TakeSent(), "") << "nothing sent twice";
    // Posted events run here, and with them the kept replies are judged.
    DeliverPosted();  // the kept replies are read
    EXPECT_FALSE(client->NextEnvelopeSentAhead());
    ASSERT_TRUE(LetMessageOut());
    EXPECT_TRUE(fake->TakeSent().ends_with("\r\n.\r\n")) << "nothing announced: nothing behind the \".\"";
    fake->Feed("250 queued 2\r\n");
    ExpectOneDone(smtpMail, 0);
    // After log.clear only the second "." is logged; the second envelope was logged when it went
    // out.
    EXPECT_EQ(Commands(), Lines{"."}) << "the envelope was reported when it went out";
  }
}

// Without PIPELINING, on HELO, or for an envelope that would be refused: the "." goes alone
// and the next Mail sends its own envelope, as without the announcement.
TEST_F(PipeliningTest, NextEnvelopeStaysBehindUnlessTheServerPipelinesAndItCanGo) {
  struct Case {
    const char* name;
    std::function<void()> open;
    Lines next;
    Lines envelopeReplies;  // to what the first Mail sends before its data
  };
  const Case cases[] = {
      {"HELO session",
       [this] {
         ConnectAndGreet();
         client->Helo();
         Exchange("HELO client.example.test", "250 hello");
         DeliverPosted();
       },
       {"b@example.test"}, {}},
      {"EHLO without PIPELINING", [this] { OpenEhlo({"SIZE 1000"}); }, {"b@example.test"}, {}},
      {"a next mailbox that would be refused", [this] { OpenEhlo(); }, {"b@example.test", "c\x01@example.test"},
       {"250 ok", "250 ok", "354 go on"}},
      {"nothing announced", [this] { OpenEhlo(); }, {}, {"250 ok", "250 ok", "354 go on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeClient();
    c.open();
    done.clear();
    client->SetNextRcptName(c.next);
    StartMail({"a@example.test"});
    // No replies listed means a lockstep session: each command is exchanged alone.
    if (c.envelopeReplies.empty()) {
      Exchange(kMail, "250 ok");
      Exchange(kRcptA, "250 ok");
      Exchange("DATA", "354 go on");
    } else {
      fake->TakeSent();
      fake->Feed(Wire(c.envelopeReplies));
    }
    ASSERT_TRUE(LetMessageOut());
    fake->Feed("250 queued\r\n");
    ExpectOneDone(smtpMail, 0);
    EXPECT_FALSE(client->NextEnvelopeSentAhead());
    EXPECT_EQ(Commands().back(), ".");
    fake->TakeSent();
    StartMail({"b@example.test"});
    // The next Mail sends its own envelope: only MAIL FROM in lockstep, the whole envelope when
    // pipelined.
    EXPECT_EQ(fake->TakeSent(), c.envelopeReplies.empty() ? kMail + "\r\n" : Wire({kMail, kRcptB, "DATA"}));
  }
}

// ---- Refusals: the outcome a lockstep dialogue gives ----

struct RefusalCase {
  const char* name;
  std::optional<std::vector<TSmtpRcptToErrorAction>> actions;  // the handler's answers, in turn
  Lines recipients;
  Lines replies;  // to what went ahead
  std::vector<std::pair<std::string, std::string>> thenExchanges;  // command sent, reply
  // The code ExpectOneDone must see for the Mail.
  std::uint16_t code;
  // Whether the client keeps the connection after the outcome.
  bool stillConnected;
  std::string errorMessage;
  // Whether the data goes out and is answered with "250 queued".
  bool messageSent = false;
};

// The start of LastResponse when the client closes the connection because DATA had been opened
// ahead of a request that ended.
const std::string kClosedAhead = "500 The server accepted the DATA sent ahead";

const RefusalCase kRefusals[] = {
    {"MAIL FROM refused", std::nullopt, {"a@example.test", "b@example.test"},
     {"550 no sender", "503 need MAIL", "503 need MAIL", "503 need RCPT"}, {}, 550, true,
     "550 no sender"},
    {"refused recipient ends the request by default; DATA taken ahead closes the connection",
     std::nullopt, {"a@example.test", "b@example.test"}, {"250 ok", "550 no a", "250 ok", "354 go on"},
     {}, 550, false, "550 no a"},
    {"ignored refusal goes on", std::vector{srteIgnore}, {"a@example.test", "b@example.test"},
     {"250 ok", "550 no a", "250 ok", "354 go on"}, {}, 0, true, "550 no a", true},
    {"the last recipient decides", std::vector{srteIgnore}, {"a@example.test", "b@example.test"},
     {"250 ok", "250 ok", "550 no b", "354 go on"}, {}, 550, false, "550 no b"},
    {"single recipient refused, DATA refused", std::nullopt, {"a@example.test"},
     {"250 ok", "550 no a", "554 no valid recipients"}, {}, 550, true, "550 no a"},
    {"every recipient refused and ignored", std::vector{srteIgnore}, {"a@example.test", "b@example.test"},
     {"250 ok", "550 no a", "550 no b", "554 no valid recipients"}, {}, 550, true, "550 no a"},
    {"retry after the replies sent ahead", std::vector{srteRetry, srteIgnore},
     {"a@example.test", "b@example.test"}, {"250 ok", "450 later", "550 no b", "554 no valid recipients"},
     {{kRcptA, "250 ok"}, {kRcptB, "250 ok"}, {"DATA", "354 go on"}}, 0, true, "450 later", true},
    {"retry when DATA went through closes", std::vector{srteRetry}, {"a@example.test", "b@example.test"},
     {"250 ok", "450 later", "250 ok", "354 go on"}, {}, 450, false, "450 later"},
    {"DATA refused", std::nullopt, {"a@example.test"}, {"250 ok", "250 ok", "451 try later"}, {}, 451,
     true, "451 try later"},
    // No recipient accepted and DATA opened all the same: the end of data alone reaches no one
    // (RFC 2920), and the connection stays for the next transaction.
    {"single recipient refused, DATA opened: the end of data alone", std::nullopt, {"a@example.test"},
     {"250 ok", "550 no a", "354 go on"}, {{".", "554 5.5.1 no valid recipients"}}, 550, true, "550 no a"},
    {"every recipient refused and ignored, DATA opened", std::vector{srteIgnore},
     {"a@example.test", "b@example.test"}, {"250 ok", "550 no a", "550 no b", "354 go on"},
     {{".", "250 nothing to deliver"}}, 550, true, "550 no a"},
    {"first refusal ends the request, the other refused too", std::nullopt, {"a@example.test", "b@example.test"},
     {"250 ok", "550 no a", "550 no b", "354 go on"}, {{".", "554 no valid recipients"}}, 550, true, "550 no a"},
};

TEST_F(PipeliningTest, RefusalsEndAsInLockstep) {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.name);
    MakeClient();
    // nullopt leaves OnRcptToError unset, so refusals take the client's default action.
    std::vector<TSmtpRcptToErrorAction> answers = c.actions.value_or(std::vector<TSmtpRcptToErrorAction>{});
    std::size_t asked = 0;
    if (c.actions) {
      client->OnRcptToError = [&](TCustomSmtpClient&, std::uint16_t, int, TSmtpRcptToErrorAction& action) {
        // Answers in turn and then repeats the last: {srteRetry, srteIgnore} gives Retry for the
        // first refusal and Ignore for each later one.
        action = answers[std::min(asked++, answers.size() - 1)];
      };
    }
    OpenEhlo();
    StartMail(c.recipients);
    // The pipelined envelope is discarded and all its replies fed in one chunk.
    fake->TakeSent();
    fake->Feed(Wire(c.replies));
    // Lockstep follow-ups, such as the retry's RCPT and DATA or the lone ".".
    for (const auto& [command, reply] : c.thenExchanges) Exchange(command, reply);
    if (c.messageSent) {
      ASSERT_TRUE(LetMessageOut());
      fake->Feed("250 queued\r\n");
    } else {
      // After the follow-ups nothing more, not even the ".", was written.
      EXPECT_EQ(fake->Sent(), "") << "nothing of the message goes out";
    }
    ExpectOneDone(smtpMail, c.code);
    EXPECT_EQ(client->Connected(), c.stillConnected);
    EXPECT_EQ(client->ErrorMessage(), c.errorMessage);
    // Whatever the outcome, the client is ready again.
    EXPECT_EQ(client->State(), smtpReady);
    if (!c.stillConnected) {
      EXPECT_TRUE(client->LastResponse().starts_with(kClosedAhead)) << client->LastResponse();
      // The closing is logged exactly once.
      EXPECT_EQ(std::ranges::count(log, std::string("closed 0")), 1);
    }
  }
}

// ---- A server that misbehaves ----

TEST_F(PipeliningTest, ServerThatAnswersTooLittleOrTooMuch) {
  struct Case {
    const char* name;
    std::function<void(FakeSocket&)> serve;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"closes in the middle of the replies",
       [](FakeSocket& f) {
         // The socket closes with a reply cut off partway, "250 o".
         f.Feed("250 ok\r\n250 o");
         f.CloseFromServer();
       },
       10004},
      {"closes while a refusal's replies are set aside",
       [](FakeSocket& f) {
         // The first reply is a refusal and the socket closes while the later replies are still
         // being read; the outcome is the refusal's 550.
         f.Feed("550 no sender\r\n503 bad");
         f.CloseFromServer();
       },
       550},
      // The extra line is taken for DATA's reply; the 354 after it is a line nobody waits for.
      {"one reply too many", [](FakeSocket& f) { f.Feed(Wire({"250 ok", "250 ok", "250 extra", "354 go on"})); },
       250},
      {"replies without a number", [](FakeSocket& f) { f.Feed(Wire({"ok", "ok", "ok"})); }, 20600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeClient();
    OpenEhlo();
    StartMail({"a@example.test"});
    fake->TakeSent();
    c.serve(*fake);
    // Nothing is written in answer to any of these.
    EXPECT_EQ(fake->Sent(), "");
    ExpectOneDone(smtpMail, c.code);
    // Exactly one outcome, no second one from leftover lines.
    ExpectNoDone();
  }
}

TEST_F(PipeliningTest, TooFewRepliesWaitUntilAborted) {
  OpenEhlo();
  StartMail({"a@example.test", "b@example.test"});
  // MAIL FROM refused, RCPT's 503, then nothing for the second RCPT and DATA.
  fake->Feed("550 no sender\r\n503 no\r\n");  // two of the four replies, then silence
  ExpectNoDone();
  EXPECT_EQ(client->State(), smtpWaitingResponse);
  // Quit is refused while the client still waits for replies.
  EXPECT_THROW(client->Quit(), SmtpException);
  client->Abort();
  // Abort ends the waiting Mail with 426.
  ExpectOneDone(smtpMail, 426);
  EXPECT_EQ(client->ErrorMessage(), "426 Operation aborted.");
}

// ---- Over real loopback connections ----

struct LoopbackCase {
  const char* name;
  std::function<void(ScriptedSmtpServer&)> afterEnvelope;  // the server once all four are in
  bool succeeds;
  // The start that ErrorMessage must have when MailBlocking fails.
  std::string errorStart;
  bool goesOn = false;  // failed, the connection serves a next message after RSET
};

const LoopbackCase kLoopback[] = {
    {"replies merged in one write",
     [](ScriptedSmtpServer& s) {
       // Each "\n" in the reply text separates lines; the four envelope replies come in one write.
       s.Reply("250 ok\n250 ok\n250 ok\n354 go on").ReceiveData().Reply("250 queued");
     },
     true, ""},
    {"replies split inside lines",
     [](ScriptedSmtpServer& s) {
       // The same text cut at the given offsets, inside lines and inside the multi-line "250-b"
       // reply.
       s.ReplySplit("250 ok\n250-b\n250 ok\n250 ok\n354 go on", {2, 9, 15, 16, 30}, 10)
           .ReceiveData()
           .Reply("250 queued");
     },
     true, ""},
    {"closes in the middle", [](ScriptedSmtpServer& s) { s.Reply("250 ok\n250 ok").Close(); }, false,
     "500 Connection closed"},
    {"refuses the last recipient after the first",
     [](ScriptedSmtpServer& s) { s.Reply("250 ok\n250 ok\n550 no b\n354 go on").ExpectClose(); }, false,
     "550 no b"},
    {"refuses every recipient and opens DATA",
     [](ScriptedSmtpServer& s) {
       // No recipient accepted yet DATA opened: the client sends "." alone and the connection
       // stays.
       s.Reply("250 ok\n550 no a\n550 no b\n354 go on").Expect(".").Reply("554 no valid recipients");
     },
     false, "550 no a", true},
};

// Lets gtest print a case by its name.
void PrintTo(const LoopbackCase& c, std::ostream* os) { *os << c.name; }

class PipeliningLoopbackTest : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(PipeliningLoopbackTest, EnvelopeGoesAheadOfItsReplies) {
  const LoopbackCase& c = GetParam();
  ScriptedSmtpServer server;
  // The server answers nothing of the envelope before all of it, DATA included, has come.
  server.Greet("220 ready")
      .Expect("EHLO client.test")
      .Reply("250-mail.test\n250-PIPELINING\n250 8BITMIME")
      .Expect(kMail)
      .Expect(kRcptA)
      .Expect(kRcptB)
      .Expect("DATA");
  // Whatever the case scripts after the whole envelope has arrived.
  c.afterEnvelope(server);
  if (c.goesOn) {
    // After the failure the client resets and sends the same envelope again, which then succeeds.
    server.Expect("RSET").Reply("250 reset").Expect(kMail).Expect(kRcptA).Expect(kRcptB).Expect("DATA");
    server.Reply("250 ok\n250 ok\n250 ok\n354 go on").ReceiveData().Reply("250 queued");
  }
  // QUIT is expected only where the connection is kept.
  if (c.succeeds || c.goesOn) server.Expect("QUIT").Reply("221 bye").Close();

  TSyncSmtpCli client;
  client.SetSignOn("client.test");
  // Blocking calls give up after this timeout.
  client.SetTimeout(2);
  client.SetHost(server.Host());
  client.SetPort(server.Port());
  client.SetFromName("jane@example.test");
  client.SetRcptName(Lines{"a@example.test", "b@example.test"});
  client.SetHdrFrom("jane@example.test");
  client.SetMailMessage(Lines{"Hello."});
  ASSERT_TRUE(client.ConnectBlocking()) << client.ErrorMessage();
  ASSERT_TRUE(client.EhloBlocking()) << client.ErrorMessage();
  EXPECT_EQ(client.MailBlocking(), c.succeeds) << client.ErrorMessage() << server.Report();
  if (c.succeeds) {
    EXPECT_TRUE(client.QuitBlocking());
    ASSERT_EQ(server.Messages().size(), 1u);
    EXPECT_EQ(server.Messages()[0].back(), "Hello.");
  } else {
    EXPECT_TRUE(client.ErrorMessage().starts_with(c.errorStart)) << client.ErrorMessage();
    EXPECT_TRUE(server.Messages().empty());
    // Only a case that goes on keeps the connection after its failure.
    EXPECT_EQ(client.Connected(), c.goesOn);
  }
  if (c.goesOn) {
    EXPECT_TRUE(client.RsetBlocking()) << client.ErrorMessage();
    EXPECT_TRUE(client.MailBlocking()) << client.ErrorMessage() << server.Report();
    EXPECT_TRUE(client.QuitBlocking());
    ASSERT_EQ(server.Messages().size(), 1u);
    EXPECT_EQ(server.Messages()[0].back(), "Hello.");
  }
  // The server played its whole script.
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
  EXPECT_EQ(client.State(), smtpReady);
}

// gtest names allow only letters, digits and underscores, so the case name keeps only its
// alphanumerics: "replies merged in one write" becomes "repliesmergedinonewrite".
INSTANTIATE_TEST_SUITE_P(Cases, PipeliningLoopbackTest, ::testing::ValuesIn(kLoopback),
                         [](const ::testing::TestParamInfo<LoopbackCase>& info) {
                           std::string name;
                           for (const char ch : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

// ---- The next message's envelope behind the final ".", over real loopback connections ----

// What the caller does once the first message has its outcome.
enum class ThenCaller { sendsNext, quits, resets, sendsAnother };

// Writes the replies that follow the ".": in one write, or one byte at a time.
using ReplyGroup = std::function<ScriptedSmtpServer&(ScriptedSmtpServer&, const std::string& replies)>;

struct NextEnvelopeCase {
  const char* name;
  // Once the "." and the next envelope are in; group writes the replies to them.
  std::function<void(ScriptedSmtpServer&, const ReplyGroup& group)> afterEnd;
  // What the test does after the first MailBlocking returns.
  ThenCaller then;
  std::string firstError;  // empty: the first message is sent
  std::string secondError;  // empty: the second is sent (sendsNext, sendsAnother)
  // Whether the client is still connected after the step chosen by then.
  bool connectedAtEnd;
  std::size_t messages;  // messages the server received whole
};

// Replies to ".", then to the next MAIL, RCPT and DATA.
const std::string kAllWell = "250 queued\n250 ok\n250 ok\n354 go on";

// Each helper extends the script and returns the server, so they nest: Quits(TakesMessage(s)).
ScriptedSmtpServer& Quits(ScriptedSmtpServer& s) { return s.Expect("QUIT").Reply("221 bye").Close(); }

ScriptedSmtpServer& TakesMessage(ScriptedSmtpServer& s) { return s.ReceiveData().Reply("250 queued"); }

// Every cut point inside size bytes: size 3 gives {1, 2}; size 0 or 1 gives none.
std::vector<std::size_t> EveryByte(std::size_t size) {
  std::vector<std::size_t> offsets;
  for (std::size_t at = 1; at < size; ++at) offsets.push_back(at);
  return offsets;
}

const NextEnvelopeCase kNextEnvelope[] = {
    {"all well",
     [](ScriptedSmtpServer& s, const ReplyGroup& group) { Quits(TakesMessage(group(s, kAllWell))); },
     ThenCaller::sendsNext, "", "", true, 2},
    {"the end's reply alone, the others later",
     [](ScriptedSmtpServer& s, const ReplyGroup& group) {
       // The reply to "." comes alone; the envelope's replies follow after pauses, the RCPT reply
       // as a multi-line one.
       Quits(TakesMessage(
           group(s, "250 queued").Stall(50).Reply("250 ok\n250-b\n250 ok").Stall(20).Reply("354 go on")));
     },
     ThenCaller::sendsNext, "", "", true, 2},
    {"the end refused: the first message's outcome only",
     [](ScriptedSmtpServer& s, const ReplyGroup& group) {
       // The first message's outcome is the refused end; the accepted next envelope still serves
       // the second Mail.
       Quits(TakesMessage(group(s, "554 rejected\n250 ok\n250 ok\n354 go on")));
     },
     ThenCaller::sendsNext, "554 rejected", "", true, 2},
    {"the end refused for now, the next sender refused",
     [](ScriptedSmtpServer& s, const ReplyGroup& group) {
       // A refused sender: the 503 replies to RCPT and DATA follow it, and the second Mail ends
       // with 550.
       Quits(group(s, "451 later\n550 no sender\n503 need MAIL\n503 need RCPT"));
     },
     ThenCaller::sendsNext, "451 later", "550 no sender", true, 1},
    {"the next recipient refused, DATA refused",
     [](ScriptedSmtpServer& s, const ReplyGroup& group) {
       Quits(group(s, "250 queued\n250 ok\n550 no b\n554 no valid recipients"));
     },
     ThenCaller::sendsNext, "", "550 no b", true, 1},
    {"the next recipient refused, DATA opened: the end of data alone",
     [](ScriptedSmtpServer& s, const ReplyGroup& group) {
       // The second Mail ends with the refusal and the lone "."; only the first message arrives.
       Quits(group(s, "250 queued\n250 ok\n550 no b\n354 go on").Expect(".").Reply("554 no valid recipients"));
     },
     ThenCaller::sendsNext, "", "550 no b", true, 1},
    {"dropped after the end, before its reply", [](ScriptedSmtpServer& s, const ReplyGroup&) { s.Close(); },
     ThenCaller::sendsNext, "500 Connection closed", "not connected", false, 1},
    {"dropped after the end's reply, before the next envelope's",
     [](ScriptedSmtpServer& s, const ReplyGroup& group) { group(s, "250 queued").Close(); },
     ThenCaller::sendsNext, "", "not connected", false, 1},
    {"no reply to the end: time-out", [](ScriptedSmtpServer& s, const ReplyGroup&) { s.StallForever(); },
     ThenCaller::sendsNext, "426 Timeout", "not connected", false, 1},
    {"the run ends with DATA opened for an accepted recipient: closed",
     [](ScriptedSmtpServer& s, const ReplyGroup& group) { group(s, kAllWell).ExpectClose(); },
     ThenCaller::quits, "", "", false, 1},
    {"the run ends with DATA opened for no accepted recipient: the end of data alone",
     [](ScriptedSmtpServer& s, const ReplyGroup& group) {
       // Quitting after the next envelope was refused and DATA opened anyway still sends the lone
       // "." before QUIT.
       Quits(group(s, "250 queued\n250 ok\n550 no b\n354 go on").Expect(".").Reply("554 no valid recipients"));
     },
     ThenCaller::quits, "", "", false, 1},
    {"a reset after DATA refused",
     [](ScriptedSmtpServer& s, const ReplyGroup& group) {
       // DATA of the next envelope refused, so RSET ends the open transaction.
       Quits(group(s, "250 queued\n250 ok\n250 ok\n503 bad sequence").Expect("RSET").Reply("250 reset"));
     },
     ThenCaller::resets, "", "", true, 1},
    {"another envelope: the open transaction is reset first",
     [](ScriptedSmtpServer& s, const ReplyGroup& group) {
       // The second Mail names a different recipient, so the envelope sent ahead is reset and a
       // new one exchanged in lockstep.
       group(s, "250 queued\n250 ok\n250 ok\n451 not now").Expect("RSET").Reply("250 reset");
       s.Expect(kMail).Reply("250 ok").Expect(kRcptC).Reply("250 ok").Expect("DATA").Reply("354 go on");
       Quits(TakesMessage(s));
     },
     ThenCaller::sendsAnother, "", "", true, 2},
    {"another envelope with DATA opened for an accepted recipient: closed",
     [](ScriptedSmtpServer& s, const ReplyGroup& group) { group(s, kAllWell).ExpectClose(); },
     ThenCaller::sendsAnother, "", "500 The server accepted the DATA sent ahead", false, 1},
};

// Lets gtest print a case by its name.
void PrintTo(const NextEnvelopeCase& c, std::ostream* os) { *os << c.name; }

ScriptedSmtpServer& InOneWrite(ScriptedSmtpServer& s, const std::string& replies) { return s.Reply(replies); }

ScriptedSmtpServer& ByteByByte(ScriptedSmtpServer& s, const std::string& replies) {
  // Each "\n" becomes CR LF and a final CR LF is added: "250 ok\n354 go on" is 16 bytes of text
  // and 19 on the wire.
  const std::size_t wireSize = replies.size() + std::ranges::count(replies, '\n') + 2;  // CR LF each
  // Every byte arrives in its own write.
  return s.ReplySplit(replies, EveryByte(wireSize), 1);
}

// The case and whether replies go one byte at a time.
class NextEnvelopeLoopbackTest : public ::testing::TestWithParam<std::tuple<NextEnvelopeCase, bool>> {};

// The server answers nothing after the first message's data before the next envelope has come:
// the client must send it with the ".", never after the reply.
TEST_P(NextEnvelopeLoopbackTest, OutcomesStayWithTheirMessages) {
  const auto& [c, byteByByte] = GetParam();
  ScriptedSmtpServer server;
  // The first envelope is answered in lockstep; after the data, the script waits for the next
  // envelope before anything the case adds.
  server.Greet("220 ready")
      .Expect("EHLO client.test")
      .Reply("250-mail.test\n250-PIPELINING\n250 8BITMIME")
      .Expect(kMail)
      .Expect(kRcptA)
      .Expect("DATA")
      .Reply("250 ok\n250 ok\n354 go on")
      .ReceiveData()
      .Expect(kMail)
      .Expect(kRcptB)
      .Expect("DATA");
  // Each case runs with both ways of writing its replies.
  c.afterEnd(server, byteByByte ? ReplyGroup(ByteByByte) : ReplyGroup(InOneWrite));

  TSyncSmtpCli client;
  client.SetSignOn("client.test");
  client.SetTimeout(2);
  // A separate limit for the reply to the end of data, below the general one of 2.
  client.SetDataEndTimeout(1);
  client.SetHost(server.Host());
  client.SetPort(server.Port());
  client.SetFromName("jane@example.test");
  client.SetHdrFrom("jane@example.test");
  client.SetMailMessage(Lines{"Hello."});
  ASSERT_TRUE(client.ConnectBlocking()) << client.ErrorMessage();
  ASSERT_TRUE(client.EhloBlocking()) << client.ErrorMessage();

  client.SetRcptName(Lines{"a@example.test"});
  // Announced, so the next envelope can leave with the first message's ".".
  client.SetNextRcptName(Lines{"b@example.test"});
  const bool firstSent = client.MailBlocking();
  EXPECT_EQ(firstSent, c.firstError.empty()) << client.ErrorMessage() << server.Report();
  if (!firstSent) {
    EXPECT_TRUE(client.ErrorMessage().starts_with(c.firstError)) << client.ErrorMessage();
  }

  switch (c.then) {
    case ThenCaller::sendsNext:
    case ThenCaller::sendsAnother: {
      // sendsNext names the announced recipient; sendsAnother names another, which the envelope
      // sent ahead does not match.
      client.SetRcptName(Lines{c.then == ThenCaller::sendsNext ? "b@example.test" : "c@example.test"});
      // Taken before the second Mail so the check below covers a connection lost either before or
      // during it.
      const bool connected = client.Connected();
      const bool secondSent = client.MailBlocking();
      EXPECT_EQ(secondSent, c.secondError.empty()) << client.ErrorMessage() << server.Report();
      // For "not connected", only that the connection is gone is checked, not the message text.
      if (c.secondError == "not connected") {
        EXPECT_FALSE(connected && client.Connected());
      } else if (!secondSent) {
        EXPECT_TRUE(client.ErrorMessage().starts_with(c.secondError)) << client.ErrorMessage();
      }
      break;
    }
    case ThenCaller::resets:
      EXPECT_TRUE(client.RsetBlocking()) << client.ErrorMessage();
      break;
    case ThenCaller::quits:
      client.QuitBlocking();  // its outcome: the connection closed either way
      break;
  }
  // Checked before any closing QUIT below.
  EXPECT_EQ(client.Connected(), c.connectedAtEnd);
  if (client.Connected()) {
    EXPECT_TRUE(client.QuitBlocking()) << client.ErrorMessage();
  }
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
  // Messages received whole, per the case.
  EXPECT_EQ(server.Messages().size(), c.messages);
  EXPECT_FALSE(client.Connected());
  // Nothing of a message went out after an envelope that was not taken over.
  if (c.messages == 1 && !server.ReceivedLines().empty()) {
    // With one message received, the client's last line must not be message data behind an
    // envelope it did not take over.
    const std::string& last = server.ReceivedLines().back();
    EXPECT_TRUE(last == "DATA" || last == "." || last == "QUIT" || last == "RSET") << last;
  }
}

// Every case twice, once per way of writing; the suffix keeps the two names apart.
INSTANTIATE_TEST_SUITE_P(Cases, NextEnvelopeLoopbackTest,
                         ::testing::Combine(::testing::ValuesIn(kNextEnvelope), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<NextEnvelopeCase, bool>>& info) {
                           std::string name;
                           for (const char ch : std::string(std::get<0>(info.param).name))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name + (std::get<1>(info.param) ? "_ByteByByte" : "_InOneWrite");
                         });

}  // namespace
