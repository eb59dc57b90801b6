// The composed header block: every line, its order and condition; address lists, the subject,
// encoded words and folding; line breaks in values; the date, the zone and the identifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "smtp/smtp_header.h"
#include "tests/smtp/header_forms.h"

namespace {

using Lines = std::vector<std::string>;

// Fixed settings, including a preset date and identifier, so the composed lines are fully
// predictable; tests change single fields from this base.
HeaderInput ProgramInput() {
  HeaderInput in;
  in.from = "Jean Dupont <jean@example.test>";
  in.to = "marie@example.test";
  in.subject = "Rapport d'activit\xe9";
  in.charSet = "iso-8859-1";
  in.contentTypeText = "text/plain";
  in.date = "Sat, 7 Apr 2007 13:15:00 +0200";
  in.messageId = "20070407111500123.0A1B2C3D4E5F6071@host.example.test";
  return in;
}

// With only the base settings, Sender repeats From, and the charset is written in quotes inside
// Content-Type.
TEST(ComposeHeaderLines, ProgramSettingsGiveTheNineLines) {
  HeaderInput in = ProgramInput();
  // Leading and trailing blanks around From are removed on output, while the subject's 8-bit byte
  // goes out unencoded.
  in.from = "  " + in.from + " ";  // values go out trimmed, 8-bit characters unencoded
  EXPECT_EQ(ComposeHeaderLines(in),
            (Lines{
                "From: Jean Dupont <jean@example.test>",
                "To: marie@example.test",
                "Subject: Rapport d'activit\xe9",
                "Sender: Jean Dupont <jean@example.test>",
                "Mime-Version: 1.0",
                "Content-Type: text/plain; charset=\"iso-8859-1\"",
                "Date: Sat, 7 Apr 2007 13:15:00 +0200",
                "Message-ID: <20070407111500123.0A1B2C3D4E5F6071@host.example.test>",
                "X-Mailer: Quillpost SMTP Component V2.50",
            }));
}

// Reply-To and Return-Path lead the block, Cc follows To, the three priority lines follow Date,
// and the receipt request follows Message-ID and goes to From rather than Sender.
TEST(ComposeHeaderLines, EveryConditionalLineInItsPlace) {
  HeaderInput in = ProgramInput();
  in.replyTo = "reply@example.test";
  in.returnPath = "bounce@example.test";
  in.cc = "copy@example.test";
  in.sender = "secretary@example.test";
  in.priority = smtpPriorityHigh;
  in.confirmReceipt = true;
  in.contentTypeText = "text/html";
  // An empty charset still produces the parameter, written as charset="".
  in.charSet = "";
  EXPECT_EQ(ComposeHeaderLines(in),
            (Lines{
                "Reply-To: reply@example.test",
                "Return-Path: bounce@example.test",
                "From: Jean Dupont <jean@example.test>",
                "To: marie@example.test",
                "Cc: copy@example.test",
                "Subject: Rapport d'activit\xe9",
                "Sender: secretary@example.test",
                "Mime-Version: 1.0",
                "Content-Type: text/html; charset=\"\"",
                "Date: Sat, 7 Apr 2007 13:15:00 +0200",
                "X-Priority: 2",
                "Priority: urgent",
                "X-MSMail-Priority: High",
                "Message-ID: <20070407111500123.0A1B2C3D4E5F6071@host.example.test>",
                "Disposition-Notification-To: Jean Dupont <jean@example.test>",
                "X-Mailer: Quillpost SMTP Component V2.50",
            }));
}

// A From, To or Cc made only of blanks writes no line; with From gone, Sender and the receipt
// request go too, so Subject moves to index 0.
TEST(ComposeHeaderLines, BlankValuesWriteNoLine) {
  HeaderInput in = ProgramInput();
  in.from = " \t";
  in.to = "";
  in.subject = "";
  in.cc = "  ";
  in.confirmReceipt = true;  // no From: no receipt request either
  const Lines lines = ComposeHeaderLines(in);
  EXPECT_EQ(lines[0], "Subject: ");
  EXPECT_EQ(lines[1], "Mime-Version: 1.0");
  for (const std::string& line : lines) {
    EXPECT_FALSE(line.starts_with("From") || line.starts_with("Sender") ||
                 line.starts_with("Disposition") || line.starts_with("To") ||
                 line.starts_with("Cc"))
        << line;
  }
}

// The base input gives nine lines; a priority adds three lines at indexes 7 to 9, after Date at 6,
// which pushes Message-ID to 10 and X-Mailer to 11.
TEST(ComposeHeaderLines, PriorityLinesForEveryLevel) {
  struct Case {
    TSmtpPriority priority;
    Lines lines;
  };
  const Case cases[] = {
      {smtpPriorityHighest, {"X-Priority: 1", "Priority: urgent", "X-MSMail-Priority: High"}},
      {smtpPriorityHigh, {"X-Priority: 2", "Priority: urgent", "X-MSMail-Priority: High"}},
      {smtpPriorityNormal, {"X-Priority: 3", "Priority: Normal", "X-MSMail-Priority: Normal"}},
      {smtpPriorityLow, {"X-Priority: 4", "Priority: non-urgent", "X-MSMail-Priority: Low"}},
      {smtpPriorityLowest, {"X-Priority: 5", "Priority: non-urgent", "X-MSMail-Priority: Low"}},
  };
  for (const Case& c : cases) {
    HeaderInput in = ProgramInput();
    in.priority = c.priority;
    const Lines lines = ComposeHeaderLines(in);
    // The count of 12 shows that even smtpPriorityNormal writes all three lines.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(Lines(lines.begin() + 7, lines.begin() + 10), c.lines) << c.priority;
    EXPECT_TRUE(lines[10].starts_with("Message-ID: "));
  }
}

TEST(ComposeHeaderLines, SubjectRules) {
  struct Case {
    const char* name;
    bool allow8bit;
    bool fold;
    std::string subject;
    Lines subjectLines;
  };
  // Sixteen five-letter words joined by single blanks: 16 × 5 + 15 = 79 characters.
  const std::string words = "word word word word word word word word word word word word word word "
                            "word word";  // 79 characters
  // "Subject: " plus fourteen words is 9 + 69 = 78 characters, so the first case folds there,
  // inside one entry. The third case's output is two separate entries with a tab continuation
  // after 73 characters. With folding asked, an empty subject gives "Subject:" with no trailing
  // blank.
  const Case cases[] = {
      // Folded before a blank at 78 characters, so that unfolding gives the subject back.
      {"plain: trimmed, long", true, false, "  " + words + " ",
       {"Subject: word word word word word word word word word word word word word word\r\n word word"}},
      {"8-bit characters encoded in one word", false, false, "Caf\xe9 cr\xe8me",
       {"Subject: =?iso-8859-1?Q?Caf=E9_cr=E8me?="}},
      {"no unsafe character: folded even without FoldHeaders", false, false, words,
       {"Subject: word word word word word word word word word word word word word",
        "\tword word word"}},
      {"folding asked: the empty subject trimmed", true, true, "", {"Subject:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderInput in = ProgramInput();
    in.allow8bitChars = c.allow8bit;
    in.foldHeaders = c.fold;
    in.subject = c.subject;
    const Lines lines = ComposeHeaderLines(in);
    const auto first = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.starts_with("Subject"); });
    ASSERT_NE(first, lines.end());
    // Only as many lines as the case lists are compared, beginning at the Subject entry.
    EXPECT_EQ(Lines(first, first + static_cast<long>(c.subjectLines.size())), c.subjectLines);
  }
}

// encLetter selects the encoded-word form: 'B' here gives ?B? words for the From display name and
// the subject, while the address in angle brackets stays literal.
TEST(ComposeHeaderLines, EncodedWordsUseTheDefaultEncodingsLetter) {
  HeaderInput in = ProgramInput();
  in.allow8bitChars = false;
  in.encLetter = 'B';
  in.from = "Andr\xe9 <andre@example.test>";
  in.subject = "\xe9t\xe9";
  const Lines lines = ComposeHeaderLines(in);
  EXPECT_EQ(lines[0], "From: =?iso-8859-1?B?QW5kcuk=?= <andre@example.test>");
  EXPECT_EQ(lines[2], "Subject: =?iso-8859-1?B?6XTp?=");
}

struct AddressCase {
  const char* name;
  std::string value;
  bool allow8bit;
  bool fold;
  Lines lines;
};

TEST(AddAddressHeader, ListsQuotedNamesEncodedWordsAndFolds) {
  const AddressCase cases[] = {
      {"two items, a comma inside quotes",
       "Support Team <box1@example.test>; \"Sales, Europe\" <box2@example.test>",
       true,
       true,
       {"To: \"Support Team\" <box1@example.test>,\"Sales, Europe\" <box2@example.test>"}},
      {"quotes and backslashes escaped",
       "Bob \"The\" O\\Neil <bob@example.test>",
       true,
       true,
       {"To: \"Bob \\\"The\\\" O\\\\Neil\" <bob@example.test>"}},
      {"bare addresses stay bare, empty items skipped",
       " a@example.test , ;b@example.test;  ",
       false,
       false,
       {"To: a@example.test,b@example.test"}},
      {"8-bit display name as an encoded word",
       "Ren\xe9 Dupr\xe9 <rene@example.test>",
       false,
       false,
       {"To: =?iso-8859-1?Q?Ren=E9_Dupr=E9?= <rene@example.test>"}},
      {"8-bit name left as it is when allowed",
       "Ren\xe9 <rene@example.test>",
       true,
       true,
       {"To: \"Ren\xe9\" <rene@example.test>"}},
      {"long list folded",
       "First Person <first.person@example.test>, Second Person <second.person@example.test>",
       true,
       true,
       {"To: \"First Person\" <first.person@example.test>,\"Second Person\"",
        "\t<second.person@example.test>"}},
      {"only separators", " , ; ", false, true, {"To: "}},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    // The encoding letter is fixed at 'Q' and the charset at iso-8859-1; AddAddressHeader appends
    // its entries to lines.
    AddAddressHeader(lines, "To:", c.value, 'Q', "iso-8859-1", c.allow8bit, c.fold);
    EXPECT_EQ(lines, c.lines);
  }
}

// The wire lines of composed entries: each entry split at its folds.
Lines WireLines(const Lines& entries) {
  // Entries hold their folds as embedded CR LF; each piece between them is one wire line.
  Lines wire;
  for (const std::string& entry : entries) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = entry.find("\r\n", start);
      // When no further CR LF is found, end is npos and substr takes the rest of the entry.
      wire.push_back(entry.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 2;
    }
  }
  return wire;
}

