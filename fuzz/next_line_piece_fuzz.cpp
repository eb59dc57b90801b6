// NextLinePiece called until the text is used up, with a delimiter, break and quote characters and
// a column the input chooses. Each call moves the position forward; the pieces are the text in
// order, and what lies between two pieces is the delimiter (in any ASCII case) or nothing.
//
// Input: maxCol + 16 (1 byte), delimiter length % 4 and its bytes, break-character count % 8 and
// those bytes, quote-character count % 4 and those bytes, then the text.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "mime/mime_utils.h"

namespace {

struct Reader {
  std::string_view rest;
  unsigned char Byte() {
    if (rest.empty()) return 0;
    const auto b = static_cast<unsigned char>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
  std::string_view Bytes(std::size_t count) {
    const std::string_view taken = rest.substr(0, count);
    rest.remove_prefix(taken.size());
    return taken;
  }
  ByteSet Set(std::size_t count) {
    ByteSet set;
    for (char c : Bytes(count)) set.set(static_cast<unsigned char>(c));
    return set;
  }
};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{std::string_view(reinterpret_cast<const char*>(data), size)};
  const int maxCol = static_cast<int>(in.Byte()) - 16;
  const std::string_view delimiter = in.Bytes(in.Byte() % 4);
  const ByteSet breakChars = in.Set(in.Byte() % 8);
  const ByteSet quoteChars = in.Set(in.Byte() % 4);
  const std::string_view text = in.rest;

  int position = 1;
  std::size_t calls = 0;
  while (position != INT_MAX) {
    FUZZ_CHECK(++calls <= text.size() + 1);  // every call but the last takes at least one byte
    const auto start = static_cast<std::size_t>(position - 1);
    FUZZ_CHECK(start <= text.size());
    const std::string piece = NextLinePiece(text, delimiter, breakChars, maxCol, quoteChars, position);
    FUZZ_CHECK(text.substr(start, piece.size()) == piece);
    if (position == INT_MAX) {
      FUZZ_CHECK(start + piece.size() == text.size());  // the last piece is the rest of the text
      break;
    }
    const auto next = static_cast<std::size_t>(position - 1);
    FUZZ_CHECK(next > start && next <= text.size());
    const std::string_view between = text.substr(start + piece.size(), next - start - piece.size());
    FUZZ_CHECK(between.empty() || EqualIgnoringCase(between, delimiter));
  }
  return 0;
}
