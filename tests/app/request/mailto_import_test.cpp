/*
 * Checks how a mailto link taken from the clipboard fills the recipient, subject and body of a
 * request. It also checks that the link is refused when it is not mailto text or when it would
 * make the send read a local file. Each case starts from a request with every field set, so a
 * field the link does not give, and every field on refusal, must keep its old text.
 * OneLineFieldText, tested last, keeps the text before the first line break.
 */
#include "app/request/mailto_import.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kUnchanged = nullptr;

struct MailtoCase {
  const char* name;
  std::string clipboard;
  // For the notMailto and namesLocalFile rows all three fields expect kUnchanged, so a refused
  // link writes nothing at all.
  MailtoImport result;
  const char* recipient;  // kUnchanged: the field keeps its text
  const char* subject;
  const char* body;
};

// The scheme matches in any case but only at the very start of the text, and the address runs to
// the first "?". Only a first parameter named subject is read, and a second one named body takes
// everything after it. Escapes are decoded once, with a lone % or a bad pair left as written:
// NoDoubleDecoding turns "%2520" into "%20" and "%%2020" into "% 20".
const MailtoCase kCases[] = {
    {"SchemeInCapitals", "MAILTO:sales", MailtoImport::accepted, "sales", kUnchanged, kUnchanged},
    {"SubjectAndBody", "mailto:sales?subject=Hello%20world&body=Hi%20there", MailtoImport::accepted, "sales",
     "Hello world", "Hi there"},
    {"BodyFirstIsIgnored", "mailto:sales?body=Hi", MailtoImport::accepted, "sales", kUnchanged, kUnchanged},
    {"OtherSecondParameter", "mailto:sales?subject=Hi&cc=desk", MailtoImport::accepted, "sales", "Hi", kUnchanged},
    {"BodyTakesTheRest", "mailto:sales?subject=Hi&body=x&cc=desk", MailtoImport::accepted, "sales", "Hi",
     "x&cc=desk"},
    {"SeveralAddressesAsOneText", "mailto:sales,desk", MailtoImport::accepted, "sales,desk", kUnchanged, kUnchanged},
    // Every escape is a byte of UTF-8 text, in every field; a line break is kept in the body only.
    {"EscapesAreUtf8", "mailto:jos%C3%a9@b%C3%BCcher.example?subject=Caf%C3%A9%20%E2%82%AC&body=a%0D%0Ab",
     MailtoImport::accepted, "jos\xC3\xA9@b\xC3\xBC" "cher.example", "Caf\xC3\xA9 \xE2\x82\xAC", "a\r\nb"},
    {"LineBreaksInOneLineFieldsAreSpaces", "mailto:a%0D%0Ab?subject=one%0Atwo%0Dthree%0D%0A&body=x%0Ay",
     MailtoImport::accepted, "a b", "one two three ", "x\ny"},
    {"EscapesThatAreNotUtf8AreWindows1252", "mailto:sales?subject=%E9t%E9%20%80", MailtoImport::accepted, "sales",
     "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", kUnchanged},
    {"MalformedEscapesStay", "mailto:sales?subject=100%&body=%zz%4", MailtoImport::accepted, "sales", "100%",
     "%zz%4"},
    {"EscapedSeparatorsDoNotSplit", "mailto:a%26b?subject=x%26body%3Dy", MailtoImport::accepted, "a&b", "x&body=y",
     kUnchanged},
    {"NoDoubleDecoding", "mailto:a%2520b?subject=%%2020", MailtoImport::accepted, "a%20b", "% 20", kUnchanged},
    {"AdjacentSpaces", "mailto:a%20%20b", MailtoImport::accepted, "a  b", kUnchanged, kUnchanged},
    {"NamesInAnyCase", "mailto:sales?SUBJECT=Hi&Body=Yo", MailtoImport::accepted, "sales", "Hi", "Yo"},
    {"EmptyAddress", "mailto:", MailtoImport::accepted, "", kUnchanged, kUnchanged},
    {"EmptySubjectAndBody", "mailto:sales?subject=&body=", MailtoImport::accepted, "sales", "", ""},
    {"EncodedQuestionMarkDoesNotSplit", "mailto:sales%3Fsubject=x", MailtoImport::accepted, "sales?subject=x",
     kUnchanged, kUnchanged},
    {"CutAtFirstLineBreak", "mailto:sales?subject=Hi\r\nsecond line", MailtoImport::accepted, "sales", "Hi",
     kUnchanged},
    {"CutAtLoneLineFeed", "mailto:sales?subject=Hi&body=a\nb", MailtoImport::accepted, "sales", "Hi", "a"},
    {"SchemeWithoutColon", "mailto", MailtoImport::notMailto, kUnchanged, kUnchanged, kUnchanged},
    {"OtherScheme", "http://example.org/", MailtoImport::notMailto, kUnchanged, kUnchanged, kUnchanged},
    {"EmptyClipboard", "", MailtoImport::notMailto, kUnchanged, kUnchanged, kUnchanged},
    {"SchemeOnSecondLine", "\nmailto:sales", MailtoImport::notMailto, kUnchanged, kUnchanged, kUnchanged},
    {"LeadingSpace", " mailto:sales", MailtoImport::notMailto, kUnchanged, kUnchanged, kUnchanged},
    // A link may only supply text, never a file for the send to read.
    {"BodyNamingAFile", "mailto:x@evil?subject=hi&body=-f/home/u/.ssh/id_rsa", MailtoImport::namesLocalFile,
     kUnchanged, kUnchanged, kUnchanged},
    {"BodyNamingAFileInCapitals", "mailto:x@evil?subject=hi&body=-Fsecret.txt", MailtoImport::namesLocalFile,
     kUnchanged, kUnchanged, kUnchanged},
    {"RecipientNamingAListFile", "mailto:-x/etc/passwd", MailtoImport::namesLocalFile, kUnchanged, kUnchanged,
     kUnchanged},
    {"RecipientNamingAPerLineFile", "mailto:-Ylist.txt?subject=hi", MailtoImport::namesLocalFile, kUnchanged,
     kUnchanged, kUnchanged},
    {"EscapedFilePrefix", "mailto:x@evil?subject=hi&body=%2Dfsecret.txt", MailtoImport::namesLocalFile, kUnchanged,
     kUnchanged, kUnchanged},
    {"PrefixInSubjectIsPlainText", "mailto:sales?subject=-fine", MailtoImport::accepted, "sales", "-fine",
     kUnchanged},
    {"IgnoredBodyIsNotChecked", "mailto:sales?body=-fsecret", MailtoImport::accepted, "sales", kUnchanged,
     kUnchanged},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const MailtoCase& c, std::ostream* os) { *os << c.name; }

