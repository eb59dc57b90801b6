/*
 * Checks how program arguments become a message request and a few decisions. ArgumentsAsText turns
 * argv into UTF-8 parameters, and ReadCommandLineParameters fills the sender, server, user name,
 * subject, body and recipient from them. ReadCommandLineParameters also reports whether to arm the
 * watchdog and whether to send in batch. NoTestLineFault explains why a line holding NoTest is not
 * a batch line. Every table case starts from the same prefilled request, so a field the case
 * leaves alone must keep its earlier text, and the password and login flag must never change.
 */
#include "app/request/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// One row of the parameterized test: the raw parameters, the request they should leave behind, and
// the three decisions expected back.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> arguments;
  MessageRequest expected;  // starts from PrefilledRequest()
  // Counts only non-empty parameters: in EmptySubjectSkipped six arguments give 5, and each text
  // after the empty one moves up a field, so NoTest lands in the recipient.
  int parameterCount;
  bool armWatchdog;
  bool batchSend;
};

// A request with fields already filled, to show which ones the command line replaces.
MessageRequest PrefilledRequest() {
  MessageRequest request;
  // A user name that is already present shows whether the server parameter replaces it: without a
  // slash it stays previous-user, and with "relay/" it becomes empty.
  request.userName = "previous-user";
  request.password = "secret";
  return request;
}

// The password "secret" carries over from the prefilled request; userName is passed explicitly, as
// "previous-user" where the server text has no user part.
MessageRequest Expect(std::string sender, std::string server, std::string userName, std::string subject,
                      std::string body, std::string recipient) {
  MessageRequest request = PrefilledRequest();
  request.sender = std::move(sender);
  request.server = std::move(server);
  request.userName = std::move(userName);
  request.subject = std::move(subject);
  request.body = std::move(body);
  request.recipient = std::move(recipient);
  return request;
}

const std::string kLongUser(300, 'u');

// Joins count copies; with the two-byte é below it gives 600 bytes for 300 characters.
std::string Repeated(std::string_view text, int count) {
  std::string repeated;
  for (int i = 0; i < count; ++i) repeated += text;
  return repeated;
}