// An entry unfolded as a reader does: every CR LF before a blank removed.
std::string Unfolded(std::string entry) {
  // After each erase the search restarts at the same index, because the following characters have
  // shifted into it.
  for (std::size_t at = entry.find("\r\n"); at != std::string::npos; at = entry.find("\r\n", at))
    entry.erase(at, 2);
  return entry;
}

// Long values: every line at most 78 characters where blanks allow, never over 998, and the
// value unchanged once unfolded unless a word longer than a line must be cut.
TEST(ComposeHeaderLines, LongValuesFitTheLineLimits) {
  // Each word is "report" plus the current length, which keeps words distinct; resize cuts the
  // text to exactly 2000 characters.
  std::string longSubject;  // 2000 characters of words
  while (longSubject.size() < 2000) longSubject += "report" + std::to_string(longSubject.size()) + " ";
  longSubject.resize(2000);
  std::string list;  // about 60 addresses
  for (int i = 0; list.size() < 1800; ++i)
    list += (i ? ", " : "") + std::string("Person ") + std::to_string(i) + " <person" + std::to_string(i) + "@example.test>";
  const std::string word(2000, 'x');
  struct Case {
    const char* name;
    // A pointer to the HeaderInput member that receives value, so one loop can set subject, to,
    // from or cc.
    std::string HeaderInput::*field;
    std::string value;
    std::string fieldName;
    bool unchanged;  // unfolding gives the line as composed before
  };
  const Case cases[] = {
      {"a 2000-character ASCII subject", &HeaderInput::subject, longSubject, "Subject: ", true},
      {"a long To list", &HeaderInput::to, list, "To: ", true},
      {"a long From list", &HeaderInput::from, list, "From: ", true},
      {"an unbreakable subject word: encoded words", &HeaderInput::subject, "Hello " + word + " bye", "Subject: ",
       false},
      {"an unbreakable address: cut", &HeaderInput::cc, word + "@example.test", "Cc: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderInput in = ProgramInput();
    in.*c.field = c.value;
    const Lines entries = ComposeHeaderLines(in);
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const std::string& e) { return e.starts_with(c.fieldName.substr(0, c.fieldName.size() - 1)); });
    ASSERT_NE(entry, entries.end());
    const Lines wire = WireLines({*entry});
    // Every case is long enough that it must fold at least once.
    EXPECT_GT(wire.size(), 1u);
    for (const std::string& line : wire) {
      EXPECT_LE(line.size(), 998u);
      // Only a word longer than a line may leave one over 78.
      if (c.unchanged) {
        EXPECT_LE(line.size(), 78u) << line;
      }
      EXPECT_FALSE(line.empty());
    }
    // Every wire line after the first must open with a blank, otherwise a reader would take it as
    // a new header field.
    for (std::size_t i = 1; i < wire.size(); ++i) EXPECT_TRUE(wire[i][0] == ' ' || wire[i][0] == '\t') << wire[i];
    if (c.unchanged) {
      // Unfolding must give back "Field: value" exactly, which proves that folds were placed only
      // before existing blanks.
      EXPECT_EQ(Unfolded(*entry), c.fieldName + c.value);
    }
  }
}

