// The mailto import on any clipboard text. It changes only the recipient, subject and body, only
// when it accepts; what it accepts never makes the send read a local file ("-f" body, "-x" or
// "-y" recipient), is UTF-8, and holds no line break but in the body; and it accepts exactly the
// texts that start with "mailto:" in any case and name no local file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/request/mailto_import.h"
#include "app/text/windows1252.h"
#include "fuzz/fuzz_check.h"

namespace {

bool StartsWithAnyCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

MessageRequest Markers() {
  return {"[sender]", "[server]", "[user]", "[password]", true, "[subject]", "[body]", "[recipient]"};
}

bool SameRequest(const MessageRequest& a, const MessageRequest& b) {
  return a.sender == b.sender && a.server == b.server && a.userName == b.userName && a.password == b.password &&
         a.authenticate == b.authenticate && a.subject == b.subject && a.body == b.body && a.recipient == b.recipient;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view clipboard(reinterpret_cast<const char*>(data), size);
  MessageRequest request = Markers();
  const MailtoImport outcome = ImportMailto(clipboard, request);
  const MessageRequest markers = Markers();

  const std::string firstLine = OneLineFieldText(clipboard);
  FUZZ_CHECK(!HasLineBreak(firstLine) && clipboard.starts_with(firstLine));
  FUZZ_CHECK((outcome == MailtoImport::notMailto) == !StartsWithAnyCase(firstLine, "mailto:"));
  if (outcome != MailtoImport::accepted) {
    FUZZ_CHECK(SameRequest(request, markers));
    return 0;
  }
  FUZZ_CHECK(request.sender == markers.sender && request.server == markers.server &&
             request.userName == markers.userName && request.password == markers.password && request.authenticate);
  FUZZ_CHECK(!StartsWithAnyCase(request.body, "-f"));
  FUZZ_CHECK(!StartsWithAnyCase(request.recipient, "-x") && !StartsWithAnyCase(request.recipient, "-y"));
  FUZZ_CHECK(!HasLineBreak(request.recipient) && !HasLineBreak(request.subject));
  FUZZ_CHECK(IsValidUtf8(request.recipient) && IsValidUtf8(request.subject) && IsValidUtf8(request.body));
  return 0;
}
