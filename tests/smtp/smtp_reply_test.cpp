/*
 * Tests two parsing pieces. The first is ReadNumber with IsContinuationLine: ReadNumber reads a
 * reply's leading number and the position where reading stopped. The second is ReplyLineBuffer: it
 * takes bytes through FreeSpace and Commit and hands out CRLF-ended lines through NextLine.
 * LinesFrom plays the socket reader, copying into the free space, committing and draining every
 * complete line after each write. The buffer cases cover chunking, lone CR or LF, NUL bytes, lines
 * cut at Capacity, lengths at that limit, and Clear.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "smtp/smtp_reply.h"

namespace {

// value is the parsed number, next the index just past what was read, continues whether the line
// counts as a continuation line.
struct NumberCase {
  std::string_view text;
  int value;
  std::size_t next;
  bool continues;
};

TEST(ReadNumber, ReadsCodeSignAndPositionAfterIt) {
  // Traced cases: " \t\r\n+42x" skips four whitespace characters and the sign, reads two digits
  // and stops at 7. "  -" consumes the sign with no digits, giving 0 with next 3. "hello" consumes
  // nothing.
  const NumberCase cases[] = {
      {"250 OK", 250, 3, false},
      {"250-PIPELINING", 250, 3, true},
      {"221", 221, 3, false},
      {" \t\r\n+42x", 42, 7, false},
      {"-7 x", -7, 2, false},
      {"", 0, 0, false},
      {"hello", 0, 0, false},
      {"  -", 0, 3, false},
      {"4294967546 wraps", 250, 10, false},  // 2^32 + 250: wraps in 32 bits, no overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const ReplyNumber number = ReadNumber(c.text);
    EXPECT_EQ(number.value, c.value);
    EXPECT_EQ(number.next, c.next);
    // "250-PIPELINING" continues because the character at next (3) is '-'; "-7 x" does not because
    // a space follows its digits.
    EXPECT_EQ(IsContinuationLine(c.text, number), c.continues);
  }
}

// Writes input into the buffer as fast as it takes it and collects every line it cuts.
std::vector<std::string> LinesFrom(ReplyLineBuffer& buffer, std::string_view input,
                                   std::size_t chunkSize = 1 << 20) {
  std::vector<std::string> lines;
  std::string line;
  while (!input.empty()) {
    const auto space = buffer.FreeSpace();
    // The copy is capped by the writable span, the remaining input and chunkSize. With the default
    // chunk size, each pass takes as much as the buffer can hold.
    const std::size_t n = std::min({space.size(), input.size(), chunkSize});
    std::memcpy(space.data(), input.data(), n);
    // Commit makes the copied bytes visible to NextLine; the drain loop after it runs once per
    // write so a full buffer is emptied before more is copied.
    buffer.Commit(n);
    input.remove_prefix(n);
    while (buffer.NextLine(line)) lines.push_back(line);
  }
  return lines;
}

using Lines = std::vector<std::string>;

TEST(ReplyLineBuffer, CutsLinesAtCrLfWhateverTheChunking) {
  const std::string_view input = "220-first\r\n220 last\r\n";
  // A chunk of 1 commits CR and LF separately, so a line end split across writes must still be
  // recognised.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{10}, input.size()}) {
    SCOPED_TRACE(chunk);
    ReplyLineBuffer buffer;
    EXPECT_EQ(LinesFrom(buffer, input, chunk), (Lines{"220-first", "220 last"}));
    // Length 0 means no bytes are held once the last CRLF has been consumed.
    EXPECT_EQ(buffer.Length(), 0u);
  }
}

TEST(ReplyLineBuffer, KeepsAnIncompleteLineUntilItsCrLf) {
  ReplyLineBuffer buffer;
  EXPECT_EQ(LinesFrom(buffer, "250 a\rb\nc\r"), Lines{});  // a lone CR or LF ends nothing
  // The same buffer carries "250 a\rb\nc\r" across both calls: the leading "\n" completes that
  // line, and the following "\r\n" yields an empty one.
  EXPECT_EQ(LinesFrom(buffer, "\n\r\n"), (Lines{"250 a\rb\nc", ""}));
}

TEST(ReplyLineBuffer, KeepsNulBytesAndTheLinesAfterThem) {
  ReplyLineBuffer buffer;
  // The length 16 is given explicitly (9 bytes for the first line with its CRLF, 7 for the
  // second), so the embedded NUL does not end the string.
  const std::string input("250 a\0b\r\n251 c\r\n", 16);
  EXPECT_EQ(LinesFrom(buffer, input), (Lines{std::string("250 a\0b", 7), "251 c"}));
}

TEST(ReplyLineBuffer, HandsOutTheHeadOfAnOverlongLineAndDropsItsTail) {
  ReplyLineBuffer buffer;
  const std::string longLine = "250 " + std::string(5000, 'x');
  const Lines lines = LinesFrom(buffer, longLine + "\r\n251 next\r\n");
  ASSERT_EQ(lines.size(), 2u);
  // Only the first Capacity characters of the 5004-character line come out, and everything up to
  // its CRLF is dropped. The next line still arrives intact.
  EXPECT_EQ(lines[0], longLine.substr(0, ReplyLineBuffer::Capacity));
  EXPECT_EQ(lines[1], "251 next");
}

TEST(ReplyLineBuffer, LinesAtTheCapacityBoundaryStayWhole) {
  const std::size_t cap = ReplyLineBuffer::Capacity;
  // A line exactly Capacity long fills the buffer before its CRLF arrives and must still come out
  // whole.
  for (std::size_t length : {cap - 2, cap - 1, cap}) {
    SCOPED_TRACE(length);
    ReplyLineBuffer buffer;
    const std::string text(length, 'y');
    const Lines lines = LinesFrom(buffer, text + "\r\n250 after\r\n");
    EXPECT_EQ(lines, (Lines{text, "250 after"}));
  }
}

TEST(ReplyLineBuffer, ClearDropsHeldText) {
  ReplyLineBuffer buffer;
  LinesFrom(buffer, "250 half");
  buffer.Clear();
  // Clear discards the held "250 half", so the next line is "220 ok" rather than the two pieces
  // joined.
  EXPECT_EQ(LinesFrom(buffer, "220 ok\r\n"), Lines{"220 ok"});
}

}  // namespace
