// The DATA request of TSmtpCli over a real loopback connection to the scripted server, and into
// an output stream: the header block, the body in its transfer encoding, dot-stuffing, the get-data
// hook, the send modes, refusals and the failures of a message that cannot be completed.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <sstream>
#include <stdexcept>

#include "mime/mime_utils.h"
#include "smtp/smtp_attachments.h"
#include "smtp/smtp_header.h"
#include "tests/smtp/header_forms.h"
#include "tests/support/event_loop.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

using Lines = std::vector<std::string>;

// One recorded OnRequestDone notification. The fixture appends one per call, so a test can count
// completions to know when a request ended and read the last entry for its request type and code.
struct Done {
  TSmtpRequest rqType;
  std::uint16_t code;
};

// The body of a message as received: the lines after the empty line that ends its header.
Lines BodyOf(const Lines& message) {
  // Only the first empty line counts as the end of the header, so empty lines later in the body
  // stay in the result. A message without any empty line yields no body at all.
  const auto end = std::find(message.begin(), message.end(), "");
  return end == message.end() ? Lines{} : Lines(end + 1, message.end());
}

// The lines before the first empty line, or the whole message when it has none. For {"..Subject:
// first", "", "text"} this gives {"..Subject: first"}.
Lines HeaderOf(const Lines& message) {
  return Lines(message.begin(), std::find(message.begin(), message.end(), ""));
}

