/*
 * Checks the quoted-printable line encoder EncodeLineQuotedPrintable and the byte check
 * HasUnsafeChars against fixed expectations and against the decoders in reference. The encoder
 * takes these arguments in order: the text, a maximum piece length, a set of extra bytes to
 * escape, a flag that writes listed spaces as underscores, a one-based position that it moves past
 * the bytes it consumed, and a flag that turns the length limit on. BodyPieces calls it repeatedly
 * to cut a whole body into pieces. The round-trip test uses seeded random bytes, so a failing seed
 * fails the same way on every run.
 */
#include <gtest/gtest.h>

#include <climits>
#include <utility>
#include <vector>

#include "mime/mime_utils.h"
#include "tests/mime/reference_codecs.h"

namespace {

// An empty set: only the encoder's own rules decide what is escaped.
const ByteSet kNone;

// Each byte is cast to unsigned char before it indexes the set, so bytes from 128 to 255 set bits
// 128 to 255 rather than using a negative index.
ByteSet SetOf(std::string_view chars) {
  ByteSet set;
  for (char c : chars) set.set(static_cast<unsigned char>(c));
  return set;
}

// The body-text setting: 75 characters, limited, no extra characters, spaces kept.
std::vector<std::string> BodyPieces(std::string_view text) {
  std::vector<std::string> pieces;
  // Positions are one-based and the loop runs while position is at most text.size(); for 200 bytes
  // the last call leaves position at 201.
  int position = 1;
  while (std::cmp_less_equal(position, text.size())) {
    const int before = position;
    pieces.push_back(EncodeLineQuotedPrintable(text, 75, kNone, false, position, true));
    // A call that does not advance position would loop forever: the expectation reports it and the
    // break ends the loop.
    EXPECT_GT(position, before);
    if (position <= before) break;
  }
  return pieces;
}

// A limit of 75 leaves 74 payload characters plus the "=" soft break; 200 = 74 + 74 + 52, and the
// last piece has no soft break.
TEST(QuotedPrintable, ARunOfPlainBytesMakesPiecesOf74AndASoftBreak) {
  const std::string text(200, 'a');
  const auto pieces = BodyPieces(text);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], std::string(74, 'a') + "=");
  EXPECT_EQ(pieces[1], std::string(74, 'a') + "=");
  EXPECT_EQ(pieces[2], std::string(52, 'a'));
}

TEST(QuotedPrintable, AnEscapeIsNeverSplitAndAlwaysLeavesRoomForTheSoftBreak) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      // 71 plain bytes and an escape fill 74 characters: the soft break still fits.
      {std::string(71, 'a') + "\xe9" + "b", {std::string(71, 'a') + "=E9=", "b"}},
      // After 72 plain bytes an escape would leave no room for the soft break.
      {std::string(72, 'a') + "\xe9", {std::string(72, 'a') + "=", "=E9"}},
      {std::string(73, 'a') + "\xe9", {std::string(73, 'a') + "=", "=E9"}},
      // Exactly 74 plain bytes then the end: no soft break on the last piece.
      {std::string(74, 'a'), {std::string(74, 'a')}},
      {std::string(75, 'a'), {std::string(74, 'a') + "=", "a"}},
  };
  // The whole vectors are compared, so both the number of pieces and each piece must match; the
  // input is printed on failure.
  for (const auto& c : cases) EXPECT_EQ(BodyPieces(c.text), c.pieces) << c.text;
}

TEST(QuotedPrintable, EscapesControlBytesEqualsSignAndBytesFrom127Up) {
  struct Case {
    std::string_view text;
    std::string_view encoded;
  } cases[] = {
      {"a\tb", "a=09b"},
      {"line\r\nnext", "line=0D=0Anext"},
      {"a=b", "a=3Db"},
      {std::string_view("\0", 1), "=00"},
      {"\x7f\x80\xff", "=7F=80=FF"},
      {" ends in spaces  ", " ends in spaces  "},
      {"~!?_.", "~!?_."},
  };
  // Every case fits in one piece, so position must end exactly one past the last byte. Tab, CR,
  // LF, "=", NUL and bytes from 127 up are escaped, while plain spaces, including trailing ones,
  // are kept.
  for (const auto& c : cases) {
    int position = 1;
    EXPECT_EQ(EncodeLineQuotedPrintable(c.text, 75, kNone, false, position, true), c.encoded);
    EXPECT_EQ(position, static_cast<int>(c.text.size()) + 1);
  }
}

TEST(QuotedPrintable, ExtraCharactersAreEscapedAndListedSpacesMayBecomeUnderscores) {
  struct Case {
    std::string_view name;
    std::string_view extra;
    bool spaceAsUnderscore;
    std::string_view encoded;  // of "a b_c.d"
  } cases[] = {
      {"no extra characters", "", true, "a b_c.d"},
      {"space listed, as underscore", " ", true, "a_b_c.d"},
      {"space listed, kept as escape", " ", false, "a=20b_c.d"},
      {"underscore and full stop listed", "_.", false, "a b=5Fc=2Ed"},
      {"header word set", " =?_.", true, "a_b=5Fc=2Ed"},
  };
  // Each case encodes the same seven bytes "a b_c.d"; only the extra set and the underscore flag
  // change. In the last case a listed space becomes "_" while a real "_" becomes "=5F", so a
  // decoder that reads "_" as a space can still tell the two apart.
  for (const auto& c : cases) {
    int position = 1;
    EXPECT_EQ(EncodeLineQuotedPrintable("a b_c.d", 75, SetOf(c.extra), c.spaceAsUnderscore, position, true), c.encoded)
        << c.name;
  }
}

