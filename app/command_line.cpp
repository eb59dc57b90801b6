/*
 * Turns the program's arguments into a MessageRequest and the decisions they imply.
 * ArgumentsAsText converts argv to text and notes which arguments held invalid UTF-8.
 * LireParametres then drops empty arguments, fills sender, server and user, subject, body and
 * recipient by position, and looks for "notest".
 */
#include "app/command_line.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

#include "app/server_address.h"
#include "app/windows1252.h"

namespace {

constexpr std::size_t kMaxUserNameLength = 255;

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsNoTest(std::string_view parameter) {
  constexpr std::string_view kNoTest = "notest";
  // Only the parameter side is lowered, and it is compared with a lowercase constant, so "NoTest"
  // and "NOTEST" both match. The ranges must also have the same length.
  return std::ranges::equal(parameter, kNoTest, [](char a, char b) { return AsciiLower(a) == b; });
}

void ApplyServerParameter(const std::string& parameter, MessageRequest& request) {
  // The user name follows the first "/" after the host (the scheme's "//" is not one).
  const std::size_t slash = parameter.find('/', ServerSchemeLength(parameter));
  // Example: when the slash is found at 4 in "host/bob", server becomes "host" and userName
  // becomes "bob". The user name is cut to at most kMaxUserNameLength by FirstUtf8Characters.
  if (slash == std::string::npos) {
    request.server = parameter;
    return;
  }
  request.server = parameter.substr(0, slash);
  request.userName = FirstUtf8Characters(std::string_view(parameter).substr(slash + 1), kMaxUserNameLength);
}

}  // namespace

CommandLineDecisions LireParametres(const std::vector<std::string>& arguments, MessageRequest& request) {
  // Empty arguments are dropped before positions are assigned, so an empty argument holds no place
  // and the next one moves up.
  std::vector<std::string> parameters;
  std::ranges::copy_if(arguments, std::back_inserter(parameters),
                       [](const std::string& argument) { return !argument.empty(); });

  CommandLineDecisions decisions;
  decisions.parameterCount = static_cast<int>(parameters.size());
  // "notest" in any position arms the watchdog.
  decisions.armWatchdog = std::ranges::any_of(parameters, IsNoTest);

  const std::size_t count = parameters.size();
  if (count >= 1) request.sender = parameters[0];
  if (count >= 2) ApplyServerParameter(parameters[1], request);
  if (count >= 3) request.subject = parameters[2];
  if (count >= 4) request.body = parameters[3];
  if (count >= 5) request.recipient = parameters[4];

  // batchSend needs exactly BatchParameterCount non-empty parameters, with "notest" as the sixth.
  decisions.batchSend = decisions.parameterCount == BatchParameterCount && IsNoTest(parameters[5]);
  return decisions;
}

ProgramArguments ArgumentsAsText(int argc, const char* const argv[]) {
  ProgramArguments arguments;
  for (int i = 1; i < argc; ++i) {
    CheckedUtf8 checked = CheckUtf8(argv[i]);
    // i is the argv index, counted from 1. The text is kept even when invalid sequences were
    // found.
    if (checked.invalidSequences != 0) arguments.invalidUtf8.push_back(i);
    arguments.parameters.push_back(std::move(checked.text));
  }
  return arguments;
}
