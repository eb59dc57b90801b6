#include "app/request/batch_command.h"

#include <algorithm>
#include <array>
#include <functional>

namespace {

constexpr std::string_view kProgramName = "Quillpost";
constexpr std::string_view kBatchParameter = "NoTest";

// text as one word of a POSIX shell: between single quotes, each single quote of the text
// written as '\'' (end the quoted stretch, an escaped quote, open the next stretch). A line of
// the text that starts with "^" starts with an empty pair of quotes instead: pasted into an
// interactive bash, a line starting with "^" is a history substitution, quotes or not.
void AppendQuoted(std::string& line, std::string_view text) {
  line += '\'';
  char previous = '\0';
  for (const char c : text) {
    if (c == '\'')
      line += R"('\'')";
    else if (c == '^' && (previous == '\n' || previous == '\r'))
      line += "''^";
    else
      line += c;
    previous = c;
  }
  line += '\'';
}

// The server field, with "/user" when the window logs in, so that the batch run logs in as the
// same user (its secret comes from the environment, never from the line).
std::string ServerWithUser(const MessageRequest& request) {
  if (!request.authenticate || request.userName.empty() || request.server.empty()) return request.server;
  return request.server + "/" + request.userName;
}

}  // namespace

std::optional<std::string> BuildBatchCommand(const MessageRequest& request) {
  const std::string server = ServerWithUser(request);
  const std::array<std::reference_wrapper<const std::string>, 5> fields = {
      request.sender, server, request.subject, request.body, request.recipient};
  if (std::ranges::any_of(fields, [](const std::string& field) { return field.empty(); })) return std::nullopt;

  std::string line(kProgramName);
  for (const std::string& field : fields) {
    line += ' ';
    AppendQuoted(line, field);
  }
  line += ' ';
  line += kBatchParameter;
  return line;
}
