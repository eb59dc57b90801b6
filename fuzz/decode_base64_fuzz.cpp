// DecodeTextBase64 on any text never fails and yields at most 3 bytes per 4 characters; and
// every byte string survives EncodeTextBase64 then DecodeTextBase64 unchanged, the encoding being
// one line of the base64 alphabet with its padding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "mime/mime_utils.h"

namespace {

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string decoded = DecodeTextBase64(bytes);
  FUZZ_CHECK(decoded.size() <= (bytes.size() + 3) / 4 * 3);

  const std::string encoded = EncodeTextBase64(bytes);
  FUZZ_CHECK(encoded.size() == (bytes.size() + 2) / 3 * 4);
  for (char c : encoded) FUZZ_CHECK(IsBase64Char(c));
  FUZZ_CHECK(DecodeTextBase64(encoded) == bytes);
  return 0;
}
