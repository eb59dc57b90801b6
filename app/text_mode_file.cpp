/*
 * Reads text as a text-mode read would: every CR is dropped, each LF becomes CR LF, and a Ctrl-Z
 * ends the text. ReadTextModeFile does it a 64 KB block at a time.
 */
#include "app/text_mode_file.h"

#include <array>
#include <fstream>

namespace {

constexpr char kEndOfText = 26;  // Ctrl-Z

// Appends the text-mode reading of bytes to text; false once Ctrl-Z has been met.
bool AppendTextMode(std::string_view bytes, std::string& text) {
  for (const char c : bytes) {
    if (c == kEndOfText) return false;
    // So "a\rb" gives "ab", and "a\r\nb" comes out as "a\r\nb".
    if (c == '\r') continue;
    if (c == '\n') text += '\r';
    text += c;
  }
  return true;
}

}  // namespace

std::string TextModeText(std::string_view bytes) {
  std::string text;
  AppendTextMode(bytes, text);
  return text;
}

std::string ReadTextModeFile(const std::string& path) {
  std::string text;
  // A file that cannot be opened fails the stream at once, giving empty text.
  std::ifstream file(path, std::ios::binary);
  std::array<char, 64 * 1024> block{};
  while (file) {
    file.read(block.data(), block.size());
    const auto count = static_cast<std::size_t>(file.gcount());
    if (count == 0) break;
    if (!AppendTextMode(std::string_view(block.data(), count), text)) break;
  }
  return text;
}