class ImportMailtoTest : public testing::TestWithParam<MailtoCase> {};

// The file check runs on decoded text: a body starting with -f or -F, or a recipient starting with
// -x or -Y, is refused even when the dash is escaped as %2D. The same prefix in a subject, or in a
// body the import ignores, passes.
TEST_P(ImportMailtoTest, FillsOnlyWhatTheLinkGives) {
  const MailtoCase& c = GetParam();
  MessageRequest before;
  before.sender = "me@example.org";
  before.server = "relay";
  before.userName = "me";
  before.password = "secret";
  before.authenticate = true;
  before.subject = "old subject";
  before.body = "old body";
  before.recipient = "old recipient";

  // A copy, so each field can be compared with its earlier text after the import changes request
  // in place.
  MessageRequest request = before;
  EXPECT_EQ(ImportMailto(c.clipboard, request), c.result);

  EXPECT_EQ(request.recipient, c.recipient ? c.recipient : before.recipient);
  EXPECT_EQ(request.subject, c.subject ? c.subject : before.subject);
  EXPECT_EQ(request.body, c.body ? c.body : before.body);
  // The link may touch only the recipient, subject and body; the sender, server, login and
  // password stay, and authenticate stays true.
  EXPECT_EQ(request.sender, before.sender);
  EXPECT_EQ(request.server, before.server);
  EXPECT_EQ(request.userName, before.userName);
  EXPECT_EQ(request.password, before.password);
  EXPECT_TRUE(request.authenticate);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImportMailtoTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each of CR, LF and CRLF ends the kept text, while a space does not.
TEST(OneLineFieldText, KeepsTheFirstLine) {
  EXPECT_EQ(OneLineFieldText("mailto:a\r\nb"), "mailto:a");
  EXPECT_EQ(OneLineFieldText("mailto:a\rb"), "mailto:a");
  EXPECT_EQ(OneLineFieldText("mailto:a\nb"), "mailto:a");
  EXPECT_EQ(OneLineFieldText("mailto:a b"), "mailto:a b");
}

}  // namespace
