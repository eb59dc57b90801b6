/*
 * Reads a file as a text-mode read would: each CR is dropped, each LF comes out as CR LF, and
 * reading stops at the first Ctrl-Z. A file that cannot be opened or examined, or a folder, gives
 * empty text. Any other refusal throws.
 */
#include "app/files/text_mode_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "app/files/regular_file.h"

namespace {

constexpr char kEndOfText = 26;  // Ctrl-Z

// Appends the text-mode reading of bytes to text; false once Ctrl-Z has been met.
bool AppendTextMode(std::string_view bytes, std::string& text) {
  // The bytes a CR LF b CR c LF give a CR LF b c CR LF: a lone CR vanishes rather than ending a
  // line.
  for (const char c : bytes) {
    if (c == kEndOfText) return false;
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

std::string ReadTextModeFile(const std::string& path, const std::string& shownName) {
  std::string text;
  // O_NONBLOCK keeps a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal from becoming
  // the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return text;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return text;
  }
  const std::string refusal = RefusalOfOpenFile(fd);
  if (!refusal.empty()) {
    ::close(fd);
    ThrowFileReadError(shownName.empty() ? path : shownName, refusal);
  }
  std::array<char, 64 * 1024> block{};
  std::size_t total = 0;
  for (;;) {
    const ssize_t count = ::read(fd, block.data(), block.size());
    if (count < 0 && errno == EINTR) continue;
    // The end of the file or a read error ends the reading and keeps the text built so far.
    if (count <= 0) break;
    total += static_cast<std::size_t>(count);
    if (total > MaxFileBytes) break;  // grown since it was checked: what fits is kept
    if (!AppendTextMode(std::string_view(block.data(), static_cast<std::size_t>(count)), text)) break;
  }
  ::close(fd);
  return text;
}
