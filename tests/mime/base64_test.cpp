/*
 * Tests the base64 helpers in four ways: whole-text encoding and decoding, a line encoder that
 * advances a 1-based position through a text, and a stream encoder that reads from an istream.
 * Whole-text encoding is the yardstick. Lines from the line encoder and from the stream encoder
 * must join into exactly what EncodeTextBase64 gives for the same bytes. The decode tests pin down
 * how the decoder treats pads, characters outside the alphabet, bytes from 128 up and a last group
 * that is cut off.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <sstream>
#include <streambuf>
#include <utility>
#include <vector>

#include "mime/mime_utils.h"
#include "tests/mime/reference_codecs.h"

namespace {

// RFC 4648, section 10.
struct Rfc4648Vector {
  std::string_view bytes;
  std::string_view base64;
};
// The vectors cover every remainder of the length modulo 3, so the results show no pad, one pad
// and two pads. Each pair is checked in both directions.
constexpr Rfc4648Vector kRfc4648Vectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64Text, MatchesRfc4648Vectors) {
  for (const auto& v : kRfc4648Vectors) {
    EXPECT_EQ(EncodeTextBase64(v.bytes), v.base64) << v.bytes;
    EXPECT_EQ(DecodeTextBase64(v.base64), v.bytes) << v.base64;
  }
}

// Every length from 0 to 300 is encoded, so each group remainder is met many times.
TEST(Base64Text, EncodesEveryByteOnOneUnbrokenLineThatDecodesBack) {
  for (std::size_t length = 0; length <= 300; ++length) {
    const std::string bytes = reference::RandomBytes(length, static_cast<unsigned>(length));
    const std::string encoded = EncodeTextBase64(bytes);
    // The encoder pads the last group to four characters, so 4 bytes give (4 + 2) / 3 * 4 = 8
    // characters.
    ASSERT_EQ(encoded.size(), (length + 2) / 3 * 4);
    ASSERT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    // Decoding with the reference codec as well as DecodeTextBase64 catches an encoder and decoder
    // that agree with each other but not with base64.
    ASSERT_EQ(reference::DecodeBase64(encoded), bytes) << "length " << length;
    ASSERT_EQ(DecodeTextBase64(encoded), bytes) << "length " << length;
  }
}

struct DecodeCase {
  std::string_view name;
  std::string_view input;
  std::string_view expected;
};

TEST(Base64Decode, FollowsThePadsAndTheCharactersOfEachGroup) {
  const DecodeCase cases[] = {
      {"third character a pad gives one byte", "QQ==", "A"},
      {"fourth character a pad gives two bytes", "QUI=", "AB"},
      {"fourth character ignored after a third pad", "QQ=B", "A"},
      {"groups after a padded group still count", "QQ==QUI=", "AAB"},
      {"a character outside the alphabet decodes as '/'", "*/*/", "\xff\xff\xff"},
      {"line breaks are characters of a group", "QUJD\r\nQQ", "ABC\xff\xf4\x10"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeTextBase64(c.input), c.expected) << c.name;
}