// A word of the subject too long for any line goes as encoded words that decode to it.
TEST(ComposeHeaderLines, UnbreakableSubjectWordGoesAsEncodedWords) {
  HeaderInput in = ProgramInput();
  const std::string word(2000, 'x');
  in.subject = "Hello " + word;
  const Lines entries = ComposeHeaderLines(in);
  const std::string& subject = entries[2];
  // "Hello" stays plain, and the long word starts on the next line as a us-ascii Q encoded word.
  ASSERT_TRUE(subject.starts_with("Subject: Hello\r\n =?us-ascii?Q?xxx")) << subject.substr(0, 100);
  std::string decoded;
  for (const std::string& line : WireLines({subject})) {
    const std::size_t start = line.find("=?us-ascii?Q?");
    if (start == std::string::npos) continue;
    EXPECT_TRUE(line.ends_with("?=")) << line;
    EXPECT_LE(line.size(), 78u);
    // 13 is the length of "=?us-ascii?Q?" and 2 of "?=", so the substring is each word's payload;
    // concatenated, the payloads must equal the 2000 x's.
    decoded += line.substr(start + 13, line.size() - start - 15);
  }
  EXPECT_EQ(decoded, word);
}

// A property holding a line break must not start a header line of its own.
TEST(ComposeHeaderLines, LineBreaksInValuesFold) {
  // Each value embeds CR, LF or CR LF, in the subject, an address list, a display name, Reply-To
  // and the charset. They are tried under all four fold and 8-bit settings.
  for (const bool fold : {false, true}) {
    for (const bool allow8bit : {true, false}) {
      SCOPED_TRACE(testing::Message() << "fold " << fold << " allow8bit " << allow8bit);
      HeaderInput in = ProgramInput();
      in.foldHeaders = fold;
      in.allow8bitChars = allow8bit;
      in.subject = "Hello\r\nBcc: victim@example.test\r\n\r\nbody";
      in.to = "a@example.test\nBcc: other@example.test";
      in.from = "\"Evil\rName\" <evil@example.test>";
      in.replyTo = "x@example.test\r\n.\r\nMAIL FROM:<spam@example.test>";
      in.charSet = "iso-8859-1\"\r\nX-Injected: yes";
      for (const std::string& line : ComposeHeaderLines(in)) {
        // No entry may be empty or open with a blank, since either would break the header apart or
        // attach to the previous field.
        ASSERT_FALSE(line.empty());
        EXPECT_NE(line.front(), ' ');
        for (std::size_t i = 0; i < line.size(); ++i) {
          if (line[i] == '\n') {
            ASSERT_GT(i, 0u) << line;
            EXPECT_EQ(line[i - 1], '\r') << line;
          }
          if (line[i] != '\r') continue;
          // A CR must be followed by LF and a blank, with at least one character after the blank,
          // so every break is a fold and never a line end.
          ASSERT_LT(i + 2, line.size()) << line;
          EXPECT_EQ(line[i + 1], '\n') << line;
          EXPECT_TRUE(line[i + 2] == ' ' || line[i + 2] == '\t') << line;
        }
      }
    }
  }
}

