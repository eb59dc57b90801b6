// How typed texts, file texts and addresses become the bytes and labels a message carries.
#include "app/text/outgoing_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/send/outgoing_address.h"
#include "app/text/windows1252.h"
#include "smtp/smtp_address.h"
#include "tests/mime/reference_codecs.h"

namespace {

// One row of the typed-text table: what names the case in failure output, utf8 is the text as
// typed, and bytes and charset are what TypedText must return for it.
struct TypedCase {
  const char* what;
  std::string utf8;
  std::string bytes;
  std::string charset;
};

// The table gives the rule. A text whose characters all fit Latin-1 is labelled iso-8859-1, and so
// is the empty text. One that needs a character Windows-1252 adds in 0x80–0x9F (œ becomes 0x9C, €
// becomes 0x80) is labelled windows-1252. Anything else stays as its UTF-8 bytes labelled utf-8. A
// single emoji therefore sends the whole text as UTF-8, its é included.
TEST(OutgoingText, TypedTextKeepsWindows1252WhereItFitsAndUtf8Elsewhere) {
  const TypedCase cases[] = {
      {"ASCII", "Rapport 2024", "Rapport 2024", "iso-8859-1"},
      {"Latin-1", "Rapport d'activit\xC3\xA9", "Rapport d'activit\xE9", "iso-8859-1"},
      {"euro and oe", "\xC5\x93uvre \xE2\x82\xAC", "\x9Cuvre \x80", "windows-1252"},
      {"Russian", "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82", "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82", "utf-8"},
      {"Chinese", "\xE6\x8A\xA5\xE5\x91\x8A", "\xE6\x8A\xA5\xE5\x91\x8A", "utf-8"},
      {"emoji beside Latin-1", "\xE2\x9C\x85 \xC3\xA9t\xC3\xA9", "\xE2\x9C\x85 \xC3\xA9t\xC3\xA9", "utf-8"},
      {"empty", "", "", "iso-8859-1"},
  };
  for (const TypedCase& c : cases) {
    const LabelledText text = TypedText(c.utf8);
    EXPECT_EQ(text.bytes, c.bytes) << c.what;
    EXPECT_EQ(text.charset, c.charset) << c.what;
  }
}

// Lines read from a file are labelled from all lines together. ASCII or no lines at all gives
// iso-8859-1, and lines that are all valid UTF-8 give utf-8. Once one line is not valid UTF-8, the
// file is read as single-byte: windows-1252 in these cases when a byte in 0x80–0x9F appears,
// iso-8859-1 otherwise. So "\xC3\xA9" beside "\x80" is no longer taken as é.
TEST(OutgoingText, FileLinesAreLabelledForWhatTheyHold) {
  const struct {
    const char* what;
    std::vector<std::string> lines;
    std::string charset;
  } cases[] = {
      {"ASCII", {"one", "two"}, "iso-8859-1"},
      {"no lines", {}, "iso-8859-1"},
      {"UTF-8", {"plain", "accentu\xC3\xA9" "e"}, "utf-8"},
      {"Latin-1", {"accentu\xE9" "e"}, "iso-8859-1"},
      {"Windows-1252", {"\x80 5", "\x9C"}, "windows-1252"},
      {"UTF-8 then a Windows-1252 line", {"\xC3\xA9", "\x80"}, "windows-1252"},
      {"UTF-8 then a Latin-1 line", {"\xC3\xA9", "\xE9t\xE9"}, "iso-8859-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(SurveyOf(c.lines).Charset(), c.charset) << c.what;
  // Valid UTF-8 is returned as it is; other text is read as Windows-1252, so 0xE9 becomes C3 A9
  // (é) and 0x80 becomes E2 82 AC (€).
  EXPECT_EQ(FileTextAsUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(FileTextAsUtf8("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
}

// Encoded words of at most 75 columns, each of whole characters, together the text's bytes.
TEST(OutgoingText, HeaderTextIsEncodedWordsOfWholeCharacters) {
  const auto repeated = [](const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
  };
  // Apart from the first, each text is longer than one 75-column word can hold. Between them they
  // use characters of two, three and four UTF-8 bytes, so a split falling inside a character would
  // leave invalid UTF-8 in one word.
  const std::string texts[] = {
      "R\xC3\xA9union", repeated("\xE6\x8A\xA5\xE5\x91\x8A", 20), repeated("\xF0\x9F\x98\x80 ", 15),
      repeated("\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82 ", 9), "\xC3\xA9" + repeated("a.b", 40),
  };
  for (const std::string& utf8 : texts) {
    const LabelledText text = TypedText(utf8);
    const std::string value = HeaderText(text);
    const auto words = reference::SplitEncodedWords(value);
    ASSERT_TRUE(words) << value;
    std::string joined;
    for (const reference::EncodedWord& word : *words) {
      // 75 columns is the RFC 2047 limit for a single encoded word.
      EXPECT_LE(word.word.size(), 75u) << word.word;
      EXPECT_EQ(word.charset, text.charset);
      const auto bytes = reference::DecodeQuotedPrintable(word.text, true);
      ASSERT_TRUE(bytes) << word.word;
      // Only utf-8 words can end inside a character; in a single-byte charset each byte is a whole
      // character.
      if (text.charset == "utf-8") {
        EXPECT_TRUE(IsValidUtf8(*bytes)) << word.word;
      }
      joined += *bytes;
    }
    // The decoded words concatenated give back exactly the labelled bytes, so no byte is lost or
    // repeated at a split.
    EXPECT_EQ(joined, text.bytes);
  }
  // ASCII text, even with a comma, dots and parentheses, comes back unchanged rather than encoded.
  // A Latin-1 text becomes one Q word, where é is =E9, è is =E8 and the space is an underscore.
  EXPECT_EQ(HeaderText(TypedText("Plain ASCII, (with) specials.")), "Plain ASCII, (with) specials.");
  EXPECT_EQ(HeaderText(TypedText("caf\xC3\xA9 cr\xC3\xA8me")), "=?iso-8859-1?Q?caf=E9_cr=E8me?=");
}

// typed is the address as typed, text is what the header carries, and needsSmtpUtf8 says whether
// sending it needs the SMTPUTF8 extension.
struct AddressCase {
  const char* what;
  std::string typed;
  std::string text;
  bool needsSmtpUtf8;
};

// A non-ASCII domain label becomes its Punycode A-label (bücher becomes xn--bcher-kva) and does
// not by itself need SMTPUTF8. A non-ASCII local part stays UTF-8 and sets needsSmtpUtf8. A
// non-ASCII display name goes out as encoded words: iso-8859-1 when Latin-1 holds it, utf-8
// otherwise.
TEST(OutgoingAddress, DomainsBecomeALabelsAndDisplayNamesEncodedWords) {
  const AddressCase cases[] = {
      {"ASCII as typed", "Jane Doe <jane@example.test>", "Jane Doe <jane@example.test>", false},
      {"ASCII bare", "jane@example.test", "jane@example.test", false},
      {"IDN domain", "jose@b\xC3\xBC" "cher.example", "jose@xn--bcher-kva.example", false},
      {"Latin-1 name, IDN domain", "Jos\xC3\xA9 <jose@b\xC3\xBC" "cher.example>",
       "=?iso-8859-1?Q?Jos=E9?= <jose@xn--bcher-kva.example>", false},
      {"UTF-8 local part", "jos\xC3\xA9@b\xC3\xBC" "cher.example", "jos\xC3\xA9@xn--bcher-kva.example", true},
      {"Chinese", "\xE7\x94\xA8\xE6\x88\xB7@\xE4\xBE\x8B\xE5\xAD\x90.\xE5\xB9\xBF\xE5\x91\x8A",
       "\xE7\x94\xA8\xE6\x88\xB7@xn--fsqu00a.xn--4rr70v", true},
      {"quoted ASCII name, IDN domain", "\"Doe, Jane\" <jane@b\xC3\xBC" "cher.example>",
       "\"Doe, Jane\" <jane@xn--bcher-kva.example>", false},
      {"Russian name, ASCII address", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD <ivan@example.test>",
       "=?utf-8?Q?=D0=98=D0=B2=D0=B0=D0=BD?= <ivan@example.test>", false},
  };
  for (const AddressCase& c : cases) {
    const OutgoingAddress address = OutgoingAddressOf(c.typed);
    EXPECT_EQ(address.text, c.text) << c.what;
    EXPECT_EQ(address.needsSmtpUtf8, c.needsSmtpUtf8) << c.what;
  }
  // The empty label between the two dots has no A-label, so the address throws AddressError.
  EXPECT_THROW(OutgoingAddressOf("a@b\xC3\xBC" "cher..example"), AddressError);
}

// A label of a host name neither starts nor ends with a hyphen: such a domain has no A-label,
// and the address is refused with a reason rather than sent.
TEST(OutgoingAddress, ADomainLabelWithAnEdgeHyphenIsRefused) {
  // The hyphen sits at the start or end of a label in several places: the first label, the last
  // label, a middle label, inside angle brackets after a display name, and in a domain typed
  // wholly in non-ASCII characters.
  for (const std::string typed : {"x@-b\xC3\xBC" "cher.de", "x@b\xC3\xBC" "cher-.de", "x@mail.-b\xC3\xBC" "cher.de",
                                  "x@b\xC3\xBC" "cher.-de", "Jos\xC3\xA9 <x@-b\xC3\xBC" "cher.de>",
                                  "x@\xE4\xBE\x8B\xE5\xAD\x90\xE3\x80\x82-\xE5\xB9\xBF"}) {
    SCOPED_TRACE(typed);
    try {
      OutgoingAddressOf(typed);
      ADD_FAILURE() << "accepted";
    } catch (const AddressError& error) {
      // The refusal is recognised by the part of its French wording that names the edge hyphen.
      EXPECT_NE(std::string(error.what()).find("commence ou finit par un tiret"), std::string::npos) << error.what();
    }
  }
  // A hyphen inside a label is fine.
  EXPECT_EQ(OutgoingAddressOf("x@b\xC3\xBC" "-cher.de").text, "x@xn--b-cher-3ya.de");
}

// ASCII display names holding RFC 5322 specials go out as quoted strings, so that a reader sees
// one address with the name as typed; a name quoted already is left alone.
TEST(OutgoingAddress, AsciiDisplayNamesWithSpecialsAreQuoted) {
  const AddressCase cases[] = {
      {"plain", "Jean Dupont <qtest@quill.test>", "Jean Dupont <qtest@quill.test>", false},
      {"comma", "Dupont, Jean <qtest@quill.test>", "\"Dupont, Jean\" <qtest@quill.test>", false},
      {"dot", "J. Dupont <qtest@quill.test>", "\"J. Dupont\" <qtest@quill.test>", false},
      {"quote", "Jean \"Jo\" Dupont <qtest@quill.test>", "\"Jean \\\"Jo\\\" Dupont\" <qtest@quill.test>", false},
      {"backslash", "Dupont\\Jean <qtest@quill.test>", "\"Dupont\\\\Jean\" <qtest@quill.test>", false},
      {"parentheses", "Jean (bureau) <qtest@quill.test>", "\"Jean (bureau)\" <qtest@quill.test>", false},
      {"semicolon and colon", "Service: vente; nord <qtest@quill.test>",
       "\"Service: vente; nord\" <qtest@quill.test>", false},
      {"already quoted", "\"Dupont, Jean\" <qtest@quill.test>", "\"Dupont, Jean\" <qtest@quill.test>", false},
      {"already quoted with escapes", "\"Bob \\\"B\\\" O\\\\N\" <qtest@quill.test>",
       "\"Bob \\\"B\\\" O\\\\N\" <qtest@quill.test>", false},
      {"bare address", "qtest@quill.test", "qtest@quill.test", false},
      {"comment form", "qtest@quill.test (Dupont, Jean)", "qtest@quill.test (Dupont, Jean)", false},
      {"non-ASCII with a comma: encoded words", "Dupont, J\xC3\xA9r\xC3\xB4me <qtest@quill.test>",
       "=?iso-8859-1?Q?Dupont=2C_J=E9r=F4me?= <qtest@quill.test>", false},
  };
  for (const AddressCase& c : cases) {
    const OutgoingAddress address = OutgoingAddressOf(c.typed);
    EXPECT_EQ(address.text, c.text) << c.what;
    // Parsing each result back must yield the one mailbox, so no comma, colon or semicolon in the
    // name was read as an address separator or group.
    EXPECT_EQ(ParseAddress(address.text).mailbox, "qtest@quill.test") << c.what;
  }
}

}  // namespace