TEST(Base64Decode, ACutOffLastGroupGivesOnlyItsWholeBytes) {
  // A last group of n characters, with n below 4, yields n - 1 bytes. One character yields none. A
  // pad among them ends the group early as usual.
  const DecodeCase cases[] = {
      {"one character", "Q", ""},
      {"two characters", "QQ", "A"},
      {"three characters", "QUI", "AB"},
      {"full group then two characters", "QUJDRA", "ABCD"},
      {"full group then one character", "QUJDR", "ABC"},
      {"three characters ending in a pad", "QQ=", "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeTextBase64(c.input), c.expected) << c.name;
}

TEST(Base64Decode, BytesFrom128UpDecodeLikeOtherCharactersOutsideTheAlphabet) {
  // Every length around a group boundary, so that a cut-off group of high bytes is read too.
  for (std::size_t length = 1; length <= 9; ++length) {
    // 0xE9 stands for the bytes from 128 up, and '*' for the ASCII characters outside the
    // alphabet.
    const std::string high(length, '\xe9');
    const std::string outside(length, '*');
    EXPECT_EQ(DecodeTextBase64(high), DecodeTextBase64(outside)) << "length " << length;
  }
  EXPECT_EQ(DecodeTextBase64("\x80\xff\xc3\xa9"), "\xff\xff\xff");
}

// --- Line encoder ------------------------------------------------------------------------------

std::vector<std::string> EncodeAllLines(std::string_view text, int maxLen) {
  // Calls the line encoder until the position passes the end of the text, collecting one line per
  // call.
  std::vector<std::string> lines;
  // The position is 1-based. A value of text.size() + 1 means every byte has been encoded.
  int position = 1;
  while (std::cmp_less_equal(position, text.size())) {
    std::string line;
    const int before = position;
    EncodeLineBase64(text, maxLen, position, line);
    EXPECT_GT(position, before);
    // Stops the loop if a call makes no progress, so a failed expectation cannot turn into an
    // endless loop.
    if (position <= before) break;
    lines.push_back(line);
  }
  return lines;
}

// 57 bytes are 19 groups of 3 bytes, which is exactly 76 characters. The position ends at 58, one
// past the last byte.
TEST(Base64Line, FiftySevenBytesMakeOneFullLineOf76) {
  const std::string text = reference::RandomBytes(57, 1);
  int position = 1;
  std::string line;
  EncodeLineBase64(text, 76, position, line);
  EXPECT_EQ(line, EncodeTextBase64(text));
  EXPECT_EQ(line.size(), 76u);
  EXPECT_EQ(position, 58);
}

// The 58th byte is left alone in its group and encodes on the second line as 2 characters plus
// "==".
TEST(Base64Line, FiftyEightBytesLeaveAPaddedGroupForASecondLine) {
  const auto lines = EncodeAllLines(reference::RandomBytes(58, 2), 76);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 76u);
  EXPECT_EQ(lines[1].size(), 4u);
  EXPECT_TRUE(lines[1].ends_with("=="));
}

TEST(Base64Line, LinesOfAnyTextJoinIntoTheWholeTextEncoding) {
  // 56, 114 and 115 sit just below and just past one and two full 57-byte lines. 4097 spans many
  // lines.
  for (std::size_t length : {1u, 2u, 3u, 56u, 114u, 115u, 1000u, 4097u}) {
    const std::string text = reference::RandomBytes(length, static_cast<unsigned>(length));
    const auto lines = EncodeAllLines(text, 76);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i + 1 < lines.size()) {
        EXPECT_EQ(lines[i].size(), 76u) << "line " << i << " of " << length;
      }
      EXPECT_LE(lines[i].size(), 76u);
      joined += lines[i];
    }
    EXPECT_EQ(joined, EncodeTextBase64(text)) << "length " << length;
  }
}

// A group is added whenever the line is shorter than maxLen, even if that group overshoots it.
// With maxLen 10, groups start at 0, 4 and 8 characters, which gives 12. A line already holding
// "abc" is extended, not replaced.
TEST(Base64Line, AppendsWholeGroupsWhileTheLineIsShorterThanMaxLen) {
  const std::string text(30, 'x');
  struct Case {
    std::string startLine;
    int maxLen;
    std::size_t expectedSize;
  } cases[] = {
      {"", 10, 12},          // groups are added at 0, 4 and 8 characters
      {"", 4, 4},
      {"abc", 4, 7},         // the line is appended to
      {"abcd", 4, 4},        // already full: nothing added
      {"", 0, 0},
      {"", -5, 0},
      {"", INT_MAX, 40},     // the whole text
  };
  for (const auto& c : cases) {
    std::string line = c.startLine;
    int position = 1;
    EncodeLineBase64(text, c.maxLen, position, line);
    EXPECT_EQ(line.size(), c.expectedSize) << "maxLen " << c.maxLen << " from \"" << c.startLine << '"';
    EXPECT_TRUE(line.starts_with(c.startLine));
    // Every 4 characters added consume 3 bytes, so 12 new characters move the position from 1 to
    // 10.
    EXPECT_EQ(position, 1 + static_cast<int>(c.expectedSize - c.startLine.size()) / 4 * 3);
  }
}

// Position 4 on a 3-byte text is already past the end, so both the line and the position stay as
// they were.
TEST(Base64Line, APositionPastTheEndAddsNothing) {
  std::string line = "kept";
  int position = 4;
  EncodeLineBase64("abc", 76, position, line);
  EXPECT_EQ(line, "kept");
  EXPECT_EQ(position, 4);
}

// --- Stream encoder ----------------------------------------------------------------------------

struct StreamLine {
  std::string line;
  bool more;
  std::streamoff consumed;  // stream offset after the call
};