// Every line gets CR LF, the last one included, so {"a", "b"} becomes "a\r\nb\r\n" and an empty
// list becomes "". This matches what the client writes to an output stream, which has no final
// ".".
std::string Joined(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The text as Python's reader gives back a quoted-printable body whose line breaks are real
// ones: each as LF, the last one dropped.
std::string AsDecodedQuotedPrintable(const Lines& lines) {
  // Traced for {"a", "b"}: "a\r\nb\r\n" loses each CR to give "a\nb\n", then pop_back drops the
  // last LF to give "a\nb". Callers pass at least one line, so there is a final LF to drop.
  std::string text = Joined(lines);
  // After erasing the CR, at points at the LF that follows it. That LF cannot start another
  // "\r\n", so searching again from at finds the next pair.
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  text.pop_back();
  return text;
}

// Each test gets one scripted server and one client aimed at it, with From, To and Subject already
// set. Tests that need a differently set up client per case build their own client and server
// inside the loop instead.
class DataTest : public testing::Test {
 protected:
  DataTest() {
    client.SetHost(server.Host());
    client.SetPort(server.Port());
    client.SetSignOn("client.example.test");
    client.SetHdrFrom("Jean Dupont <jean@example.test>");
    client.SetHdrTo("marie@example.test");
    client.SetHdrSubject("Rapport");
    // Every completion is recorded in done. Run tells that its own request ended by the count
    // growing past what it saw before starting.
    client.OnRequestDone = [this](TCustomSmtpClient&, TSmtpRequest rq, std::uint16_t code) {
      done.push_back({rq, code});
    };
  }

  // Starts a request and runs the event loop until its OnRequestDone; returns its code.
  std::uint16_t Run(void (TSmtpCli::*request)()) {
    // Completions of earlier requests are already in done, so the count is taken before the
    // request starts. Waiting for it to grow ties the wait to this request.
    const std::size_t before = done.size();
    (client.*request)();
    // If the pump gives up, 0xFFFF comes back; no SMTP reply code is that large, so it cannot be
    // mistaken for success (0) or a refusal.
    if (!PumpUntil([&] { return done.size() > before; })) return 0xFFFF;
    // The completion must name the request that the client reports as its current one.
    EXPECT_EQ(done.back().rqType, client.RequestType());
    return done.back().code;
  }

  // Connects and sends one message that the server accepts; returns it as received.
  Lines SendOne() {
    // The script has no HELO: after the greeting, the first command the server expects is DATA.
    // The body is read up to the final "." and accepted with 250, which Run reports as 0.
    server.Greet("220 ready").Expect("DATA").Reply("354 go ahead").ReceiveData().Reply("250 ok");
    EXPECT_EQ(Run(&TSmtpCli::Connect), 0);
    EXPECT_EQ(Run(&TSmtpCli::Data), 0);
    EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
    // An empty result makes the caller's comparison fail instead of reading past an empty list.
    return server.Messages().empty() ? Lines{} : server.Messages().front();
  }

  // Members are built in declaration order, so the server exists and has its port before the
  // constructor hands it to the client. They are destroyed in reverse, so the client goes first.
  ScriptedSmtpServer server;
  TSmtpCli client;
  std::vector<Done> done;
};

// --- The message as the program sends it -------------------------------------------------------

TEST_F(DataTest, ProgramMessageByteForByte) {
  // The envelope sender is taken from the From header. MAIL FROM carries only the address in angle
  // brackets, so the display name is dropped there.
  client.SetFromName(client.HdrFrom());
  client.SetRcptName({client.HdrTo()});
  // The blanks around the subject are gone in the received "Subject:" line.
  client.SetHdrSubject("  Rapport d'activit\xe9  ");
  client.SetMailMessage({"Bonjour,", "  \tindented line  ", "", ".", "Fin."});
  Lines commands;
  // Collects each line the client reports as a command, to tell commands apart from message lines.
  client.OnCommand = [&](TCustomSmtpClient&, const std::string& line) { commands.push_back(line); };
  server.Greet("220 ready")
      .Expect("HELO client.example.test").Reply("250 hello")
      .Expect("MAIL FROM:<jean@example.test>").Reply("250 sender ok")
      .Expect("RCPT TO:<marie@example.test>").Reply("250 recipient ok")
      .Expect("DATA").Reply("354 go ahead").ReceiveData().Reply("250 queued")
      .Expect("QUIT").Reply("221 bye").Close();

  // A successful request completes with code 0, not with the server's 250. Refusals complete with
  // the reply code, as the refusal tests show.
  EXPECT_EQ(Run(&TSmtpCli::Connect), 0);
  EXPECT_EQ(Run(&TSmtpCli::Helo), 0);
  EXPECT_EQ(Run(&TSmtpCli::MailFrom), 0);
  EXPECT_EQ(Run(&TSmtpCli::RcptTo), 0);
  EXPECT_EQ(Run(&TSmtpCli::Data), 0);
  EXPECT_EQ(Run(&TSmtpCli::Quit), 0);
  ASSERT_TRUE(server.WaitUntilFinished()) << server.Report();
  EXPECT_EQ(client.State(), smtpReady);
  // DATA and "." are commands; header and body lines are not.
  EXPECT_EQ(commands, (Lines{"HELO client.example.test", "MAIL FROM:<jean@example.test>",
                             "RCPT TO:<marie@example.test>", "DATA", ".", "QUIT"}));

  ASSERT_EQ(server.Messages().size(), 1u);
  const Lines& message = server.Messages()[0];
  // 15 lines: six fixed header lines, Date, Message-ID, X-Mailer, the empty line, and five body
  // lines.
  ASSERT_EQ(message.size(), 15u);
  // Sender repeats From. The charset announced is iso-8859-1, which covers the 8-bit byte in the
  // subject.
  EXPECT_EQ(Lines(message.begin(), message.begin() + 6),
            (Lines{"From: Jean Dupont <jean@example.test>", "To: marie@example.test",
                   "Subject: Rapport d'activit\xe9", "Sender: Jean Dupont <jean@example.test>",
                   "Mime-Version: 1.0", "Content-Type: text/plain; charset=\"iso-8859-1\""}));
  // The clock time varies between runs, so only the zone of the Date value is compared, against
  // the local one.
  ASSERT_TRUE(message[6].starts_with("Date: "));
  EXPECT_EQ(ZoneOfDate(message[6].substr(6)), TimeZoneSuffix()) << message[6];
  EXPECT_EQ(message[7], "Message-ID: <" + client.MessageId() + ">");
  EXPECT_TRUE(IsMessageIdForm(client.MessageId())) << client.MessageId();
  // The body shows the default trimming and dot-stuffing: the indented line loses its blanks, and
  // the lone "." goes out as "..".
  EXPECT_EQ(Lines(message.begin() + 8, message.end()),
            (Lines{"X-Mailer: Quillpost SMTP Component V2.50", "", "Bonjour,", "indented line",
                   "", "..", "Fin."}));
}

// --- Body lines ----------------------------------------------------------------------------------

TEST_F(DataTest, BodyLinesAreDotStuffedOnTheWireAndInTheStream) {
  // In copy mode the message goes to the server and the same lines go to the stream. The client
  // owns the stream, so a raw pointer is kept to read it.
  client.SetSendMode(smtpCopyToStream);
  auto stream = std::make_unique<std::ostringstream>();
  const std::ostringstream* copy = stream.get();
  client.SetOutputStream(std::move(stream));
  std::string streamed;
  int notices = 0;
  // The stream is read inside the notice, while the client still holds it; afterwards
  // OutputStream() is null.
  client.OnOutputStreamDone = [&](TCustomSmtpClient& c) {
    ++notices;
    EXPECT_EQ(c.OutputStream(), copy);
    streamed = copy->str();
  };
  // A header line added here keeps its single leading dot on the wire, as the check of the last
  // header line shows.
  client.OnProcessHeader = [](TCustomSmtpClient&, std::vector<std::string>& lines) {
    lines.push_back(".X-Dotted: header lines are not stuffed");
  };
  client.SetMailMessage({".", "..", ".x", "x.", " .indented"});
  // Hook lines are numbered from 1, counting after the text lines. The fourth call sets more =
  // false, which ends the body.
  const Lines extra = {".", "...", "a\n.\nb"};  // a bare LF ends a line of its own
  client.OnGetData = [&](TCustomSmtpClient&, int lineNum, char* msgLine, int, bool& more) {
    if (lineNum > static_cast<int>(extra.size())) {
      more = false;
      return;
    }
    std::strcpy(msgLine, extra[static_cast<std::size_t>(lineNum - 1)].c_str());
  };

  const Lines message = SendOne();
  EXPECT_EQ(HeaderOf(message).back(), ".X-Dotted: header lines are not stuffed");
  // Traced: ".", "..", ".x" gain a dot and "x." does not. " .indented" is trimmed to ".indented"
  // and then stuffed. The hook's "a\n.\nb" splits into "a", "..", "b".
  EXPECT_EQ(BodyOf(message),
            (Lines{"..", "...", "..x", "x.", "..indented", "..", "....", "a", "..", "b"}));
  EXPECT_EQ(notices, 1);
  // The copy holds header and body, stuffed, with CR LF after each line.
  EXPECT_EQ(streamed, Joined(message));  // as on the wire, without the final "."
  EXPECT_EQ(client.OutputStream(), nullptr);
}

// With own headers nothing is generated and OnProcessHeader never runs; the hook's lines are the
// whole message.
TEST_F(DataTest, OwnHeadersLeaveEveryLineToTheHook) {
  client.SetOwnHeaders(true);
  bool processed = false;
  client.OnProcessHeader = [&](TCustomSmtpClient&, std::vector<std::string>&) { processed = true; };
  int calls = 0;
  // This hook counts its own calls instead of using lineNum. The fourth call ends the body, and
  // the first three lines go out.
  client.OnGetData = [&](TCustomSmtpClient&, int, char* msgLine, int, bool& more) {
    const char* lines[] = {".Subject: first", "", "text"};
    if (calls == 3) more = false;
    else std::strcpy(msgLine, lines[calls]);
    ++calls;
  };
  // The hook's header-like first line is stuffed like any body line, because the client treats
  // every line as message text.
  EXPECT_EQ(SendOne(), (Lines{"..Subject: first", "", "text"}));
  EXPECT_FALSE(processed);
}

TEST_F(DataTest, PlainTextLinesAreTrimmedUnlessAskedAndWrapped) {
  // 40 copies of "word ", so the text ends in a blank.
  const std::string words = [] {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "word ";
    return text;  // 200 characters
  }();
  // Words joined by single blanks with no trailing blank. wordsLine(15) is 74 characters; a
  // sixteenth word would make 79.
  auto wordsLine = [](int count) {
    std::string line;
    for (int i = 0; i < count; ++i) line += i ? " word" : "word";
    return line;
  };
  const std::string unbroken(200, 'x');
  struct Case {
    bool wrap;
    bool trim;
    Lines body;
  };
  // Trimmed: the 200-character words line loses its trailing blank to become wordsLine(40), and "
  // two " becomes "two". Wrapped: the words are cut at blanks into 15, 15 and 10. The unbroken run
  // has no blank, so it stays whole.
  const Case cases[] = {
      {false, true,
       {"lead and trail", "Tabbed", "", "", wordsLine(40), unbroken, "one", "two", "three",
        "four"}},
      {true, true,
       {"lead and trail", "Tabbed", "", "", wordsLine(15), wordsLine(15), wordsLine(10), unbroken,
        "one", "two", "three", "four"}},
      // Untrimmed: every line as written, its indentation and trailing blanks kept.
      {false, false,
       {"  lead and trail \t", "\tTabbed", "   ", "", words, unbroken, "one", "  two ", "three",
        "four"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wrap ? "wrapped" : "not wrapped") + (c.trim ? ", trimmed" : ", untrimmed"));
    // A fresh server and client per case, so settings and counts never carry over. This client has
    // no From, To or Subject set.
    ScriptedSmtpServer caseServer;
    caseServer.Greet("220 ready").Expect("DATA").Reply("354 go").ReceiveData().Reply("250 ok");
    TSmtpCli caseClient;
    caseClient.SetHost(caseServer.Host());
    caseClient.SetPort(caseServer.Port());
    caseClient.SetWrapMessageText(c.wrap);
    caseClient.SetTrimMessageLines(c.trim);
    // A line break inside a line cuts it too; a bare LF reaches the wire as CR LF.
    caseClient.SetMailMessage({"  lead and trail \t", "\tTabbed", "   ", "", words, unbroken,
                               "one\r\n  two ", "three\nfour"});
    int finished = 0;
    // Connect brings finished to 1 and Data brings it to 2. Every completion must succeed.
    caseClient.OnRequestDone = [&](TCustomSmtpClient&, TSmtpRequest, std::uint16_t code) {
      EXPECT_EQ(code, 0);
      ++finished;
    };
    caseClient.Connect();
    ASSERT_TRUE(PumpUntil([&] { return finished == 1; }));
    caseClient.Data();
    ASSERT_TRUE(PumpUntil([&] { return finished == 2; }));
    ASSERT_TRUE(caseServer.WaitUntilFinished()) << caseServer.Report();
    EXPECT_EQ(BodyOf(caseServer.Messages().at(0)), c.body);
  }
}

TEST_F(DataTest, GetDataLinesFollowTheTextWithTheirOwnNumbers) {
  client.SetMailMessage({"text 1", "text 2"});
  std::vector<int> numbers;
  // Each call gets an empty buffer and maxLen 1023. The snprintf bound of maxLen + 1 bytes lets a
  // full line and its terminator fit.
  client.OnGetData = [&](TCustomSmtpClient&, int lineNum, char* msgLine, int maxLen, bool& more) {
    EXPECT_EQ(maxLen, 1023);
    EXPECT_STREQ(msgLine, "");
    numbers.push_back(lineNum);
    // The call that ends the body sends no line. So four calls give three data lines, numbered
    // from 1 no matter how many text lines came first.
    if (lineNum == 4) more = false;
    else std::snprintf(msgLine, static_cast<std::size_t>(maxLen) + 1, "data %d", lineNum);
  };
  EXPECT_EQ(BodyOf(SendOne()), (Lines{"text 1", "text 2", "data 1", "data 2", "data 3"}));
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4}));
}

