/*
 * Reads the program's arguments into a message request and takes the watchdog and batch decisions.
 * ArgumentsAsText turns argv into UTF-8 parameters with empty ones kept. ReadCommandLineParameters
 * drops the empty ones before it assigns fields by position. NoTestLineFault counts positions the
 * same way and explains, in Windows-1252 for a message box, why a line holding NoTest is not a
 * batch line.
 */
#include "app/request/command_line.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

#include "app/report/message_text.h"
#include "app/request/server_address.h"
#include "app/text/windows1252.h"
#include "mime/ascii_text.h"

namespace {

bool IsNoTest(std::string_view parameter) {
  return ascii::EqualsIgnoringCase(parameter, "notest");
}

void ApplyServerParameter(const std::string& parameter, MessageRequest& request) {
  // The user name follows the first "/" after the host (the scheme's "//" is not one).
  const std::size_t slash = parameter.find('/', ServerSchemeLength(parameter));
  if (slash == std::string::npos) {
    request.server = parameter;
    return;
  }
  request.server = parameter.substr(0, slash);
  request.userName = parameter.substr(slash + 1);
}

}  // namespace

CommandLineDecisions ReadCommandLineParameters(const std::vector<std::string>& arguments, MessageRequest& request) {
  std::vector<std::string> parameters;
  std::ranges::copy_if(arguments, std::back_inserter(parameters),
                       [](const std::string& argument) { return !argument.empty(); });

  CommandLineDecisions decisions;
  decisions.parameterCount = static_cast<int>(parameters.size());
  // A NoTest anywhere, not only in sixth place, arms the watchdog.
  decisions.armWatchdog = std::ranges::any_of(parameters, IsNoTest);

  const std::size_t count = parameters.size();
  if (count >= 1) request.sender = parameters[0];
  if (count >= 2) ApplyServerParameter(parameters[1], request);
  if (count >= 3) request.subject = parameters[2];
  if (count >= 4) request.body = parameters[3];
  if (count >= 5) request.recipient = parameters[4];

  // parameters[5] is read only when there are exactly six, so the index is in range.
  decisions.batchSend = decisions.parameterCount == BatchParameterCount && IsNoTest(parameters[5]);
  return decisions;
}

namespace {

constexpr std::size_t kShownParameterLength = 40;

// A parameter (UTF-8) as the fault message (Windows-1252) shows it: quoted, cut after
// kShownParameterLength characters, its control characters escaped.
std::string Shown(const std::string& parameter) {
  const std::string head = FirstUtf8Characters(parameter, kShownParameterLength);
  // head is shorter in bytes only when FirstUtf8Characters cut something off, which is the only
  // case that gets the "..." mark.
  const std::string cutMark = head.size() < parameter.size() ? "..." : "";
  return "\"" + ShownParameter(head) + cutMark + "\"";
}

std::string Joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

}  // namespace

std::optional<std::string> NoTestLineFault(const std::vector<std::string>& arguments) {
  std::vector<std::string> faults;
  std::vector<std::string> received;
  std::vector<std::string> noTestPlaces;
  int position = 0;  // among the non-empty parameters, as the batch test counts them
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Every argument is listed under its argv position, empty ones included, so the user can see
    // which ones moved up.
    received.push_back(std::to_string(i + 1) + " " + Shown(argument));
    if (argument.empty()) {
      faults.push_back("le param\xE8tre " + std::to_string(i + 1) +
                       " est vide : il ne compte pas, les suivants remontent d'un rang");
      continue;
    }
    // Empty arguments do not advance position: for "a", "", "b", the "b" is at position 2.
    ++position;
    if (IsNoTest(argument)) noTestPlaces.push_back(std::to_string(position));
  }
  if (noTestPlaces.empty()) return std::nullopt;
  // With exactly six non-empty arguments, the last of which is NoTest, this is a batch line even
  // when empty arguments sit between them; find_if cannot reach rend here because six non-empty
  // arguments exist.
  if (position == BatchParameterCount && IsNoTest(*std::ranges::find_if(
                                              arguments.rbegin(), arguments.rend(),
                                              [](const std::string& a) { return !a.empty(); })))
    return std::nullopt;
  // The count fault is put first, before the notes about empty parameters.
  if (position != BatchParameterCount)
    faults.insert(faults.begin(), std::to_string(position) + " param\xE8tres non vides au lieu de 6");
  // Only the last NoTest is checked: with seven non-empty arguments and NoTest only at 6, no
  // position fault is added, and just the count is reported.
  if (noTestPlaces.back() != std::to_string(BatchParameterCount))
    faults.push_back("NoTest en position " + Joined(noTestPlaces, ", ") + " au lieu de 6");
  return "Ligne NoTest re\xE7ue, mais ce n'est pas une ligne d'envoi en mode batch : " + Joined(faults, " ; ") +
         ".\rRe\xE7u : " + Joined(received, ", ") +
         ".\rL'envoi en mode batch demande exactement 6 param\xE8tres non vides, le sixi\xE8me NoTest :\r"
         "  exp\xE9" "diteur serveur[/identifiant] sujet corps destinataire NoTest\r"
         "(un texte avec des espaces entre guillemets). Voir quillpost --help.";
}

ProgramArguments ArgumentsAsText(int argc, const char* const argv[]) {
  ProgramArguments arguments;
  for (int i = 1; i < argc; ++i) {
    CheckedUtf8 checked = CheckUtf8(argv[i]);
    // i is the argv index, counted from 1 as invalidUtf8 expects.
    if (checked.invalidSequences != 0) arguments.invalidUtf8.push_back(i);
    // An invalid argument is still kept, with its replacements, so the parameter positions do not
    // shift.
    arguments.parameters.push_back(std::move(checked.text));
  }
  return arguments;
}