// Reads lines until the encoder clears its flag. The cap of length / 54 + 2 calls stops a flag
// that never clears from looping forever.
std::vector<StreamLine> EncodeStream(std::istream& stream, std::size_t length) {
  std::vector<StreamLine> lines;
  bool more = true;
  while (more && lines.size() <= length / 54 + 2) {
    std::string line = EncodeStreamLineBase64(stream, more);
    // Clearing the state flags is what lets tellg report the offset. Once the end of the stream
    // has set them, tellg returns -1.
    stream.clear();
    lines.push_back({line, more, static_cast<std::streamoff>(stream.tellg())});
  }
  return lines;
}

// A call reads up to 54 bytes and encodes them as up to 72 characters. The flag stays true only
// after a full 54-byte read. So 54 bytes give a full line with the flag still set, then an empty
// last line.
TEST(Base64Stream, TheEndOfTheStreamGivesTheFlagAndTheLastLine) {
  struct Case {
    std::size_t length;
    std::vector<std::pair<std::size_t, bool>> lines;  // size, more
  } cases[] = {
      {0, {{0, false}}},
      {1, {{4, false}}},
      {53, {{72, false}}},
      {54, {{72, true}, {0, false}}},
      {55, {{72, true}, {4, false}}},
      {108, {{72, true}, {72, true}, {0, false}}},
      {110, {{72, true}, {72, true}, {4, false}}},
  };
  for (const auto& c : cases) {
    const std::string data = reference::RandomBytes(c.length, 7);
    std::istringstream stream(data);
    const auto lines = EncodeStream(stream, c.length);
    ASSERT_EQ(lines.size(), c.lines.size()) << "length " << c.length;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].line.size(), c.lines[i].first) << "length " << c.length << " line " << i;
      EXPECT_EQ(lines[i].more, c.lines[i].second) << "length " << c.length << " line " << i;
    }
    // The number of pads is the count of bytes missing from the last group: 1 byte needs 2 pads, 2
    // bytes need 1 pad.
    const std::size_t pads = c.length % 3 == 0 ? 0 : 3 - c.length % 3;
    const std::string& last = lines.back().line;
    // For an empty last line, find_last_not_of returns npos, and 0 - npos wraps to 1 in size_t.
    // That matches pads + 1 with no pads.
    EXPECT_EQ(last.size() - last.find_last_not_of('='), pads + 1) << "length " << c.length;
  }
}

TEST(Base64Stream, EachCallConsumesAtMost54BytesAndTheLinesJoinIntoTheWholeEncoding) {
  for (std::size_t length : {2u, 162u, 1000u, 65537u}) {
    const std::string data = reference::RandomBytes(length, 11);
    std::istringstream stream(data);
    const auto lines = EncodeStream(stream, length);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The call after a 162-byte stream reads nothing, so its offset is min(216, 162) = 162.
      EXPECT_EQ(lines[i].consumed, static_cast<std::streamoff>(std::min(54 * (i + 1), length)));
      joined += lines[i].line;
    }
    EXPECT_EQ(joined, EncodeTextBase64(data)) << "length " << length;
  }
}

// A stream buffer that hands out one byte per refill, as a slow pipe would.
class TrickleBuffer : public std::streambuf {
 public:
  explicit TrickleBuffer(std::string data) : data_(std::move(data)) {}

 protected:
  // Refills the get area with a single byte at a time and reports end of file once next_ reaches
  // the end of data_.
  int_type underflow() override {
    if (next_ >= data_.size()) return traits_type::eof();
    char* byte = data_.data() + next_++;
    // The get area is exactly the one byte at next_ - 1, so the stream must come back here for
    // every further byte.
    setg(byte, byte, byte + 1);
    return traits_type::to_int_type(*byte);
  }

 private:
  std::string data_;
  std::size_t next_ = 0;
};

TEST(Base64Stream, ShortReadsOfTheUnderlyingBufferGiveTheSameLines) {
  const std::string data = reference::RandomBytes(200, 5);
  TrickleBuffer trickle(data);
  std::istream slow(&trickle);
  std::istringstream fast(data);
  bool slowMore = true, fastMore = true;
  // Both streams hold the same 200 bytes. The lines must match call for call, whatever each refill
  // of the slow stream yields.
  while (fastMore) {
    const std::string expected = EncodeStreamLineBase64(fast, fastMore);
    ASSERT_EQ(EncodeStreamLineBase64(slow, slowMore), expected);
    ASSERT_EQ(slowMore, fastMore);
  }
}

}  // namespace