// --- Transfer encodings --------------------------------------------------------------------------

std::string PythonPath() {
  // Falls back to a PATH search. An empty result means python3 was not found, and the encoding
  // tests skip.
  if (QFile::exists("/usr/bin/python3")) return "/usr/bin/python3";
  return QStandardPaths::findExecutable("python3").toStdString();
}

// What Python's email package decodes from the body of message (un-stuffed), as bytes.
std::string DecodedByPython(const Lines& message) {
  std::string raw;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const std::string& line = message[i];
    // Undoes the stuffing by dropping one leading dot. The lines are joined by CR LF, with none
    // after the last.
    raw += line.starts_with('.') ? line.substr(1) : line;
    if (i + 1 < message.size()) raw += "\r\n";
  }
  QTemporaryFile file;
  if (!file.open()) throw std::runtime_error("no temporary file");
  file.write(raw.data(), static_cast<qint64>(raw.size()));
  // Flushed so the child process reads the whole message from the file.
  file.flush();

  QProcess python;
  // email.message_from_binary_file parses header and body. get_payload(decode=True) undoes the
  // Content-Transfer-Encoding that the header announces, and the raw bytes go to stdout.
  python.start(QString::fromStdString(PythonPath()),
               {"-c",
                "import sys, email\n"
                "msg = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
                "sys.stdout.buffer.write(msg.get_payload(decode=True))\n",
                file.fileName()});
  // A run that does not finish within 30 seconds, or that exits non-zero, throws with Python's
  // error output. That fails the test that called it.
  if (!python.waitForFinished(30000) || python.exitCode() != 0)
    throw std::runtime_error("python failed: " + python.readAllStandardError().toStdString());
  return python.readAllStandardOutput().toStdString();
}

// Puts a dot before each line that starts with one: "." becomes ".." and ".x" becomes "..x".
Lines DotStuffed(Lines lines) {
  for (std::string& line : lines) {
    if (line.starts_with('.')) line.insert(0, ".");
  }
  return lines;
}

// The body lines that base64 gives for the whole text at once, dot-stuffed.
Lines EncodedWhole(const std::string& text) {
  Lines lines;
  // The position is 1-based. The loop relies on each call moving it past the text it encoded into
  // one line of at most 76 characters.
  int position = 1;
  while (position <= static_cast<int>(text.size())) {
    std::string line;
    EncodeLineBase64(text, 76, position, line);
    lines.push_back(line);
  }
  return DotStuffed(lines);
}

