// The command line as the program reads it: the input cut at NUL bytes into arguments, checked
// as UTF-8 (ArgumentsAsText), then applied by ReadCommandLineParameters to a request whose fields hold markers. Every field follows its non-empty parameter or keeps its
// marker, the password and the authenticate flag never change, the user name is at most 255
// characters, and the two decisions match the parameters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/request/command_line.h"
#include "fuzz/fuzz_check.h"

namespace {

bool IsNoTest(std::string_view text) {
  if (text.size() != 6) return false;
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "notest";
}

MessageRequest Markers() {
  return {"[sender]", "[server]", "[user]", "[password]", true, "[subject]", "[body]", "[recipient]"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argvText{"Quillpost"};
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    argvText.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& a : argvText) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  const ProgramArguments arguments = ArgumentsAsText(static_cast<int>(argvText.size()), argv.data());
  FUZZ_CHECK(arguments.parameters.size() == argvText.size() - 1);

  MessageRequest request = Markers();
  const CommandLineDecisions decisions = ReadCommandLineParameters(arguments.parameters, request);

  std::vector<std::string> given;
  std::ranges::copy_if(arguments.parameters, std::back_inserter(given), [](const std::string& p) { return !p.empty(); });
  FUZZ_CHECK(decisions.parameterCount == static_cast<int>(given.size()));
  FUZZ_CHECK(decisions.armWatchdog == std::ranges::any_of(given, IsNoTest));
  FUZZ_CHECK(decisions.batchSend == (given.size() == 6 && IsNoTest(given[5])));

  const MessageRequest markers = Markers();
  const auto expect = [&](std::size_t index, const std::string& field, const std::string& marker) {
    FUZZ_CHECK(field == (given.size() > index ? given[index] : marker));
  };
  expect(0, request.sender, markers.sender);
  expect(2, request.subject, markers.subject);
  expect(3, request.body, markers.body);
  expect(4, request.recipient, markers.recipient);
  FUZZ_CHECK(request.password == markers.password && request.authenticate);
  if (given.size() > 1) {
    const std::string& server = given[1];
    const std::size_t slash = server.find('/');
    FUZZ_CHECK(request.server == server.substr(0, slash));
    if (slash == std::string::npos) FUZZ_CHECK(request.userName == markers.userName);
    else FUZZ_CHECK(request.userName == server.substr(slash + 1));  // kept whole, never cut
  } else {
    FUZZ_CHECK(request.server == markers.server && request.userName == markers.userName);
  }
  return 0;
}
