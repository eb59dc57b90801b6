// ParseAddress on any text: it never fails, and the display name and the mailbox it returns are
// each a stretch of the text (nothing is invented, nothing read past the text's end).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "smtp/smtp_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ParsedAddress parsed = ParseAddress(text);
  FUZZ_CHECK(text.find(parsed.displayName) != std::string_view::npos);
  FUZZ_CHECK(text.find(parsed.mailbox) != std::string_view::npos);
  FUZZ_CHECK(parsed.displayName.size() + parsed.mailbox.size() <= text.size());
  return 0;
}