TEST_F(DataTest, EncodedBodiesDecodeBackToTheText) {
  if (PythonPath().empty()) GTEST_SKIP() << "python3 not found";
  std::string longLine;
  // 30 copies of a 13-byte phrase with two 8-bit bytes, so 390 bytes: longer than one encoded
  // line.
  for (int i = 0; i < 30; ++i) longLine += "caf\xe9 = cr\xe8me ";
  // Each line tests one rule: "=" needs escaping in quoted-printable, 8-bit bytes, the long line
  // is cut, the leading dot is stuffed, the empty line is kept, and trailing blanks are escaped.
  const Lines text = {"a = b", "caf\xe9", longLine, ".leading dot", "", "  spaced  \t", "end"};
  struct Case {
    const char* name;
    TSmtpDefaultEncoding encoding;
    bool allow8bit;
    const char* announced;
    std::size_t maxLineLength;
  };
  // With 8-bit bytes disallowed, a 7bit request for 8-bit text goes out as quoted-printable.
  // Quoted-printable lines are at most 75 characters including a soft break; base64 lines are at
  // most 76.
  const Case cases[] = {
      {"quoted-printable asked", smtpEncQuotedPrintable, true, "quoted-printable", 75},
      {"quoted-printable for 8-bit text", smtpEnc7bit, false, "quoted-printable", 75},
      {"base64", smtpEncBase64, true, "base64", 76},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer caseServer;
    caseServer.Greet("220 ready").Expect("DATA").Reply("354 go").ReceiveData().Reply("250 ok");
    TSmtpCli caseClient;
    caseClient.SetHost(caseServer.Host());
    caseClient.SetPort(caseServer.Port());
    caseClient.SetDefaultEncoding(c.encoding);
    caseClient.SetAllow8bitChars(c.allow8bit);
    caseClient.SetMailMessage(text);
    int finished = 0;
    caseClient.OnRequestDone = [&](TCustomSmtpClient&, TSmtpRequest, std::uint16_t) { ++finished; };
    caseClient.Connect();
    ASSERT_TRUE(PumpUntil([&] { return finished == 1; }));
    caseClient.Data();
    ASSERT_TRUE(PumpUntil([&] { return finished == 2; }));
    ASSERT_TRUE(caseServer.WaitUntilFinished()) << caseServer.Report();

    const Lines& message = caseServer.Messages().at(0);
    const Lines header = HeaderOf(message);
    const auto contentType = std::find(header.begin(), header.end(),
                                       "Content-Type: text/plain; charset=\"iso-8859-1\"");
    ASSERT_NE(contentType, header.end());
    ASSERT_NE(contentType + 1, header.end());
    // The Content-Transfer-Encoding line must come right after Content-Type.
    EXPECT_EQ(*(contentType + 1), std::string("Content-Transfer-Encoding: ") + c.announced);
    for (const std::string& line : BodyOf(message)) EXPECT_LE(line.size(), c.maxLineLength);
    if (std::string_view(c.announced) == "base64") {
      // Base64 encodes the whole text joined by CR LF as one stream, not line by line.
      EXPECT_EQ(BodyOf(message), EncodedWhole(Joined(text)));
    }
    if (std::string_view(c.announced) == "base64") {
      EXPECT_EQ(DecodedByPython(message), Joined(text));
    } else {
      // Base64 decodes to the exact joined text. Quoted-printable lines end in real line breaks,
      // so Python's reader gives them back with LF and without the last one.
      EXPECT_EQ(DecodedByPython(message), AsDecodedQuotedPrintable(text));
    }
  }
}

// Quoted-printable keeps the lines of the text: each ends in a real line break (never "=0D=0A",
// which decodes to one line break too many), a longer one is cut by soft breaks, and a space or
// TAB before a real line break is escaped.
TEST_F(DataTest, QuotedPrintableBodyKeepsTheLinesOfTheText) {
  client.SetDefaultEncoding(smtpEncQuotedPrintable);
  client.SetMailMessage({"a = b", "caf\xe9", std::string(80, 'x'), ".dot", "", "end \t", "last "});
  const Lines message = SendOne();
  // Traced: "=" becomes "=3D". 80 x's become 74 plus a soft break "=" (75 characters) and then 6.
  // The tab before the line end becomes "=09" while the blank before it stays. The trailing blank
  // of "last " becomes "=20".
  EXPECT_EQ(BodyOf(message), (Lines{"a =3D b", "caf=E9", std::string(74, 'x') + "=", std::string(6, 'x'), "..dot", "",
                                    "end =09", "last=20"}));
}

// Lines handed over by OnGetData after the text go out in the body's declared encoding too,
// cut and escaped as the text's lines are: a body streamed through the hook arrives as written.
TEST_F(DataTest, QuotedPrintableEncodesTheGetDataLinesToo) {
  client.SetDefaultEncoding(smtpEncQuotedPrintable);
  client.SetMailMessage({"caf\xe9"});
  const Lines fromHook = {"a = b", std::string(80, 'x'), ".dot", "", "end \t"};
  // The line is handed over through SetDataLine instead of the buffer. more stays true for lineNum
  // 1 to 5, and the sixth call ends the body.
  client.OnGetData = [&](TCustomSmtpClient& sender, int lineNum, char*, int, bool& more) {
    more = lineNum <= static_cast<int>(fromHook.size());
    if (more) sender.SetDataLine(fromHook[static_cast<std::size_t>(lineNum - 1)]);
  };
  const Lines message = SendOne();
  EXPECT_EQ(BodyOf(message), (Lines{"caf=E9", "a =3D b", std::string(74, 'x') + "=", std::string(6, 'x'), "..dot", "",
                                    "end =09"}));
}