const CommandLineCase kCases[] = {
    {"SixWithNoTestIsBatch", {"a@x", "relay", "Subj", "Body", "b@y", "NoTest"},
     Expect("a@x", "relay", "previous-user", "Subj", "Body", "b@y"), 6, true, true},
    {"NoTestInCapitals", {"a@x", "relay", "Subj", "Body", "b@y", "NOTEST"},
     Expect("a@x", "relay", "previous-user", "Subj", "Body", "b@y"), 6, true, true},
    {"NoTestInLowerCase", {"a@x", "relay", "Subj", "Body", "b@y", "notest"},
     Expect("a@x", "relay", "previous-user", "Subj", "Body", "b@y"), 6, true, true},
    {"NoParameters", {}, Expect("", "", "previous-user", "", "", ""), 0, false, false},
    {"TwoParametersOnly", {"a@x", "relay"}, Expect("a@x", "relay", "previous-user", "", "", ""), 2, false, false},
    {"ServerWithEmptyUser", {"a@x", "relay/"}, Expect("a@x", "relay", "", "", "", ""), 2, false, false},
    {"UserWithoutServer", {"a@x", "/admin"}, Expect("a@x", "", "admin", "", "", ""), 2, false, false},
    {"SplitAtFirstSlash", {"a@x", "relay/a/b"}, Expect("a@x", "relay", "a/b", "", "", ""), 2, false, false},
    {"ServerWithPortAndUser", {"a@x", "[::1]:2525/bob"}, Expect("a@x", "[::1]:2525", "bob", "", "", ""), 2, false,
     false},
    {"SchemeSlashesAreNotTheUserSlash", {"a@x", "smtps://relay:465/bob"},
     Expect("a@x", "smtps://relay:465", "bob", "", "", ""), 2, false, false},
    {"StartTlsSchemeInCapitalsWithUser", {"a@x", "SMTP+STARTTLS://[::1]/bob"},
     Expect("a@x", "SMTP+STARTTLS://[::1]", "bob", "", "", ""), 2, false, false},
    {"UnknownSchemeSplitsAtItsSlash", {"a@x", "ftp://relay"}, Expect("a@x", "ftp:", "/relay", "", "", ""), 2,
     false, false},
    // Never cut: the send refuses a user name longer than its field.
    {"LongUserKeptWhole", {"a@x", "relay/" + kLongUser}, Expect("a@x", "relay", kLongUser, "", "", ""), 2,
     false, false},
    {"LongNonAsciiUserKeptWhole", {"a@x", "relay/" + Repeated("\xC3\xA9", 300)},
     Expect("a@x", "relay", Repeated("\xC3\xA9", 300), "", "", ""), 2, false, false},
    {"NoTestThirdArmsWatchdogOnly", {"a@x", "relay", "NoTest", "Body", "b@y", "other"},
     Expect("a@x", "relay", "previous-user", "NoTest", "Body", "b@y"), 6, true, false},
    {"SevenWithNoTestSixth", {"a@x", "relay", "Subj", "Body", "b@y", "NoTest", "extra"},
     Expect("a@x", "relay", "previous-user", "Subj", "Body", "b@y"), 7, true, false},
    {"NoTestSeventhArmsWatchdog", {"a@x", "relay", "Subj", "Body", "b@y", "x", "notest"},
     Expect("a@x", "relay", "previous-user", "Subj", "Body", "b@y"), 7, true, false},
    {"EmptySubjectSkipped", {"a@x", "relay", "", "Body", "b@y", "NoTest"},
     Expect("a@x", "relay", "previous-user", "Body", "b@y", "NoTest"), 5, true, false},
    {"SixthNotNoTest", {"a@x", "relay", "Subj", "Body", "b@y", "later"},
     Expect("a@x", "relay", "previous-user", "Subj", "Body", "b@y"), 6, false, false},
    {"NoTestMustMatchWholly", {"a@x", "relay", "Subj", "Body", "b@y", "NoTests"},
     Expect("a@x", "relay", "previous-user", "Subj", "Body", "b@y"), 6, false, false},
    {"NoTestWithSpaceIsNotNoTest", {"a@x", "relay", "Subj", "Body", "b@y", "NoTest "},
     Expect("a@x", "relay", "previous-user", "Subj", "Body", "b@y"), 6, false, false},
    {"SpaceOnlyCountsAsParameter", {" ", "relay"}, Expect(" ", "relay", "previous-user", "", "", ""), 2, false,
     false},
    {"PrefixesKeptForSendTime", {"a@x", "relay", "S", "-fbody.txt", "-Xlist.txt"},
     Expect("a@x", "relay", "previous-user", "S", "-fbody.txt", "-Xlist.txt"), 5, false, false},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

// Each kCases row runs as its own test, named by the generator given to INSTANTIATE_TEST_SUITE_P.
class LireParametresTest : public testing::TestWithParam<CommandLineCase> {};

TEST_P(LireParametresTest, FillsRequestAndDecides) {
  const CommandLineCase& c = GetParam();
  MessageRequest request = PrefilledRequest();
  // The request is filled in place; only the decisions come back as the return value.
  const CommandLineDecisions decisions = ReadCommandLineParameters(c.arguments, request);

  EXPECT_EQ(decisions.parameterCount, c.parameterCount);
  EXPECT_EQ(decisions.armWatchdog, c.armWatchdog);
  EXPECT_EQ(decisions.batchSend, c.batchSend);
  EXPECT_EQ(request.sender, c.expected.sender);
  EXPECT_EQ(request.server, c.expected.server);
  EXPECT_EQ(request.userName, c.expected.userName);
  EXPECT_EQ(request.subject, c.expected.subject);
  EXPECT_EQ(request.body, c.expected.body);
  EXPECT_EQ(request.recipient, c.expected.recipient);
  // No parameter carries a password or a login flag, so both keep their prefilled values.
  EXPECT_EQ(request.password, "secret");
  EXPECT_FALSE(request.authenticate);
}

// gtest needs the generated names to be unique and made only of letters, digits and underscores,
// so each row's name must follow that rule.
INSTANTIATE_TEST_SUITE_P(Cases, LireParametresTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every character is kept, those outside Windows-1252 too; only ill-formed sequences become "?".
TEST(ArgumentsAsText, KeepsEachCharacterAndListsInvalidArguments) {
  // argv[0] is the program name and yields no parameter; each later argument keeps its own slot,
  // including the empty one.
  const char* const argv[] = {"quillpost", "caf\xC3\xA9", "", "bad\xFF", "\xE2\x82\xAC 5", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
  const ProgramArguments arguments = ArgumentsAsText(7, argv);

  EXPECT_EQ(arguments.parameters, (std::vector<std::string>{"caf\xC3\xA9", "", "bad?", "\xE2\x82\xAC 5",
                                                            "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"}));
  // 3 is the argv index of the argument holding the 0xFF byte, which is also its 1-based parameter
  // position; its text sits at index 2 of parameters.
  EXPECT_EQ(arguments.invalidUtf8, std::vector<int>{3});
}

TEST(ArgumentsAsText, ProgramNameAloneGivesNoParameters) {
  const char* const argv[] = {"quillpost"};
  const ProgramArguments arguments = ArgumentsAsText(1, argv);
  EXPECT_TRUE(arguments.parameters.empty());
  EXPECT_TRUE(arguments.invalidUtf8.empty());
}

// A line that holds NoTest but is no batch line says what is wrong with it; a batch line, or one
// without NoTest, has nothing to say.
TEST(NoTestLineFault, SaysWhatIsWrong) {
  // Positions in the fault count non-empty parameters: in the fourth row NoTest is the sixth
  // argument but is reported at position 5, while the received listing numbers the raw arguments,
  // including the empty one. The second row is a valid batch line because its empty argument is
  // skipped.
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> said;  // fragments of the text; empty: no fault
  } cases[] = {
      {{"a@x", "relay", "s", "b", "c@y", "NoTest"}, {}},
      {{"a@x", "relay", "s", "", "b", "c@y", "notest"}, {}},
      {{"a@x", "relay", "s", "b", "c@y"}, {}},
      {{"a@x", "relay", "", "b", "c@y", "NoTest"},
       {"5 param\xE8tres non vides au lieu de 6", "le param\xE8tre 3 est vide", "NoTest en position 5",
        "Re\xE7u : 1 \"a@x\", 2 \"relay\", 3 \"\", 4 \"b\""}},
      {{"a@x", "relay", "s", "-f", "my file.txt", "c@y", "NoTest"},
       {"7 param\xE8tres non vides au lieu de 6", "NoTest en position 7"}},
      {{"a@x", "relay", "NoTest", "b", "c@y", "other"}, {"NoTest en position 3 au lieu de 6"}},
  };
  for (const auto& c : cases) {
    const auto fault = NoTestLineFault(c.arguments);
    SCOPED_TRACE(fault.value_or("(none)"));
    // Checked first so that fault is dereferenced only when present; a row with no fragments only
    // asserts that no fault comes back.
    ASSERT_EQ(fault.has_value(), !c.said.empty());
    for (const std::string& fragment : c.said) EXPECT_NE(fault->find(fragment), std::string::npos) << fragment;
  }
}

}  // namespace
