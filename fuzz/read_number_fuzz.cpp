// Reply reception below the client: bytes cut into lines by ReplyLineBuffer, in chunks whose
// size the input chooses, and ReadNumber on every line and on the raw input.
//  - ReadNumber: next stays inside the text; value and next agree with a plain reading of
//    "blanks, optional sign, decimal digits" with 32-bit wrap-around.
//  - ReplyLineBuffer: the lines handed out are exactly the stream's CR LF lines, each cut to the
//    buffer's capacity (one byte less when the cut would split a CR off), and a head as long as
//    the capacity is handed out even before its CR LF arrives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "smtp/smtp_reply.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void CheckReadNumber(std::string_view text) {
  const ReplyNumber number = ReadNumber(text);
  FUZZ_CHECK(number.next <= text.size());

  std::size_t at = 0;
  while (at < text.size() && IsBlank(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  std::uint32_t value = 0;
  while (at < text.size() && IsDigit(text[at])) value = value * 10u + static_cast<std::uint32_t>(text[at++] - '0');
  if (negative) value = 0u - value;

  FUZZ_CHECK(number.next == at);
  FUZZ_CHECK(static_cast<std::uint32_t>(number.value) == value);
  FUZZ_CHECK(IsContinuationLine(text, number) == (at < text.size() && text[at] == '-'));
}

std::string HeadOf(std::string_view line) {
  constexpr std::size_t capacity = ReplyLineBuffer::Capacity;
  return std::string(line.substr(0, line[capacity - 1] == '\r' ? capacity - 1 : capacity));
}

// The lines the buffer must hand out for this stream.
std::vector<std::string> ExpectedLines(std::string_view stream) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = stream.find("\r\n"); end != std::string_view::npos; end = stream.find("\r\n", start)) {
    const std::string_view line = stream.substr(start, end - start);
    lines.push_back(line.size() < ReplyLineBuffer::Capacity ? std::string(line) : HeadOf(line));
    start = end + 2;
  }
  const std::string_view unfinished = stream.substr(start);
  if (unfinished.size() >= ReplyLineBuffer::Capacity) lines.push_back(HeadOf(unfinished));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckReadNumber(input);
  if (input.empty()) return 0;

  // The first byte chooses the chunk size (1 to 256 bytes); the rest is the received stream.
  const std::size_t chunk = static_cast<unsigned char>(input[0]) + 1u;
  const std::string_view stream = input.substr(1);

  static ReplyLineBuffer buffer;  // 4 KB: kept between inputs, emptied before each
  buffer.Clear();
  std::vector<std::string> lines;
  std::string line;
  std::size_t fed = 0;
  while (fed < stream.size()) {
    const auto space = buffer.FreeSpace();
    FUZZ_CHECK(!space.empty());
    const std::size_t count = std::min({chunk, space.size(), stream.size() - fed});
    std::copy_n(stream.data() + fed, count, space.data());
    buffer.Commit(count);
    fed += count;
    while (buffer.NextLine(line)) {
      FUZZ_CHECK(line.size() <= ReplyLineBuffer::Capacity);
      FUZZ_CHECK(line.find("\r\n") == std::string::npos);
      CheckReadNumber(line);
      lines.push_back(line);
    }
  }
  FUZZ_CHECK(lines == ExpectedLines(stream));
  return 0;
}
