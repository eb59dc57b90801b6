#include "app/file_lines.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/windows1252.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// "Impossible de lire le fichier "name" : reason". The system's reason comes in the locale's
// text, UTF-8 on the systems we run on.
[[noreturn]] void ThrowReadError(const std::string& fileName, int error) {
  const std::string reason = Utf8ToWindows1252(std::strerror(error)).bytes;
  throw FileReadError("Impossible de lire le fichier \"" + fileName + "\" : " + reason);
}

}  // namespace

std::vector<std::string> SplitLines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(bytes.substr(start));
      break;
    }
    lines.emplace_back(bytes.substr(start, end - start));
    const bool crLf = bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n';
    start = end + (crLf ? 2 : 1);
  }
  return lines;
}

std::string ReadFileBytes(const std::string& fileName) {
  const std::string path = Windows1252ToUtf8(fileName);
  errno = 0;
  const FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) ThrowReadError(fileName, errno != 0 ? errno : EIO);

  std::string bytes;
  std::array<char, 64 * 1024> block;
  for (;;) {
    const std::size_t count = std::fread(block.data(), 1, block.size(), file.get());
    bytes.append(block.data(), count);
    if (count < block.size()) break;
  }
  // A folder opens, but reading it fails (EISDIR): that is the reason to give.
  if (std::ferror(file.get())) ThrowReadError(fileName, errno != 0 ? errno : EIO);
  return bytes;
}

std::vector<std::string> ReadFileLines(const std::string& fileName) {
  return SplitLines(ReadFileBytes(fileName));
}