// Lines handed over several at a time, with line ends of every kind between them, arrive as the
// same lines handed over one by one: each line end as CR LF, each line dot-stuffed, the empty
// line of an empty piece kept; under quoted-printable each line encoded as a line. Also when the
// message is shown and copied to a stream, which see the lines as sent.
TEST_F(DataTest, LinesHandedOverTogetherGoOutAsTheSameLinesOneByOne) {
  // Traced: the first piece splits at CR LF, LF and the bare CR into "a = b", ".dot", "end " and
  // ".". The empty piece gives one empty line. "\n." gives "" and ".".
  const Lines pieces = {"a = b\r\n.dot\nend \r.", "", "x\r\n\r\n" + std::string(80, 'x'), "\n."};
  // Hook lines keep their trailing blank ("end "), unlike trimmed text lines. Each line starting
  // with a dot is stuffed.
  const Lines asIs = {"a = b", "..dot", "end ", "..", "", "x", "", std::string(80, 'x'), "", ".."};
  // Under quoted-printable, the trailing blank of "end " becomes "=20" and the 80 x's are cut as
  // text lines are.
  const Lines quotedPrintable = {"a =3D b", "..dot", "end=20", "..", "", "x", "", std::string(74, 'x') + "=",
                                 std::string(6, 'x'), "", ".."};
  struct Case {
    TSmtpDefaultEncoding encoding;
    bool shownAndCopied;
    // The bodies are locals declared before cases, so these references stay valid for the whole
    // loop.
    const Lines& body;
  } const cases[] = {
      {smtpEnc7bit, false, asIs},
      {smtpEnc8bit, true, asIs},
      {smtpEncQuotedPrintable, false, quotedPrintable},
      {smtpEncQuotedPrintable, true, quotedPrintable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.encoding << (c.shownAndCopied ? " shown" : ""));
    ScriptedSmtpServer caseServer;
    caseServer.Greet("220 ready").Expect("DATA").Reply("354 go ahead").ReceiveData().Reply("250 ok");
    TSmtpCli caseClient;
    caseClient.SetHost(caseServer.Host());
    caseClient.SetPort(caseServer.Port());
    // Only From is set, since this client does not come from the fixture.
    caseClient.SetHdrFrom("a@example.test");
    caseClient.SetDefaultEncoding(c.encoding);
    caseClient.OnGetData = [&](TCustomSmtpClient& sender, int lineNum, char*, int, bool& more) {
      more = lineNum <= static_cast<int>(pieces.size());
      if (more) sender.SetDataLines(pieces[static_cast<std::size_t>(lineNum - 1)]);
    };
    std::string copied;
    Lines displayed;
    if (c.shownAndCopied) {
      // Copy mode plus OnDisplay: both must see the same lines as the wire.
      caseClient.SetSendMode(smtpCopyToStream);
      auto stream = std::make_unique<std::ostringstream>();
      const std::ostringstream* out = stream.get();
      caseClient.SetOutputStream(std::move(stream));
      caseClient.OnOutputStreamDone = [&copied, out](TCustomSmtpClient&) { copied = out->str(); };
      caseClient.OnDisplay = [&](TCustomSmtpClient&, const std::string& line) { displayed.push_back(line); };
    }
    std::vector<std::uint16_t> codes;
    caseClient.OnRequestDone = [&](TCustomSmtpClient&, TSmtpRequest, std::uint16_t code) { codes.push_back(code); };
    caseClient.Connect();
    ASSERT_TRUE(PumpUntil([&] { return codes.size() == 1; }));
    caseClient.Data();
    ASSERT_TRUE(PumpUntil([&] { return codes.size() == 2; }));
    EXPECT_EQ(codes, (std::vector<std::uint16_t>{0, 0})) << caseClient.ErrorMessage();
    ASSERT_TRUE(caseServer.WaitUntilFinished()) << caseServer.Report();
    ASSERT_EQ(caseServer.Messages().size(), 1u);
    const Lines& message = caseServer.Messages().front();
    EXPECT_EQ(BodyOf(message), c.body);
    if (c.shownAndCopied) {
      EXPECT_EQ(copied, Joined(message));
      std::string shown;
      for (const std::string& line : displayed)
        if (line.starts_with("> ") && line != "> DATA" && line != "> .") shown += line.substr(2) + "\r\n";
      EXPECT_EQ(shown, Joined(message));
    }
  }
}