// A bare LF or bare CR becomes CR LF plus a blank. A break already followed by a blank keeps that
// blank. Empty or all-blank continuations and a trailing break are dropped.
TEST(FoldLineBreaks, EveryBreakBecomesAFold) {
  struct Case {
    std::string entry;
    std::string folded;
  };
  const Case cases[] = {
      {"Subject: plain", "Subject: plain"},
      {"Subject: a\r\nb", "Subject: a\r\n b"},
      {"Subject: a\nb\rc", "Subject: a\r\n b\r\n c"},
      {"Subject: a\r\n\tb", "Subject: a\r\n\tb"},    // a fold already
      {"Subject: a\n b", "Subject: a\r\n b"},       // its blank starts the continuation
      {"Subject: a\r\n\r\n  \r\nb\r\n", "Subject: a\r\n b"},  // no blank continuation
      {"Subject: a\r\n.\r\n", "Subject: a\r\n ."},
  };
  for (const Case& c : cases) EXPECT_EQ(FoldLineBreaks(c.entry), c.folded) << c.entry;
}

// --- Date, zone and identifier -------------------------------------------------------------------

class ZoneTest : public testing::Test {
 protected:
  // tzset makes the C library reread TZ, so that the next localtime_r uses the new zone.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // The TZ value captured when the fixture was built is restored, or the variable is removed if it
  // was unset, so later tests see the original zone.
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

// Builds a time_t from broken-down UTC fields with timegm, which ignores TZ.
std::time_t UtcTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  return timegm(&utc);
}

