#include "app/request/batch_command.h"
#include "app/text/windows1252.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

MessageRequest FiveFields(std::string sender, std::string server, std::string subject, std::string body,
                          std::string recipient) {
  MessageRequest request;
  request.sender = std::move(sender);
  request.server = std::move(server);
  request.subject = std::move(subject);
  request.body = std::move(body);
  request.recipient = std::move(recipient);
  return request;
}

TEST(BuildBatchCommand, QuotesTheFiveFieldsAndEndsWithNoTest) {
  MessageRequest request = FiveFields("alice@example.org", "relay", "Hello", "Hi", "bob@example.org");
  request.userName = "alice";
  request.password = "secret";
  EXPECT_EQ(BuildBatchCommand(request),
            R"(Quillpost 'alice@example.org' 'relay' 'Hello' 'Hi' 'bob@example.org' NoTest)");
}

// A ticked login keeps its user for the batch run, which takes the secret from its environment;
// the password never reaches the line.
TEST(BuildBatchCommand, TickedLoginKeepsTheUserAndNeverThePassword) {
  MessageRequest request = FiveFields("alice@example.org", "relay:587", "Hello", "Hi", "bob@example.org");
  request.userName = "alice";
  request.password = "secret";
  request.authenticate = true;
  const std::optional<std::string> line = BuildBatchCommand(request);
  EXPECT_EQ(line, R"(Quillpost 'alice@example.org' 'relay:587/alice' 'Hello' 'Hi' 'bob@example.org' NoTest)");
  EXPECT_EQ(line->find("secret"), std::string::npos);

  request.userName.clear();  // nothing to keep
  EXPECT_EQ(BuildBatchCommand(request),
            R"(Quillpost 'alice@example.org' 'relay:587' 'Hello' 'Hi' 'bob@example.org' NoTest)");
}

TEST(BuildBatchCommand, CopiesBodyLineBreaksAndPrefixes) {
  const MessageRequest request = FiveFields("a@x", "relay", "S", "line 1\r\nline 2", "-ylist.txt");
  EXPECT_EQ(BuildBatchCommand(request), "Quillpost 'a@x' 'relay' 'S' 'line 1\r\nline 2' '-ylist.txt' NoTest");
}

// Between single quotes nothing has a meaning but the single quote itself, which comes as '\''.
TEST(BuildBatchCommand, WritesEachSingleQuoteOutsideTheQuotedStretches) {
  const MessageRequest request = FiveFields("a@x", "relay", R"(It's "$5" `id` !! C:\dir\)", "'", "''b@y");
  EXPECT_EQ(BuildBatchCommand(request),
            R"(Quillpost 'a@x' 'relay' 'It'\''s "$5" `id` !! C:\dir\' ''\''' ''\'''\''b@y' NoTest)");
}

// Pasted into an interactive bash, a line that starts with "^" is a history substitution even
// inside quotes: such a line starts with an empty quoted stretch instead.
TEST(BuildBatchCommand, NoLineOfTheCommandStartsWithACaret) {
  const MessageRequest request = FiveFields("a@x", "relay", "^a^b", "x\n^a^b\r\n^c x^y", "b@y");
  EXPECT_EQ(BuildBatchCommand(request), "Quillpost 'a@x' 'relay' '^a^b' 'x\n''^a^b\r\n''^c x^y' 'b@y' NoTest");
}

TEST(BuildBatchCommand, RefusesAnEmptyField) {
  std::string MessageRequest::*const fields[] = {&MessageRequest::sender, &MessageRequest::server,
                                                 &MessageRequest::subject, &MessageRequest::body,
                                                 &MessageRequest::recipient};
  for (std::string MessageRequest::*const& field : fields) {
    MessageRequest request = FiveFields("a@x", "relay", "S", "B", "b@y");
    request.*field = "";
    EXPECT_EQ(BuildBatchCommand(request), std::nullopt) << "field " << (&field - fields);
  }
}

TEST(BuildBatchCommand, SpaceOnlyFieldCountsAsFilled) {
  EXPECT_TRUE(BuildBatchCommand(FiveFields("a@x", "relay", " ", "B", "b@y")).has_value());
}

// The ways a generated line meets a shell: run by sh -c, by an interactive bash's -c, and typed
// (pasted) into an interactive bash, which expands history ("!!") in what it reads. A pasted
// line comes from the clipboard, which holds it as UTF-8 text.
enum class ShellRun { shDashC, interactiveBashDashC, pastedIntoInteractiveBash };

const char* Describe(ShellRun run) {
  switch (run) {
    case ShellRun::shDashC:
      return "sh -c";
    case ShellRun::interactiveBashDashC:
      return "bash -ic";
    case ShellRun::pastedIntoInteractiveBash:
      return "pasted into bash -i";
  }
  return "?";
}