// Position 101 starts at the 101st byte, leaving 200 'x' and the final byte. The limit of 10 has
// no effect when limiting is off, and position ends at 302, one past all 301 bytes.
TEST(QuotedPrintable, UnlimitedTakesTheRestOfTheTextWithoutSoftBreak) {
  const std::string text = std::string(300, 'x') + "\xe9";
  int position = 101;
  const std::string piece = EncodeLineQuotedPrintable(text, 10, kNone, false, position, false);
  EXPECT_EQ(piece, std::string(200, 'x') + "=E9");
  EXPECT_EQ(position, 302);
}

// Position 4 on a three-byte text is one past the end: nothing is encoded and position is left as
// it was.
TEST(QuotedPrintable, APositionPastTheEndGivesAnEmptyPiece) {
  int position = 4;
  EXPECT_EQ(EncodeLineQuotedPrintable("abc", 75, kNone, false, position, true), "");
  EXPECT_EQ(position, 4);
}

// The escape "=E9" needs three characters plus room for a soft break. With a limit of 3 or 1 only
// "=" is written; with 0 or less, nothing is written. Position stays at 1 in every case, so
// callers must check for progress, as BodyPieces does.
TEST(QuotedPrintable, ACapacityTooSmallForAnyByteTakesNothingAndStaysWithinIt) {
  struct Case {
    int maxLen;
    std::string_view piece;
  } cases[] = {{3, "="}, {1, "="}, {0, ""}, {-4, ""}};
  for (const auto& c : cases) {
    int position = 1;
    EXPECT_EQ(EncodeLineQuotedPrintable("\xe9", c.maxLen, kNone, false, position, true), c.piece) << c.maxLen;
    EXPECT_EQ(position, 1);
  }
}

// Lengths run from 50 to 50 + 39 * 37 = 1493. Each piece must be at most 75 printable ASCII
// characters with no CR, LF or TAB. Pieces are decoded with underscores kept as they are, and
// their concatenation must give back the input.
TEST(QuotedPrintable, BodyPiecesOfAnyBytesStayShortAndDecodeBack) {
  for (unsigned seed = 0; seed < 40; ++seed) {
    const std::string text = reference::RandomBytes(50 + seed * 37, seed);
    const auto pieces = BodyPieces(text);
    std::string decoded;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::string& piece = pieces[i];
      ASSERT_LE(piece.size(), 75u);
      ASSERT_EQ(piece.find_first_of("\r\n\t"), std::string::npos);
      for (char c : piece) ASSERT_TRUE(c >= 32 && c <= 126) << "seed " << seed;
      // Every piece but the last ends in a soft break (escapes end in a hex digit).
      ASSERT_EQ(i + 1 < pieces.size(), piece.ends_with("=")) << piece;
      const auto bytes = reference::DecodeQuotedPrintable(piece, false);
      ASSERT_TRUE(bytes.has_value()) << piece;
      decoded += *bytes;
    }
    EXPECT_EQ(decoded, text) << "seed " << seed;
  }
}

// --- Unsafe bytes --------------------------------------------------------------------------------

TEST(UnsafeChars, OnlyTabLineBreaksAndPrintableAsciiAreSafe) {
  // Each case is checked through both the string_view form and the NUL-terminated form. The cases
  // hold no NUL, so both forms see the same bytes.
  struct Case {
    std::string_view text;
    bool unsafe;
  } cases[] = {
      {"", false},
      {"\t\r\n", false},
      {" plain ASCII ~ text!", false},
      {"\x7f", true},
      {"caf\xe9", true},
      {"\x80", true},
      {"\xff", true},
      {"\x1b[0m", true},
      {"\v", true},
      {"\f", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasUnsafeChars(c.text), c.unsafe) << c.text;
    EXPECT_EQ(HasUnsafeChars(std::string(c.text).c_str()), c.unsafe) << c.text;
  }
  // The exhaustive loop pins the safe set exactly: bytes 9, 10, 13 and 32 to 126.
  for (int byte = 0; byte < 256; ++byte) {
    const bool safe = byte == 9 || byte == 10 || byte == 13 || (byte >= 32 && byte <= 126);
    EXPECT_EQ(HasUnsafeChars(std::string(1, static_cast<char>(byte))), !safe) << byte;
  }
}

// The array holds "safe", a NUL and 0xE9. The pointer form stops at the NUL and sees only "safe".
// The view of sizeof - 1 bytes drops only the terminator, so it sees both the NUL and 0xE9. A null
// pointer counts as holding no unsafe bytes.
TEST(UnsafeChars, TheNulTerminatedFormStopsAtTheFirstNul) {
  const char text[] = "safe\0\xe9";
  EXPECT_FALSE(HasUnsafeChars(text));
  EXPECT_TRUE(HasUnsafeChars(std::string_view(text, sizeof text - 1)));  // NUL itself is unsafe
  EXPECT_FALSE(HasUnsafeChars(static_cast<const char*>(nullptr)));
}

}  // namespace