// POSIX TZ strings invert the sign: CET-1CEST is UTC+1 with summer time, so 11:15 UTC formats as
// 13:15 +0200. Under XYZ+1:30, 12:00 UTC becomes 10:30 -0130. A winter case 23:05:09 UTC rolls
// past midnight into the next day at +0100.
TEST_F(ZoneTest, DateInTheLocalZoneWithDaylightSaving) {
  struct Case {
    const char* tz;
    std::time_t when;
    const char* date;
  };
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", UtcTime(2007, 4, 7, 11, 15, 0),
       "Sat, 7 Apr 2007 13:15:00 +0200"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", UtcTime(2007, 1, 9, 23, 5, 9),
       "Wed, 10 Jan 2007 00:05:09 +0100"},
      {"EST5EDT,M3.2.0,M11.1.0", UtcTime(2024, 12, 31, 4, 59, 59),
       "Mon, 30 Dec 2024 23:59:59 -0500"},
      // A zero offset that is known is +0000: RFC 5322 keeps -0000 for an unknown zone.
      {"UTC0", UtcTime(2000, 2, 29, 0, 0, 0), "Tue, 29 Feb 2000 00:00:00 +0000"},
      {"GMT0BST,M3.5.0/1,M10.5.0", UtcTime(2024, 1, 15, 8, 0, 0), "Mon, 15 Jan 2024 08:00:00 +0000"},
      {"GMT0BST,M3.5.0/1,M10.5.0", UtcTime(2024, 7, 15, 8, 0, 0), "Mon, 15 Jul 2024 09:00:00 +0100"},
      {"XYZ+1:30", UtcTime(2010, 8, 1, 12, 0, 0), "Sun, 1 Aug 2010 10:30:00 -0130"},
  };
  for (const Case& c : cases) {
    SetZone(c.tz);
    std::tm local{};
    ASSERT_NE(localtime_r(&c.when, &local), nullptr);
    EXPECT_EQ(Rfc822DateTime(local), c.date) << c.tz;
  }
}

