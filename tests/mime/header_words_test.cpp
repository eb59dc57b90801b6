/*
 * Tests HdrEncodeInLine, which turns header text into encoded words of the form
 * =?charset?B|Q?text?=. The tests cover the errors it throws for bad arguments, exact results for
 * short inputs, and how it splits long inputs into several words. The Encode helper re-reads each
 * result with an independent splitter and decoder, so the folding tests check word lengths and
 * round trips without relying on the encoder itself.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "mime/mime_utils.h"
#include "tests/mime/reference_codecs.h"

namespace {

const std::string kIso = "iso-8859-1";

// Returns the message of the runtime_error that HdrEncodeInLine throws, or "no error" when the
// call succeeds.
std::string ErrorOf(char encType, std::string_view charSet) {
  try {
    HdrEncodeInLine("caf\xe9", MailSpecials, encType, charSet, 66, true);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

// A charset name shorter than four characters is refused before the encoding letter is looked at,
// so 'x' with "abc" reports the charset. Only an upper-case 'B' or 'Q' is accepted.
TEST(HeaderWords, RefusesAShortCharsetFirstThenABadEncodingLetter) {
  struct Case {
    char encType;
    std::string_view charSet;
    std::string_view message;
  } cases[] = {
      {'Q', "", "Function 'HdrEncodeInLine', invalid CharSet: "},
      {'B', "utf", "Function 'HdrEncodeInLine', invalid CharSet: utf"},
      {'x', "abc", "Function 'HdrEncodeInLine', invalid CharSet: abc"},
      {'q', "iso-8859-1", "Function 'HdrEncodeInLine', invalid EncType: q"},
      {'b', "utf-8x", "Function 'HdrEncodeInLine', invalid EncType: b"},
      {'U', "utf-8x", "Function 'HdrEncodeInLine', invalid EncType: U"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.encType, c.charSet), c.message);
  EXPECT_EQ(ErrorOf('Q', "utf8"), "no error");
}

TEST(HeaderWords, ThePrefixShowsTheCharsetInLowerCase) {
  EXPECT_TRUE(HdrEncodeInLine("\xe9", MailSpecials, 'Q', "ISO-8859-1", 66, true).starts_with("=?iso-8859-1?Q?"));
  EXPECT_TRUE(HdrEncodeInLine("\xe9", MailSpecials, 'B', "Windows-1252", 66, false).starts_with("=?windows-1252?B?"));
}

TEST(HeaderWords, ExactFormsOfShortTexts) {
  struct Case {
    std::string_view input;
    char encType;
    std::string_view expected;
  } cases[] = {
      {"", 'B', "=?iso-8859-1?B?\?="},
      {"", 'Q', ""},
      {"caf\xe9", 'B', "=?iso-8859-1?B?Y2Fm6Q==?="},
      {"caf\xe9", 'Q', "=?iso-8859-1?Q?caf=E9?="},
      {"   ", 'Q', "=?iso-8859-1?Q?___?="},
      {"a_b?c=d", 'Q', "=?iso-8859-1?Q?a=5Fb=3Fc=3Dd?="},
      {"R\xe9n\xe9 (Dupont).", 'Q', "=?iso-8859-1?Q?R=E9n=E9_=28Dupont=29=2E?="},
  };
  for (const auto& c : cases) EXPECT_EQ(HdrEncodeInLine(c.input, MailSpecials, c.encType, kIso, 66, true), c.expected);
}

struct Layout {
  std::vector<reference::EncodedWord> words;
  std::string decoded;
};

// Encodes the input, then splits and decodes the result with the reference codecs. It returns an
// empty Layout if either step fails, so the expectations after it simply fail.
Layout Encode(std::string_view input, char encType, std::string_view charSet, int maxCol, bool doFold) {
  const std::string value = HdrEncodeInLine(input, MailSpecials, encType, charSet, maxCol, doFold);
  const auto words = reference::SplitEncodedWords(value);
  const auto decoded = reference::DecodeEncodedWords(value);
  EXPECT_TRUE(words && decoded) << value;
  if (!words || !decoded) return {};
  return {*words, *decoded};
}

// The word frame "=?iso-8859-1?B?" plus "?=" takes 17 columns, which leaves 48 base64 characters
// for 36 bytes: 17 + 48 = 65. So 100 bytes become words of 36, 36 and 28 bytes.
TEST(HeaderWords, WithIso88591AtColumn66AWordHolds36BytesInBAndStaysBelow66InQ) {
  const std::string input = reference::RandomBytes(100, 3);
  const auto b = Encode(input, 'B', kIso, 66, true);
  ASSERT_EQ(b.words.size(), 3u);  // 36 + 36 + 28 bytes
  EXPECT_EQ(b.words[0].word.size(), 65u);
  EXPECT_EQ(b.words[0].text.size(), 48u);
  EXPECT_EQ(b.decoded, input);

  // Each 0xE9 becomes "=E9" in Q, so 16 of them fill the same 48 columns of text.
  const auto q = Encode(std::string(200, '\xe9'), 'Q', kIso, 66, true);
  for (const auto& word : q.words) EXPECT_LE(word.word.size(), 65u);
  EXPECT_EQ(q.words[0].text.size(), 48u);  // 16 escapes
}

// With doFold false, the column is ignored even at 30.
TEST(HeaderWords, WithoutFoldingEitherFormGivesOneWordHoweverLong) {
  const std::string input = reference::RandomBytes(500, 4);
  for (char encType : {'B', 'Q'}) {
    const auto layout = Encode(input, encType, kIso, 30, false);
    EXPECT_EQ(layout.words.size(), 1u) << encType;
    EXPECT_EQ(layout.decoded, input) << encType;
  }
}

TEST(HeaderWords, AFoldingColumnBelow25IsTakenAs25) {
  const std::string input = reference::RandomBytes(120, 5);
  for (char encType : {'B', 'Q'}) {
    EXPECT_EQ(HdrEncodeInLine(input, MailSpecials, encType, kIso, 10, true),
              HdrEncodeInLine(input, MailSpecials, encType, kIso, 25, true))
        << encType;
  }
}

// Every folded result decodes back to its input with an independent decoder, keeps each word
// within its column and shows nothing in a Q word that could end it or be read as a special.
TEST(HeaderWords, FoldedWordsDecodeBackAndKeepTheirColumn) {
  // This set holds the space, the tab, the Q specials, '_', '?', '=' and bytes 0x01, 0xE9 and
  // 0xFF, so every escaping rule is exercised.
  const std::string printable = " abcXYZ019_?=.,;:()<>@\\\"[]\t\xe9\xff\x01";
  for (int maxCol : {25, 40, 63, 66, 70, 200}) {
    for (unsigned seed = 0; seed < 10; ++seed) {
      const std::string input = reference::RandomBytes(1 + seed * 23, seed, seed % 2 ? printable : "");
      for (char encType : {'B', 'Q'}) {
        const auto layout = Encode(input, encType, kIso, maxCol, true);
        ASSERT_EQ(layout.decoded, input) << encType << " maxCol " << maxCol << " seed " << seed;
        // A B word may reach maxCol, while a Q word must stay one column below it.
        const std::size_t limit = encType == 'B' ? maxCol : maxCol - 1;
        for (std::size_t i = 0; i < layout.words.size(); ++i) {
          const auto& word = layout.words[i];
          EXPECT_LE(word.word.size(), limit) << word.word;
          EXPECT_EQ(word.charset, kIso);
          if (encType == 'B' && i + 1 < layout.words.size()) {
            // Pads may appear only in the last B word, so each earlier word holds a whole number
            // of 3-byte groups.
            EXPECT_EQ(word.text.find('='), std::string::npos) << "pad before the last word: " << word.word;
          }
          if (encType == 'Q') {
            EXPECT_EQ(word.text.find_first_of(" ?.,;:()<>@\\\"[]\t"), std::string::npos) << word.word;
            EXPECT_FALSE(word.text.ends_with("=")) << "soft break left in " << word.word;
          }
        }
      }
    }
  }
}

// A 90-character charset name leaves no room for any byte within column 76. Every byte must still
// end up in some word and decode back.
TEST(HeaderWords, ACharsetNameTooLongForAnyByteStillEndsWithEverythingEncoded) {
  const std::string longCharset(90, 'x');
  const std::string input = "a\xe9 b";
  for (char encType : {'B', 'Q'}) {
    const auto layout = Encode(input, encType, longCharset, 76, true);
    EXPECT_EQ(layout.decoded, input) << encType;
    EXPECT_FALSE(layout.words.empty());
  }
}

}  // namespace