// Lines of the message text longer than 998 bytes cannot go out as they are: the body goes out
// quoted-printable instead, announced so, and arrives as it was. Lines that fit, or that wrapping
// cuts short enough, leave the body as it was asked.
TEST_F(DataTest, TextLineTooLongForTheWireSendsTheBodyQuotedPrintable) {
  if (PythonPath().empty()) GTEST_SKIP() << "python3 not found";
  // 300 words of five bytes each: exactly 1500 bytes with blanks to wrap at.
  std::string wordParagraph;
  while (wordParagraph.size() < 1500) wordParagraph += "word ";
  struct Case {
    const char* name;
    TSmtpDefaultEncoding encoding;
    bool wrap;
    Lines text;
    const char* announced;  // nullptr: no Content-Transfer-Encoding line
  };
  // 998 bytes is the longest line that stays as asked, and 999 switches even an 8bit body. A
  // wrapped run with no blank in it cannot be cut, so it still switches.
  const Case cases[] = {
      {"1500 bytes, 7bit", smtpEnc7bit, false, {"first", std::string(1500, 'a'), "last"},
       "quoted-printable"},
      {"999 bytes, 8bit", smtpEnc8bit, false, {std::string(999, 'b')}, "quoted-printable"},
      {"too long after a line break", smtpEnc7bit, false, {"x\r\n" + std::string(1200, 'c')},
       "quoted-printable"},
      {"unbroken run, wrapped", smtpEnc8bit, true, {"a " + std::string(1500, 'd')},
       "quoted-printable"},
      {"998 bytes", smtpEnc7bit, false, {std::string(998, 'e')}, nullptr},
      {"long paragraph, wrapped", smtpEnc7bit, true, {wordParagraph}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer caseServer;
    caseServer.Greet("220 ready").Expect("DATA").Reply("354 go").ReceiveData().Reply("250 ok");
    TSmtpCli caseClient;
    caseClient.SetHost(caseServer.Host());
    caseClient.SetPort(caseServer.Port());
    caseClient.SetDefaultEncoding(c.encoding);
    caseClient.SetWrapMessageText(c.wrap);
    caseClient.SetMailMessage(c.text);
    int finished = 0;
    caseClient.OnRequestDone = [&](TCustomSmtpClient&, TSmtpRequest, std::uint16_t code) {
      EXPECT_EQ(code, 0);
      ++finished;
    };
    caseClient.Connect();
    ASSERT_TRUE(PumpUntil([&] { return finished == 1; }));
    caseClient.Data();
    ASSERT_TRUE(PumpUntil([&] { return finished == 2; }));
    ASSERT_TRUE(caseServer.WaitUntilFinished()) << caseServer.Report();

    const Lines& message = caseServer.Messages().at(0);
    // Checked for every line, header included.
    for (const std::string& line : message) EXPECT_LE(line.size(), 998u);
    const Lines header = HeaderOf(message);
    const auto encodingLine = std::find_if(header.begin(), header.end(), [](const std::string& l) {
      return l.starts_with("Content-Transfer-Encoding:");
    });
    // Both unswitched cases ask for 7bit, which is announced without any Content-Transfer-Encoding
    // line. BodyEncoding() must still report what was asked.
    if (c.announced == nullptr) {
      EXPECT_EQ(encodingLine, header.end());
      EXPECT_EQ(caseClient.BodyEncoding(), c.encoding);
      continue;
    }
    ASSERT_NE(encodingLine, header.end());
    EXPECT_EQ(*encodingLine, std::string("Content-Transfer-Encoding: ") + c.announced);
    // After sending, BodyEncoding() reports the encoding that was really used.
    EXPECT_EQ(caseClient.BodyEncoding(), smtpEncQuotedPrintable);
    EXPECT_EQ(DecodedByPython(message), AsDecodedQuotedPrintable(c.text));
  }
}

TEST_F(DataTest, EightBitBodyIsAnnouncedAndSentAsItIs) {
  // An 8bit body announces itself and sends its 8-bit byte unescaped.
  client.SetDefaultEncoding(smtpEnc8bit);
  client.SetMailMessage({"caf\xe9"});
  const Lines message = SendOne();
  const Lines header = HeaderOf(message);
  EXPECT_NE(std::find(header.begin(), header.end(), "Content-Transfer-Encoding: 8bit"),
            header.end());
  EXPECT_EQ(BodyOf(message), (Lines{"caf\xe9"}));
}

// --- Send modes --------------------------------------------------------------------------------

TEST_F(DataTest, StreamOnlyModeWritesTheStreamAndLeavesTheServerAlone) {
  // Both without a connection and with an idle one: stream-only mode must leave the server
  // untouched either way.
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "not connected");
    ScriptedSmtpServer caseServer;
    caseServer.Greet("220 ready").Expect("QUIT").Reply("221 bye").Close();
    TSmtpCli caseClient;
    caseClient.SetHost(caseServer.Host());
    caseClient.SetPort(caseServer.Port());
    caseClient.SetHdrFrom("a@example.test");
    caseClient.SetMailMessage({"line one", ".two"});
    std::vector<TSmtpRequest> finished;
    caseClient.OnRequestDone = [&](TCustomSmtpClient&, TSmtpRequest rq, std::uint16_t code) {
      EXPECT_EQ(code, 0);
      finished.push_back(rq);
    };
    if (connected) {
      caseClient.Connect();
      ASSERT_TRUE(PumpUntil([&] { return finished.size() == 1; }));
    }
    caseClient.SetSendMode(smtpToStream);
    auto stream = std::make_unique<std::ostringstream>();
    const std::ostringstream* out = stream.get();
    caseClient.SetOutputStream(std::move(stream));
    std::string written;
    caseClient.OnOutputStreamDone = [&](TCustomSmtpClient&) { written = out->str(); };
    Lines displayed;
    caseClient.OnDisplay = [&](TCustomSmtpClient&, const std::string& line) {
      displayed.push_back(line);
    };
    caseClient.Data();
    // Data() shows only the first line before returning; each further line waits for a pass of the
    // event loop.
    EXPECT_EQ(displayed.size(), 1u) << "one line per pass of the event loop";
    ASSERT_TRUE(PumpUntil([&] { return !written.empty(); }));
    // Gives any stray OnRequestDone time to arrive before checking that there was none.
    PumpFor(50);
    EXPECT_EQ(finished.size(), connected ? 1u : 0u) << "no OnRequestDone for the stream";

    // The header block, the empty line and the two body lines, with ".two" stuffed.
    ASSERT_EQ(displayed.size(), 11u);
    EXPECT_EQ(displayed[0], "> From: a@example.test");
    EXPECT_EQ(displayed[10], "> ..two");
    std::string expected;
    // The stream holds exactly the shown lines, each without "> " and with CR LF.
    for (const std::string& line : displayed) expected += line.substr(2) + "\r\n";
    EXPECT_EQ(written, expected);

    if (connected) {
      // The next thing the server hears is QUIT: nothing of the message went to it.
      caseClient.SetSendMode(smtpToSocket);
      caseClient.Quit();
      ASSERT_TRUE(PumpUntil([&] { return finished.size() == 2; }));
      EXPECT_TRUE(caseServer.WaitUntilFinished()) << caseServer.Report();
    }
  }
}

TEST_F(DataTest, StreamOnlyModeWithoutStreamStillRunsTheHooks) {
  client.SetSendMode(smtpToStream);
  client.SetMailMessage({"body"});
  int headerLines = 0;
  Lines displayed;
  client.OnHeaderLine = [&](TCustomSmtpClient&, char*, int) { ++headerLines; };
  client.OnDisplay = [&](TCustomSmtpClient&, const std::string& line) {
    displayed.push_back(line);
  };
  client.Data();
  ASSERT_TRUE(PumpUntil([&] { return !displayed.empty() && displayed.back() == "> body"; }));
  PumpFor(50);
  // OnHeaderLine runs once per header line, the empty line included, even with no stream and no
  // connection.
  EXPECT_EQ(headerLines, 10);  // nine lines and the empty line
  EXPECT_EQ(displayed.size(), 11u);
  // Stream-only work never completes a request, so no OnRequestDone arrives.
  EXPECT_TRUE(done.empty());
  EXPECT_FALSE(client.Connected());
}

// --- Refusals ------------------------------------------------------------------------------------

TEST_F(DataTest, RefusedDataSendsNothingOfTheMessage) {
  client.SetMailMessage({"never sent"});
  // The second "DATA" in the script right after the 554 proves that no message line came between.
  server.Greet("220 ready").Expect("DATA").Reply("554 no valid recipients")
      .Expect("DATA").Reply("354 go").ReceiveData().Reply("552 too big")
      .Expect("QUIT").Reply("221 bye").Close();
  ASSERT_EQ(Run(&TSmtpCli::Connect), 0);
  // A refusal completes with the reply code, which RequestResult() repeats and ErrorMessage()
  // holds as text.
  EXPECT_EQ(Run(&TSmtpCli::Data), 554);
  EXPECT_EQ(client.ErrorMessage(), "554 no valid recipients");
  EXPECT_EQ(client.RequestResult(), 554);

  // This time 354 let the body go out, and the refusal only came after the final ".".
  EXPECT_EQ(Run(&TSmtpCli::Data), 552);  // the message went out and was refused
  EXPECT_EQ(client.RequestResult(), 552);
  EXPECT_EQ(client.LastResponse(), "552 too big");
  EXPECT_EQ(Run(&TSmtpCli::Quit), 0);
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
}

