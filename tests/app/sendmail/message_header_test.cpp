// The header block of the sendmail face: the recipients that To, Cc and Bcc name however they
// are written, Bcc kept out of what is sent, only a missing From, Date or Message-ID added, the
// header read from input of any line ends, and input that ends at a "." line unless -i.
#include "app/sendmail/message_header.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/files/body_stream.h"
#include "app/sendmail/address_list.h"
#include "app/sendmail/outgoing_message.h"

namespace {

using Lines = std::vector<std::string>;

// Feeds the listed lines one at a time to ReadHeaderBlock. The callback copies the next line and
// returns true, and returns false once `at` reaches the end. A test can then state its header as a
// plain vector. ReadHeaderBlock reports in linesTaken how many of them it consumed.
HeaderBlock HeaderOf(const Lines& lines) {
  std::size_t at = 0;
  return ReadHeaderBlock([&](std::string& line) {
    if (at == lines.size()) return false;
    line = lines[at++];
    return true;
  });
}

// Each case pairs an address-list value with the bare mailboxes expected from it, in order.
// Display names, quoted names, comments (nested ones too), groups, folded lines and source routes
// are stripped. An empty "<>", an empty group and an empty value add nothing. A quoted local part
// keeps its quotes only where they are needed: "john doe" keeps them, "plain" loses them.
TEST(AddressListTest, MailboxesHoweverTheListIsWritten) {
  const std::vector<std::pair<std::string, Lines>> cases{
      {"a@x.test", {"a@x.test"}},
      {" a@x.test , b@y.test ", {"a@x.test", "b@y.test"}},
      {"Jane Doe <jane@x.test>", {"jane@x.test"}},
      {"\"Doe, Jane\" <jane@x.test>, bob@y.test", {"jane@x.test", "bob@y.test"}},
      {"\"quoted \\\"name\\\" <fake@z.test>\" <real@x.test>", {"real@x.test"}},
      {"jane@x.test (Jane, of <accounts>)", {"jane@x.test"}},
      {"(a (nested) comment) Jane <jane@x.test>", {"jane@x.test"}},
      {"team: a@x.test, Bob <b@y.test>;, c@z.test", {"a@x.test", "b@y.test", "c@z.test"}},
      {"undisclosed-recipients:;", {}},
      {"Jane\r\n <jane@x.test>,\r\n\tbob@y.test", {"jane@x.test", "bob@y.test"}},
      {"<@relay.test,@other.test:jane@x.test>", {"jane@x.test"}},
      {"\"john doe\"@x.test", {"\"john doe\"@x.test"}},
      {"\"plain\"@x.test", {"plain@x.test"}},
      {"jane@[192.0.2.1]", {"jane@[192.0.2.1]"}},
      {"Jöhn <jöhn@bücher.test>", {"jöhn@bücher.test"}},
      {"<>, a@x.test", {"a@x.test"}},
      {"", {}},
  };
  // The streamed value names the case that failed.
  for (const auto& [value, mailboxes] : cases) EXPECT_EQ(MailboxesOfAddressList(value), mailboxes) << value;
}

// Each value breaks the syntax in one way. Some leave a quote, comment or angle bracket open.
// Others leave a group unclosed or a semicolon stray, lack a domain, carry two at-signs, nest
// groups, or have text after an angle address. Each must throw AddressListError rather than return
// part of a list.
TEST(AddressListTest, WhatIsNoAddressListIsRefused) {
  for (const char* value : {"\"open quote <a@x.test>", "a@x.test (open comment", "<a@x.test", "a@x.test>",
                            "group: a@x.test", "a@x.test;", "jane", "Jane <jane>", "a@b@x.test",
                            "g1: g2: a@x.test;;", "<a@x.test> trailing"}) {
    // The value names the case that did not throw.
    EXPECT_THROW(MailboxesOfAddressList(value), AddressListError) << value;
  }
}

TEST(MessageHeaderTest, RecipientsOfToCcAndBccOnceEach) {
  const HeaderBlock header = HeaderOf({
      "From: me@x.test",
      "To: Jane <jane@x.test>,",
      "  team: a@x.test, b@x.test;",
      "Subject: to: not@a.recipient",
      "cc: (copy) JANE@X.TEST, c@x.test",
      "BCC: hidden@y.test",
      "",
      "To: body@line.test",
  });
  // Six field lines plus the empty separator make 7; the body line after it is not consumed.
  EXPECT_EQ(header.linesTaken, 7u);
  // Group members count as recipients and the Bcc address is included, in header order.
  EXPECT_EQ(HeaderRecipients(header), (Lines{"jane@x.test", "a@x.test", "b@x.test", "c@x.test", "hidden@y.test"}));
}

// A malformed Cc value surfaces as MessageHeaderError, and its text must name the field ("Cc"),
// not only say that parsing failed.
TEST(MessageHeaderTest, AnUnreadableAddressFieldNamesIt) {
  try {
    HeaderRecipients(HeaderOf({"To: ok@x.test", "Cc: Jane <jane@x.test", ""}));
    ADD_FAILURE() << "no error";
  } catch (const MessageHeaderError& error) {
    EXPECT_NE(std::string(error.what()).find("Cc"), std::string::npos) << error.what();
  }
}

// Fixed date, message id and address, so the expected lines can be written out in full; the last
// member is left empty.
const HeaderAdditions kAdditions{"Mon, 02 Jan 2006 15:04:05 +0100", "<id@host.test>", "me@host.test", std::nullopt};

// Bcc and its continuation line are removed. From, Date and Message-ID are appended after the
// existing fields, in that order, only when no field of that name exists in any case. A given
// "Message-Id" keeps its spelling. Input whose first line is no field is all body, so only the
// added fields and an empty line result. A header with no empty line after it gets one.
TEST(MessageHeaderTest, BccGoesAndOnlyMissingFieldsAreAdded) {
  struct Case {
    const char* name;
    Lines input;
    Lines expected;
  };
  const std::vector<Case> cases{
      {"all present, Bcc and its continuation removed",
       {"From: Me <me@x.test>", "Date: Sun, 1 Jan 2006 00:00:00 +0000", "Message-Id: <given@x.test>",
        "Bcc: a@x.test,", " b@x.test", "To: c@x.test", ""},
       {"From: Me <me@x.test>", "Date: Sun, 1 Jan 2006 00:00:00 +0000", "Message-Id: <given@x.test>",
        "To: c@x.test", ""}},
      {"none present",
       {"To: c@x.test", "Subject: hello", ""},
       {"To: c@x.test", "Subject: hello", "From: me@host.test", "Date: Mon, 02 Jan 2006 15:04:05 +0100",
        "Message-ID: <id@host.test>", ""}},
      {"only Date missing, field names in any case",
       {"FROM: me@x.test", "message-id: <m@x.test>", ""},
       {"FROM: me@x.test", "message-id: <m@x.test>", "Date: Mon, 02 Jan 2006 15:04:05 +0100", ""}},
      {"no header at all: the first line is body",
       {"hello world", "second"},
       {"From: me@host.test", "Date: Mon, 02 Jan 2006 15:04:05 +0100", "Message-ID: <id@host.test>", ""}},
      {"a header without an empty line after it",
       {"From: me@x.test", "Date: d", "Message-ID: <m@x.test>"},
       {"From: me@x.test", "Date: d", "Message-ID: <m@x.test>", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds its header from the fixed additions and compares the whole list of lines.
    EXPECT_EQ(OutgoingHeaderLines(HeaderOf(c.input), kAdditions), c.expected);
  }
}

// Without a full name the value is the bare address. With one, it becomes a quoted display name
// before the angle address, with inner quotes escaped by backslashes. A name with non-ASCII text
// becomes an encoded word instead; only its "=?" start and its "?= <address>" end are checked.
TEST(MessageHeaderTest, TheFromAddedCarriesTheFullName) {
  EXPECT_EQ(FromFieldValue("me@x.test", std::nullopt), "me@x.test");
  EXPECT_EQ(FromFieldValue("me@x.test", std::string("Cron Daemon")), "\"Cron Daemon\" <me@x.test>");
  EXPECT_EQ(FromFieldValue("me@x.test", std::string("Say \"hi\"")), "\"Say \\\"hi\\\"\" <me@x.test>");
  const std::string encoded = FromFieldValue("me@x.test", std::string("Zoé"));
  EXPECT_TRUE(encoded.starts_with("=?")) << encoded;
  EXPECT_TRUE(encoded.ends_with("?= <me@x.test>")) << encoded;
}

// The value is seconds since the epoch and an offset in seconds east of UTC. 1136214245 is
// 15:04:05 UTC. With +3600 it shows as 16:04:05 +0100. With -5*3600-1800 = -19800 it shows as
// 09:34:05 -0530. Epoch zero with no offset gives the first second of 1970.
TEST(MessageHeaderTest, DatesAsTheDateFieldWritesThem) {
  EXPECT_EQ(DateFieldValue(1136214245, 3600), "Mon, 02 Jan 2006 16:04:05 +0100");
  EXPECT_EQ(DateFieldValue(1136214245, -5 * 3600 - 1800), "Mon, 02 Jan 2006 09:34:05 -0530");
  EXPECT_EQ(DateFieldValue(0, 0), "Thu, 01 Jan 1970 00:00:00 +0000");
}

// A line before the empty line that is neither a field nor a continuation is refused.
TEST(MessageHeaderTest, AHeaderThatIsNoneIsRefused) {
  EXPECT_THROW(HeaderOf({"From: me@x.test", "not a field", ""}), MessageHeaderError);
  // Each line is "X-Long: " plus 1000 bytes, 1008 in all. MaxBytes/1000 + 2 such lines are certain
  // to pass HeaderBlock::MaxBytes, so the size limit is what refuses them.
  const std::string field = "X-Long: " + std::string(1000, 'a');
  Lines huge(HeaderBlock::MaxBytes / 1000 + 2, field);
  EXPECT_THROW(HeaderOf(huge), MessageHeaderError);
}

// Standard input through the spool: the lines the message is made of, and where it ends.
class SpooledInputTest : public ::testing::Test {
 protected:
  // The lines sent for input given on standard input, with the header rebuilt.
  // The writer keeps its end of the pipe open while the input is read when it holds a "." line.
  Lines Sent(const std::string& input, bool dotEnds) {
    // The write end stays open only when the input is read up to a "." line and a bare-LF or CR LF
    // "." line is present. Otherwise the read ends at end of input.
    const bool writerStaysOpen = dotEnds && (input.find("\n.\n") != std::string::npos || input.find("\n.\r\n") != std::string::npos);
    int pipeEnds[2];
    // The whole input is written before anything reads it, so it must fit in the pipe buffer;
    // every input here is a few dozen bytes.
    EXPECT_EQ(::pipe(pipeEnds), 0);
    // A writer that keeps its end open after the "." line must not be waited for.
    EXPECT_EQ(::write(pipeEnds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Standard input points at the pipe's read end only while the stream is opened, then it is put
    // back from the saved duplicate. Later tests keep their own standard input.
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(pipeEnds[0], STDIN_FILENO);
    ::close(pipeEnds[0]);
    // With no "." line to stop at, the write end is closed before opening, so end of input is what
    // ends the read.
    if (!writerStaysOpen) ::close(pipeEnds[1]);
    std::unique_ptr<BodyStream> stream = dotEnds ? BodyStream::OpenStandardInputToDotLine() : BodyStream::OpenStandardInput();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    // Closing only after the open has returned shows the open stopped at the "." line. It did not
    // wait for end of input, which would never come while the end was open.
    if (writerStaysOpen) ::close(pipeEnds[1]);
    // The header is read from the same stream the message then draws on. linesTaken goes to
    // OutgoingMessage so that it knows how many of the stream's lines were used for the header.
    const HeaderBlock header = ReadHeaderBlock([&](std::string& line) { return stream->NextLine(line); });
    OutgoingMessage message(OutgoingHeaderLines(header, kAdditions), std::move(stream), header.linesTaken);
    // HoldsEightBit is asked before any line is read. The test below shows the lines still come
    // out whole afterwards.
    eightBit = message.HoldsEightBit();
    Lines lines;
    std::string_view line;
    while (message.NextLine(line)) lines.emplace_back(line);
    return lines;
  }

  // Set by each Sent call from its own message, so each case checks only its own input.
  bool eightBit = false;
};

TEST_F(SpooledInputTest, LineEndsAndTheDotLine) {
  // Expected lines when -i keeps "." lines as data: the three fields, the separator, and "." and
  // ".." passed through as given.
  const Lines full{"From: a@x.test", "Date: d", "Message-ID: <m@x.test>", "", "one", ".", "two", ".."};
  struct Case {
    const char* name;
    std::string input;
    bool dotEnds;
    Lines expected;
  };
  // A bare LF, a CR LF, or no line end on the last line all give the same lines, with line ends
  // removed. Without -i, a lone "." ends the input and is not included. "..", or "." followed by a
  // space, does not end it.
  const std::vector<Case> cases{
      {"bare LF, -i", "From: a@x.test\nDate: d\nMessage-ID: <m@x.test>\n\none\n.\ntwo\n..\n", false, full},
      {"CR LF, -i", "From: a@x.test\r\nDate: d\r\nMessage-ID: <m@x.test>\r\n\r\none\r\n.\r\ntwo\r\n..\r\n", false, full},
      {"no line end at the end, -i", "From: a@x.test\nDate: d\nMessage-ID: <m@x.test>\n\none\n.\ntwo\n..", false, full},
      {"a \".\" line ends it without -i", "From: a@x.test\nDate: d\nMessage-ID: <m@x.test>\n\none\n.\ntwo\n", true,
       {"From: a@x.test", "Date: d", "Message-ID: <m@x.test>", "", "one"}},
      {"CR LF \".\" line without -i", "From: a@x.test\r\nDate: d\r\nMessage-ID: <m@x.test>\r\n\r\none\r\n..\r\n.\r\nafter\r\n", true,
       {"From: a@x.test", "Date: d", "Message-ID: <m@x.test>", "", "one", ".."}},
      {"no \".\" line without -i: to the end", "From: a@x.test\nDate: d\nMessage-ID: <m@x.test>\n\none\n. \n", true,
       {"From: a@x.test", "Date: d", "Message-ID: <m@x.test>", "", "one", ". "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sent(c.input, c.dotEnds), c.expected);
    EXPECT_FALSE(eightBit);
  }
}

TEST_F(SpooledInputTest, EightBitBytesAnywhereAreNoticedAndTheMessageReadsAgain) {
  // "Subject: ..." plus the added From, Date and Message-ID, the empty line and "plain" make 6
  // lines. A high byte in the header sets eightBit.
  EXPECT_EQ(Sent("Subject: caf\xC3\xA9\n\nplain\n", false).size(), 6u);
  EXPECT_TRUE(eightBit);
  // A high byte only in the last body line is found as well, and that line still reads back
  // unchanged after the check.
  const Lines lines = Sent("Subject: x\n\nplain\nlast line \xE9\n", false);
  EXPECT_TRUE(eightBit);
  EXPECT_EQ(lines.back(), "last line \xE9");
}

}  // namespace
