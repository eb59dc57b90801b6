/*
 * Checks the conversions between Windows-1252 bytes and UTF-8 in both directions.
 * Windows1252ToUtf8 turns each byte into one character, mapping the five bytes Windows-1252 leaves
 * undefined to the C1 control of the same value, so any byte string comes back unchanged.
 * Utf8ToWindows1252 returns a Windows1252Text holding the bytes and a count of invalid sequences.
 * It writes one "?" for each character Windows-1252 cannot hold and one for each maximal
 * ill-formed subpart of bad input, and IsValidUtf8 follows that count.
 */
#include "app/text/windows1252.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A byte and the UTF-8 it must become; converting that UTF-8 back must give the same byte.
struct CharacterCase {
  unsigned char byte;
  std::string utf8;
};

// Both ends of the ranges, the bytes where Windows-1252 differs from Latin-1, and the undefined ones.
const CharacterCase kCharacters[] = {
    {0x00, std::string(1, '\0')},
    {0x41, "A"},
    {0x7F, "\x7F"},
    {0x80, "\xE2\x82\xAC"},  // €
    {0x81, "\xC2\x81"},      // undefined: its C1 control
    {0x82, "\xE2\x80\x9A"},  // ‚
    {0x8A, "\xC5\xA0"},      // Š
    {0x8C, "\xC5\x92"},      // Œ
    {0x8D, "\xC2\x8D"},
    {0x8F, "\xC2\x8F"},
    {0x90, "\xC2\x90"},
    {0x92, "\xE2\x80\x99"},  // ’
    {0x96, "\xE2\x80\x93"},  // –
    {0x99, "\xE2\x84\xA2"},  // ™
    {0x9D, "\xC2\x9D"},
    {0x9F, "\xC5\xB8"},      // Ÿ
    {0xA0, "\xC2\xA0"},      // no-break space
    {0xE9, "\xC3\xA9"},      // é
    {0xFF, "\xC3\xBF"},      // ÿ
};

TEST(Windows1252, EachCharacterBothWays) {
  for (const CharacterCase& c : kCharacters) {
    const std::string byte(1, static_cast<char>(c.byte));
    SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int(c.byte));
    EXPECT_EQ(Windows1252ToUtf8(byte), c.utf8);
    const Windows1252Text back = Utf8ToWindows1252(c.utf8);
    EXPECT_EQ(back.bytes, byte);
    // Every expected string is well-formed UTF-8, so converting it back finds no invalid sequence.
    EXPECT_TRUE(back.IsValidUtf8());
  }
}

// All 256 bytes in order. U+0080 on its own becomes "?", but the five undefined bytes arrive as
// their C1 controls and must still map back to themselves.
TEST(Windows1252, EveryByteStringSurvivesARoundTrip) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  const Windows1252Text back = Utf8ToWindows1252(Windows1252ToUtf8(allBytes));
  EXPECT_EQ(back.bytes, allBytes);
  EXPECT_EQ(back.invalidSequences, 0u);
}

// name labels the parameterised test. expected is the Windows-1252 result, and invalidSequences
// counts the "?" that come from ill-formed input, not from unmappable characters.
struct Utf8Case {
  const char* name;
  std::string utf8;
  std::string expected;
  std::size_t invalidSequences;
};

// When the second byte already rules out a valid sequence, as in overlong, surrogate and
// above-U+10FFFF forms, each byte is a subpart of its own (E0 80 AF gives three). A truncated
// sequence with a valid start is one subpart however long it is (F0 9F 98 gives one).
const Utf8Case kUtf8Cases[] = {
    // Well-formed characters that Windows-1252 cannot hold.
    {"LatinExtended", "\xC4\x80x", "?x", 0},                    // Ā
    {"C1ControlWithAGlyphByte", "\xC2\x80", "?", 0},            // U+0080: 0x80 is the euro sign
    {"Cjk", "a\xE4\xB8\xAD" "b", "a?b", 0},                     // 中
    {"Emoji", "\xF0\x9F\x98\x80!", "?!", 0},                    // one character, one "?"
    {"ReplacementCharacter", "\xEF\xBF\xBD", "?", 0},
    {"MixedText", "D\xC3\xA9j\xC3\xA0 \xE2\x82\xAC\xE2\x84\xA2", "D\xE9j\xE0 \x80\x99", 0},
    // Ill-formed input: one "?" per maximal ill-formed subpart.
    {"InvalidByte", "a\xFF" "b", "a?b", 1},
    {"StrayContinuation", "\x80\xBF", "??", 2},
    {"TruncatedAtEnd", "ab\xC3", "ab?", 1},
    {"LeadThenAscii", "\xC3(", "?(", 1},
    {"TruncatedThreeByte", "\xE2\x82" "A", "?A", 1},
    {"TruncatedFourByte", "\xF0\x9F\x98", "?", 1},
    {"OverlongTwoByte", "\xC0\xAF", "??", 2},
    {"OverlongThreeByte", "\xE0\x80\xAF", "???", 3},
    {"Surrogate", "\xED\xA0\x80", "???", 3},
    {"AboveUnicode", "\xF4\x90\x80\x80", "????", 4},
    {"FiveByteForm", "\xF8\x88\x80\x80\x80", "?????", 5},
    {"GoodAfterBad", "\xFF\xC3\xA9", "?\xE9", 1},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8ToWindows1252Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToWindows1252Test, ReplacesWithQuestionMarks) {
  const Utf8Case& c = GetParam();
  const Windows1252Text result = Utf8ToWindows1252(c.utf8);
  EXPECT_EQ(result.bytes, c.expected);
  EXPECT_EQ(result.invalidSequences, c.invalidSequences);
  // An unmappable but well-formed character, such as the emoji, still counts as valid UTF-8.
  EXPECT_EQ(result.IsValidUtf8(), c.invalidSequences == 0);
}

// Each case's name becomes its test name, so the names must stay unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8ToWindows1252Test, testing::ValuesIn(kUtf8Cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