// --- Lines of any length -------------------------------------------------------------------------

TEST_F(DataTest, LongLinesGoOutWhole) {
  // A leading dot on a 3000-character line: it must be stuffed and sent whole.
  const std::string longText = "." + std::string(2999, 't');
  std::string longSubject;  // 1500 characters of words: folded, never cut
  while (longSubject.size() < 1500) longSubject += "subject ";
  // 188 words make 1504 characters; cut to 1499, the subject ends in "sub", with no trailing
  // blank.
  longSubject.resize(1499);
  const std::string longData(5000, 'd');
  std::string fullLine;  // MaxLen characters
  client.SetDefaultEncoding(smtpEnc8bit);
  client.SetHdrSubject(longSubject);
  // Adds a note of 2000 characters to the Content-Type line.
  client.OnProcessHeader = [](TCustomSmtpClient&, std::vector<std::string>& lines) {
    for (std::string& line : lines)
      if (line.starts_with("Content-Type:")) line += "; note=\"" + std::string(2000, 'n') + "\"";
  };
  int roomless = 0;
  client.OnHeaderLine = [&](TCustomSmtpClient&, char* msg, int size) {
    // A call counts as roomless if its buffer is under 1024 bytes or the line fills it without
    // room for the terminator. None may be roomless, even for the long Content-Type.
    if (size < 1024 || static_cast<int>(std::strlen(msg)) >= size) ++roomless;
  };
  int call = 0;
  client.OnGetData = [&](TCustomSmtpClient& sender, int, char* msgLine, int maxLen, bool& more) {
    switch (call++) {
      case 0: sender.SetDataLine(longText); break;
      case 1: sender.SetDataLine(longData); break;
      case 2:
        EXPECT_GE(maxLen, 1023);
        // A line of exactly maxLen characters, starting with a dot. The copy writes maxLen + 1
        // bytes with the terminator.
        fullLine = "." + std::string(static_cast<std::size_t>(maxLen) - 1, 'f');
        std::memcpy(msgLine, fullLine.c_str(), fullLine.size() + 1);
        break;
      default: more = false;
    }
  };
  const Lines message = SendOne();
  EXPECT_EQ(roomless, 0);
  const Lines header = HeaderOf(message);
  const auto subject = std::find_if(header.begin(), header.end(),
                                    [](const std::string& l) { return l.starts_with("Subject: "); });
  ASSERT_NE(subject, header.end());
  std::string unfolded = *subject;
  // Continuation lines start with a blank that belongs to the value. Joining them back unchanged
  // must rebuild the subject, so folding only moves text to new lines and never cuts a word.
  for (auto next = subject + 1; next != header.end() && next->starts_with(" "); ++next) unfolded += *next;
  EXPECT_EQ(unfolded, "Subject: " + longSubject);
  const auto contentType = std::find_if(header.begin(), header.end(), [](const std::string& l) {
    return l.starts_with("Content-Type: text/plain;");
  });
  ASSERT_NE(contentType, header.end());
  // Traced: the 46-character Content-Type line, plus "; note=\"" (8), 2000 n's and a closing quote
  // (1), makes 2055. It goes out unfolded.
  EXPECT_EQ(contentType->size(), 2055u);
  EXPECT_EQ(*(contentType + 1), "Content-Transfer-Encoding: 8bit");
  // Under 8bit these hook lines go out whole: only stuffed, never cut.
  EXPECT_EQ(BodyOf(message), (Lines{"." + longText, longData, "." + fullLine}));
}

// --- A message that cannot be completed ---------------------------------------------------------

TEST_F(DataTest, FailingGetDataHookAbortsBeforeTheFinalDot) {
  client.SetSendMode(smtpCopyToStream);
  client.SetOutputStream(std::make_unique<std::ostringstream>());
  bool streamDone = false;
  client.OnOutputStreamDone = [&](TCustomSmtpClient&) { streamDone = true; };
  int calls = 0;
  // The third call throws. The message text is empty here, so the hook's lines are the whole body.
  client.OnGetData = [&](TCustomSmtpClient&, int lineNum, char* msgLine, int, bool&) {
    ++calls;
    if (lineNum == 3) throw std::runtime_error("Source file unreadable");
    std::snprintf(msgLine, 16, "data %d", lineNum);
  };
  bool closed = false;
  client.OnSessionClosed = [&](TCustomSmtpClient&, std::uint16_t) { closed = true; };
  // The server never answers after 354, so the 500 can only come from the client's own abort.
  server.Greet("220 ready").Expect("DATA").Reply("354 go ahead").StallForever();

  ASSERT_EQ(Run(&TSmtpCli::Connect), 0);
  EXPECT_EQ(Run(&TSmtpCli::Data), 500);
  EXPECT_EQ(done.back().rqType, smtpData);
  EXPECT_EQ(client.RequestResult(), 500);
  // The request ends with code 500 and the exception's text. The connection is dropped and
  // OnSessionClosed runs.
  EXPECT_EQ(client.ErrorMessage(), "500 Source file unreadable");
  EXPECT_EQ(client.State(), smtpReady);
  EXPECT_FALSE(client.Connected());
  EXPECT_TRUE(closed);
  // The throwing call wrote no line, so "data 3" never reaches the server.
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(streamDone) << "an incomplete copy is not reported as written";
  EXPECT_EQ(client.OutputStream(), nullptr);

  // Aborted: what was still queued may never reach the server, and the final "." never does.
  ASSERT_TRUE(PumpUntil([&] { return server.ClientClosed(); }));
  const Lines& received = server.ReceivedLines();
  EXPECT_EQ(std::count(received.begin(), received.end(), "."), 0);
  EXPECT_EQ(std::count(received.begin(), received.end(), "data 3"), 0);
}

