/*
 * Tests NextLinePiece, which returns the next piece of a text starting at a 1-based position. It
 * cuts at a delimiter, or after a break character once the column limit is passed, and never
 * inside quotes. The tests also cover the two folders built on it. FoldHeaderIntoList appends a
 * header line as trimmed entries, with continuations starting with a tab. FoldHeaderValue joins
 * the trimmed pieces of a value with CR LF tab. AllPieces mimics a caller, advancing the position
 * until it passes the end of the text.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "mime/mime_utils.h"

namespace {

// Builds a ByteSet with one member for each byte of chars, cast to unsigned char so that bytes
// from 128 up index correctly.
ByteSet SetOf(std::string_view chars) {
  ByteSet set;
  for (char c : chars) set.set(static_cast<unsigned char>(c));
  return set;
}

const ByteSet kNone;
const ByteSet kTextBreaks = SetOf("\t ,-.");
const ByteSet kAddressBreaks = SetOf(",;");
const ByteSet kAddressQuotes = SetOf("\"'");

struct PieceCase {
  std::string_view name;
  std::string text;
  std::string_view delimiter;
  ByteSet breaks;
  int maxCol;
  ByteSet quotes;
  std::vector<std::string> pieces;
};

// All pieces of a text, as a caller takes them: until the position is past the end.
std::vector<std::string> AllPieces(const PieceCase& c) {
  std::vector<std::string> pieces;
  int position = 1;
  // The position advances past the delimiter, and to INT_MAX at the end, so the loop ends once it
  // exceeds the text size.
  while (std::cmp_less_equal(position, c.text.size())) {
    const int before = position;
    pieces.push_back(NextLinePiece(c.text, c.delimiter, c.breaks, c.maxCol, c.quotes, position));
    EXPECT_GT(position, before) << c.name;
    if (position <= before) break;
  }
  return pieces;
}

std::string Words(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "word" + std::to_string(i % 10) + " ";
  // Each word is "wordN " (6 bytes), so the spaces fall at 1-based positions 6, 12 and so on.
  return text;  // 6 bytes a word
}

TEST(NextLinePiece, CutsAtTheDelimiterAfterBreakCharactersPastTheColumnAndNeverInsideQuotes) {
  const std::string words = Words(20);  // spaces at 6, 12, ... 72, 78
  // With 20 words and column 76, the last space within the column is at 72, so the first piece
  // keeps that space. A trailing delimiter yields no empty piece. A word longer than the column is
  // never split and runs to the next break. With maxCol 1, every unquoted break cuts, and the next
  // piece keeps its leading space.
  const PieceCase cases[] = {
      {"text then CR LF", "abc\r\n", "\r\n", kTextBreaks, 76, kNone, {"abc"}},
      {"two CR LF in a row", "\r\n\r\n", "\r\n", kTextBreaks, 76, kNone, {"", ""}},
      {"empty line between lines", "a\r\n\r\nb", "\r\n", kTextBreaks, 76, kNone, {"a", "", "b"}},
      {"a lone CR is no delimiter", "a\rb\r", "\r\n", kTextBreaks, 76, kNone, {"a\rb\r"}},
      {"delimiter compared without case after its first byte", "oneeNDtwoenDthree", "end", kNone, INT_MAX, kNone, {"one", "two", "three"}},
      {"long word never cut", std::string(100, 'x'), "\r\n", kTextBreaks, 76, kNone, {std::string(100, 'x')}},
      {"long word runs to the next break", std::string(100, 'x') + " yy", "\r\n", kTextBreaks, 76, kNone,
       {std::string(100, 'x') + " ", "yy"}},
      {"words cut after the last space within the column", words, "\r\n", kTextBreaks, 76, kNone,
       {words.substr(0, 72), words.substr(72)}},
      {"unlimited column cuts only at the delimiter", words + "\r\nz", "\r\n", kTextBreaks, INT_MAX, kNone,
       {words, "z"}},
      {"a text of exactly maxCol bytes can be cut", "aaaa bbbb", "\r\n", kTextBreaks, 9, kNone, {"aaaa ", "bbbb"}},
      {"a shorter text is not", "aaaa bbb", "\r\n", kTextBreaks, 9, kNone, {"aaaa bbb"}},
      {"a break at the first byte does not count", "," + std::string(80, 'a'), "\r\n", SetOf(","), 76, kNone,
       {"," + std::string(80, 'a')}},
      {"address list with a quoted comma", "\"Doe, John\" <j@x.org>, b@y.org", "\r\n", kAddressBreaks, 1,
       kAddressQuotes, {"\"Doe, John\" <j@x.org>,", " b@y.org"}},
      {"other quote inside a quote does not close it", "'a\"b,c', d", "\r\n", kAddressBreaks, 1, kAddressQuotes,
       {"'a\"b,c',", " d"}},
      {"delimiter inside quotes does not cut", "\"a\r\nb\"\r\nc", "\r\n", kAddressBreaks, 1, kAddressQuotes,
       {"\"a\r\nb\"", "c"}},
      {"a quote that never closes runs to the end", "\"abc, def; ghi", "\r\n", kAddressBreaks, 1, kAddressQuotes,
       {"\"abc, def; ghi"}},
      {"fold delimiter", "A: b\r\n\tc\r\n\t", "\r\n\t", kNone, 76, kNone, {"A: b", "c"}},
      {"delimiter cut short at the end", "abc\r", "\r\n", kTextBreaks, 76, kNone, {"abc\r"}},
      {"empty delimiter never cuts", "a b", "", kTextBreaks, INT_MAX, kNone, {"a b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(AllPieces(c), c.pieces) << c.name;
}

// After a delimiter, the position points at the first byte of the next piece. At the end of the
// text it becomes INT_MAX. A position past the end gives an empty piece.
TEST(NextLinePiece, ThePositionEndsPastTheEndOrOnTheNextPiece) {
  struct Case {
    std::string_view text;
    int position;
    std::string_view piece;
    int after;
  } cases[] = {
      {"abc\r\n", 1, "abc", 6},
      {"abc\r\ndef", 1, "abc", 6},
      {"abc\r\ndef", 6, "def", INT_MAX},
      {"abc", 2, "bc", INT_MAX},
      {"abc", 4, "", INT_MAX},
      {"abc", 1000, "", INT_MAX},
      {"", 1, "", INT_MAX},
      {"abc", 0, "abc", INT_MAX},  // below 1 reads from the start
  };
  for (const auto& c : cases) {
    int position = c.position;
    EXPECT_EQ(NextLinePiece(c.text, "\r\n", kTextBreaks, 76, kNone, position), c.piece) << c.text << " @" << c.position;
    EXPECT_EQ(position, c.after) << c.text << " @" << c.position;
  }
}

// --- Folding -----------------------------------------------------------------------------------

TEST(FoldHeaderIntoList, AShortLineIsOneTrimmedEntry) {
  // The line is 9 + 64 + 2 = 75 bytes, within the column. It is appended as a single entry with
  // the trailing spaces trimmed, and an empty line adds nothing.
  std::vector<std::string> lines{"From: a@b.c"};
  const std::string line = "Subject: " + std::string(64, 's') + "  ";  // 75 bytes
  FoldHeaderIntoList(lines, line);
  EXPECT_EQ(lines, (std::vector<std::string>{"From: a@b.c", "Subject: " + std::string(64, 's')}));
  FoldHeaderIntoList(lines, "");
  EXPECT_EQ(lines.size(), 2u);
}

TEST(FoldHeaderIntoList, ALongLineContinuesOnTabbedEntriesThatUnfoldToTheSameWords) {
  struct Case {
    std::string line;
    std::vector<std::string> entries;
  } cases[] = {
      {"Subject: " + std::string(66, 'x') + " tail", {"Subject: " + std::string(66, 'x'), "\ttail"}},
      {"Subject: " + std::string(100, 'x'), {"Subject:", "\t" + std::string(100, 'x')}},
      {"To: <a@example.org>,<b@example.org>;<c@example.org>]" + std::string(40, 'd'),
       {"To: <a@example.org>,<b@example.org>;<c@example.org>]", "\t" + std::string(40, 'd')}},
      {"X-Folded: a\r\n\tb", {"X-Folded: a", "\tb"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    FoldHeaderIntoList(lines, c.line);
    EXPECT_EQ(lines, c.entries) << c.line;
  }

  // Forty 6-byte words force several continuation entries.
  std::string line = "Received: " + Words(40);
  std::vector<std::string> lines;
  FoldHeaderIntoList(lines, line);
  ASSERT_GT(lines.size(), 1u);
  std::string unfolded = lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].starts_with("\t"));
    EXPECT_LE(lines[i].size(), 77u);
    unfolded += " " + lines[i].substr(1);
  }
  // Replacing each leading tab with a space restores the line, apart from the trailing space that
  // the trim removed.
  EXPECT_EQ(unfolded + " ", line);
}

TEST(FoldHeaderValue, JoinsTrimmedPiecesWithCrLfTab) {
  // The attachment-name break characters: space, digits and ASCII letters.
  const ByteSet nameBreaks = SetOf(" 0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");

  // With letters and digits as break characters, a run of 100 'n' is cut at column 63, leaving 37
  // bytes after the CR LF tab.
  const std::string name(100, 'n');
  EXPECT_EQ(FoldHeaderValue(name, nameBreaks, 63), std::string(63, 'n') + "\r\n\t" + std::string(37, 'n'));
  EXPECT_EQ(FoldHeaderValue("short name.txt", nameBreaks, 63), "short name.txt");
  EXPECT_EQ(FoldHeaderValue(" padded ", nameBreaks, 63), "padded");
  // The cut after 60 + 3 = 63 bytes falls past the spaces, and trimming removes them from the
  // first piece.
  EXPECT_EQ(FoldHeaderValue(std::string(60, 'a') + "   " + std::string(10, 'b'), nameBreaks, 63),
            std::string(60, 'a') + "\r\n\t" + std::string(10, 'b'));
}

}  // namespace