// With zoneKnown false the offset is written as -0000 even though the time is UTC.
TEST_F(ZoneTest, AnUnknownZoneIsMinusZero) {
  SetZone("UTC0");
  const std::time_t when = UtcTime(2000, 2, 29, 0, 0, 0);
  std::tm utc{};
  ASSERT_NE(gmtime_r(&when, &utc), nullptr);
  EXPECT_EQ(Rfc822DateTime(utc, /*zoneKnown=*/false), "Tue, 29 Feb 2000 00:00:00 -0000");
}

// The bias is minutes west of UTC as a fraction of a day: EST5 is 300 / 1440 and IST-5:30 is -330
// / 1440.
TEST_F(ZoneTest, SuffixAndBiasOfTheCurrentZone) {
  struct Case {
    const char* tz;
    const char* suffix;
    int biasMinutes;
  };
  const Case cases[] = {
      {"UTC0", "+0000", 0},
      {"EST5", "-0500", 300},
      {"IST-5:30", "+0530", -330},
      {"ABC-1:30", "+0130", -90},
      {"NST3:30", "-0330", 210},
  };
  for (const Case& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(TimeZoneSuffix(), c.suffix) << c.tz;
    EXPECT_DOUBLE_EQ(TimeZoneBias(), c.biasMinutes / 1440.0) << c.tz;
  }
}

TEST_F(ZoneTest, MessageIdCarriesTheUtcTimeAndFourHexGroups) {
  // From the example identifier: 17 digits, '.', four 4-digit hex groups from index 18, '@' at 34,
  // and the host name from index 35.
  SetZone("IST-5:30");  // far from UTC, so that a local date part would show
  std::minstd_rand random(42);
  // The same clock as the identifier's: time() reads the coarse clock, which may still show the
  // previous second when the precise one has passed it.
  using std::chrono::system_clock;
  // Reading the clock before and after lets the identifier's stamp match either second, if a
  // second boundary falls between the two reads.
  const std::time_t before = system_clock::to_time_t(system_clock::now());
  const std::string id = GenerateMessageId(random);
  const std::time_t after = system_clock::to_time_t(system_clock::now());

  ASSERT_TRUE(IsMessageIdForm(id)) << id;
  EXPECT_EQ(id.substr(35), LocalHostName());
  // Formats a time as a 14-digit UTC stamp, year through second, for comparison with the start of
  // the identifier.
  auto stamp = [](std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
    return std::string(text);
  };
  EXPECT_TRUE(id.starts_with(stamp(before)) || id.starts_with(stamp(after))) << id;

  // Each group stays below 32767 (7FFF); two identifiers differ.
  for (int group = 0; group < 4; ++group) {
    const std::string hex = id.substr(18 + 4 * group, 4);
    // Each group is parsed as hex and must stay below 32767.
    EXPECT_LT(std::stoi(hex, nullptr, 16), 32767) << hex;
  }
  // The same generator, now advanced, must give a different identifier.
  EXPECT_NE(GenerateMessageId(random), id);
}

}  // namespace