// Runs generated lines through a shell with a stand-in program named Quillpost first on PATH,
// which prints each argument it receives in hex, one per line.
class BatchCommandInShell : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qp_batch_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const std::filesystem::path program = dir_ / "Quillpost";
    std::ofstream(program) << "#!/bin/sh\n"
                              "for argument in \"$@\"; do\n"
                              "  printf '%s' \"$argument\" | od -An -v -tx1 | tr -d ' \\n'\n"
                              "  echo\n"
                              "done\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The arguments that the stand-in received when the shell ran line. The interactive shells
  // read no start-up file and keep no history file; the pasted line follows a first command,
  // so that "!!" has something to expand.
  std::vector<std::string> RunInShell(const std::string& line, ShellRun run) {
    const std::filesystem::path script = dir_ / "batch.sh";
    std::ofstream(script, std::ios::binary) << (run == ShellRun::pastedIntoInteractiveBash ? "true first\n" : "")
                                            << line << '\n';
    const std::string environment = "PATH='" + dir_.string() + "':\"$PATH\" HOME='" + dir_.string() +
                                    "' HISTFILE=/dev/null ";
    const std::string scriptText = "\"$(cat '" + script.string() + "')\"";
    const std::string quietStderr = " 2>>'" + (dir_ / "stderr").string() + "'";
    std::string command;
    switch (run) {
      case ShellRun::shDashC:
        command = environment + "/bin/sh -c " + scriptText;
        break;
      case ShellRun::interactiveBashDashC:
        command = environment + "bash --norc -ic " + scriptText + quietStderr;
        break;
      case ShellRun::pastedIntoInteractiveBash:
        command = environment + "bash --norc -i <'" + script.string() + "'" + quietStderr;
        break;
    }
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "shell status " << status;
    return DecodeHexLines(output);
  }

  static std::vector<std::string> DecodeHexLines(const std::string& output) {
    std::vector<std::string> arguments;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string argument;
      for (std::size_t i = start; i + 1 < end; i += 2)
        argument += static_cast<char>(std::stoi(output.substr(i, 2), nullptr, 16));
      arguments.push_back(argument);
    }
    return arguments;
  }

  std::filesystem::path dir_;
};

TEST_F(BatchCommandInShell, EveryShellPassesExactlyTheFiveTexts) {
  const std::string marker = (dir_ / "ran").string();  // created only if the shell ran a field
  const MessageRequest cases[] = {
      FiveFields("alice@example.org", "relay.example.org", "Hello", "Body", "bob@example.org"),
      FiveFields("a@x", "relay/user", "Two lines", "first line\nsecond line", "b@y"),
      FiveFields("a@x", "relay", "CR LF", "first\r\nsecond\r\n", "-xlist.txt"),
      FiveFields("a@x", "relay", "$(touch " + marker + ")", "`touch " + marker + "`", "b@y"),
      FiveFields("a@x", "relay", "$HOME ${PATH} $1 $$", "C:\\dir\\file", "ends with \\"),
      FiveFields("\"a\"@x", "relay", "say \"hi\"", "\"", "b@y\\\""),
      FiveFields("a@x", "relay; touch " + marker, "a;b && c | d > e", "' single '", "b@y"),
      FiveFields("caf\xE9@x", "relay", "\x80 5 \xE9t\xE9", "!x ~ * ? [a] {b,c}", "b@y"),
      FiveFields("a@x", "relay", "Hello!! world !$ !-1", "It's\n^true^false\n!! $(touch " + marker + ")\n'!!'",
                 "b@y"),
      FiveFields("a@x", "relay", "100% s\xFBr", "%s %% %\nat 5%", "%b@y"),
  };
  for (const ShellRun run :
       {ShellRun::shDashC, ShellRun::interactiveBashDashC, ShellRun::pastedIntoInteractiveBash}) {
    const auto asTyped = [run](const std::string& text) {
      return run == ShellRun::pastedIntoInteractiveBash ? Windows1252ToUtf8(text) : text;
    };
    for (const MessageRequest& request : cases) {
      // A terminal turns a pasted CR into a line end whatever the quoting; the window's body
      // never holds one.
      if (run == ShellRun::pastedIntoInteractiveBash && request.body.find('\r') != std::string::npos) continue;
      SCOPED_TRACE(std::string(Describe(run)) + ": " + request.subject);
      const std::optional<std::string> line = BuildBatchCommand(request);
      ASSERT_TRUE(line.has_value());
      const std::vector<std::string> expected = {asTyped(request.sender), asTyped(request.server),
                                                 asTyped(request.subject), asTyped(request.body),
                                                 asTyped(request.recipient), "NoTest"};
      EXPECT_EQ(RunInShell(asTyped(*line), run), expected);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a shell ran a command taken from a field";
}

}  // namespace