TEST_F(DataTest, FailingStreamOnlyMessageIsNotReportedAsWritten) {
  client.SetSendMode(smtpToStream);
  client.SetOutputStream(std::make_unique<std::ostringstream>());
  bool streamDone = false;
  client.OnOutputStreamDone = [&](TCustomSmtpClient&) { streamDone = true; };
  client.OnGetData = [&](TCustomSmtpClient&, int, char*, int, bool&) {
    throw std::runtime_error("no more data");
  };
  client.Data();
  // In stream-only mode the failure shows only in RequestResult() and LastResponse(). Polling them
  // is the only way to wait.
  ASSERT_TRUE(PumpUntil([&] { return client.RequestResult() == 500; }));
  PumpFor(30);
  EXPECT_EQ(client.LastResponse(), "500 no more data");
  EXPECT_FALSE(streamDone);
  EXPECT_EQ(client.OutputStream(), nullptr);
  // Stream-only work sends no OnRequestDone, even when it fails.
  EXPECT_TRUE(done.empty());
}

// --- Header values that try to leave their line --------------------------------------------------

TEST_F(DataTest, LineBreaksInHeaderValuesCannotEndTheHeaderOrTheMessage) {
  // Each value carries line breaks that, if sent raw, would end the header or the message.
  client.SetHdrSubject("Hello\r\n.\r\nMAIL FROM:<spam@example.test>");
  client.SetHdrTo("marie@example.test\nBcc: victim@example.test");
  client.SetHdrCc("\"Evil\r\n\r\nName\" <cc@example.test>");
  client.SetMailMessage({"real body"});
  client.OnHeaderLine = [](TCustomSmtpClient&, char* msg, int) {
    // Turns the X-Mailer line into a lone "." to check that even a header line cannot end the
    // message.
    if (std::strncmp(msg, "X-Mailer:", 9) == 0) std::strcpy(msg, ".");
  };
  const Lines message = SendOne();
  EXPECT_EQ(server.Messages().size(), 1u);
  const Lines header = HeaderOf(message);
  EXPECT_EQ(BodyOf(message), (Lines{"real body"}));
  for (const std::string& line : header) {
    EXPECT_NE(line, ".");
    EXPECT_FALSE(line.starts_with("Bcc") || line.starts_with("MAIL") || line.starts_with("Name"))
        << line;
  }
  const auto subject = std::find(header.begin(), header.end(), "Subject: Hello");
  ASSERT_NE(subject, header.end());
  // A CR LF inside a value becomes a folded continuation line that starts with a blank, so "." and
  // "MAIL FROM:..." stay inside the Subject.
  EXPECT_EQ(*(subject + 1), " .");
  EXPECT_EQ(*(subject + 2), " MAIL FROM:<spam@example.test>");
  // The lone "." from OnHeaderLine arrives stuffed as "..".
  EXPECT_NE(std::find(header.begin(), header.end(), ".."), header.end());
}

// --- Starting and ending -------------------------------------------------------------------------

TEST_F(DataTest, MessageWithoutAnyLineEndsRightAfterData) {
  client.SetOwnHeaders(true);
  // With own headers and no text or hook, the final "." follows DATA at once.
  server.Greet("220 ready").Expect("DATA").Reply("354 go").Expect(".").Reply("250 ok");
  ASSERT_EQ(Run(&TSmtpCli::Connect), 0);
  EXPECT_EQ(Run(&TSmtpCli::Data), 0);
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
}

TEST_F(DataTest, DataWhileOneRunsLeavesThatMessageIntact) {
  client.SetMailMessage({"the message"});
  server.Greet("220 ready").Expect("DATA").Reply("354 go").ReceiveData().Reply("250 ok");
  ASSERT_EQ(Run(&TSmtpCli::Connect), 0);
  // The header is built when Data() starts. A second Data() while it runs throws, and it leaves
  // the Message-ID and the message already under way as they were.
  client.Data();
  const std::string id = client.MessageId();
  client.SetHdrSubject("Another message");
  EXPECT_THROW(client.Data(), SmtpException);
  EXPECT_EQ(client.MessageId(), id);
  // Two completions: Connect and the first Data.
  ASSERT_TRUE(PumpUntil([&] { return done.size() == 2; }));
  EXPECT_EQ(done.back().code, 0);
  ASSERT_TRUE(server.WaitUntilFinished()) << server.Report();
  const Lines& message = server.Messages().at(0);
  EXPECT_EQ(BodyOf(message), (Lines{"the message"}));
  const Lines header = HeaderOf(message);
  EXPECT_NE(std::find(header.begin(), header.end(), "Subject: Rapport"), header.end());
  EXPECT_NE(std::find(header.begin(), header.end(), "Message-ID: <" + id + ">"), header.end());
}

// The Message-ID names the host as the session does: the name announced in HELO/EHLO when one
// is set (with its spaces as "_"), else the local host name.
TEST_F(DataTest, MessageIdNamesTheHostTheSessionAnnounces) {
  const struct {
    std::string signOn;
    std::string domain;
  } cases[] = {
      {"client.example.test", "client.example.test"},
      {"my client", "my_client"},
      {"", LocalHostName()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signOn);
    // The one fixture client is reused across cases. Each case points it at its own relay, and
    // Abort() drops the connection so the next Connect starts fresh.
    client.SetSignOn(c.signOn);
    client.SetMailMessage({"the message"});
    ScriptedSmtpServer relay;
    relay.Greet("220 ready").Expect("DATA").Reply("354 go").ReceiveData().Reply("250 ok");
    client.SetHost(relay.Host());
    client.SetPort(relay.Port());
    ASSERT_EQ(Run(&TSmtpCli::Connect), 0);
    ASSERT_EQ(Run(&TSmtpCli::Data), 0);
    ASSERT_TRUE(relay.WaitUntilFinished()) << relay.Report();
    // A sign-on of "my client" gives "@my_client". An empty sign-on gives the local host name.
    EXPECT_TRUE(client.MessageId().ends_with("@" + c.domain)) << client.MessageId();
    const Lines header = HeaderOf(relay.Messages().at(0));
    EXPECT_NE(std::find(header.begin(), header.end(), "Message-ID: <" + client.MessageId() + ">"), header.end());
    client.Abort();
  }
}

TEST_F(DataTest, DataRefusedWhenNotConnected) {
  // Without a connection, Data() in the default send mode throws at once and leaves no completion
  // behind.
  EXPECT_THROW(client.Data(), SmtpException);
  PumpFor(20);
  EXPECT_TRUE(done.empty());
}

}  // namespace
