#include "app/file_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdint>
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
[[noreturn]] void ThrowReadError(const std::string& fileName, const std::string& reason) {
  throw FileReadError("Impossible de lire le fichier \"" + fileName + "\" : " + reason);
}

[[noreturn]] void ThrowReadError(const std::string& fileName, int error) {
  ThrowReadError(fileName, Utf8ToWindows1252(std::strerror(error)).bytes);
}

std::string TooLargeReason() {
  return "fichier trop volumineux (plus de " + std::to_string(MaxFileBytes / (1024 * 1024)) + " Mo)";
}

// Why a file of this kind and size is not read; empty when it is.
std::string RefusalOf(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return Utf8ToWindows1252(std::strerror(EISDIR)).bytes;
  if (!S_ISREG(info.st_mode)) return "ce n'est pas un fichier ordinaire";
  if (static_cast<std::uintmax_t>(info.st_size) > MaxFileBytes) return TooLargeReason();
  return {};
}

// Opens the file for reading without ever waiting: a FIFO opens at once even without a writer
// (and is then refused), where a plain open would block until one comes. Only a regular file
// of acceptable size is handed back, in blocking mode again.
FileHandle OpenRegularFile(const std::string& fileName, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) ThrowReadError(fileName, errno);
  struct stat info {};
  std::string refusal;
  if (::fstat(fd, &info) != 0)
    refusal = Utf8ToWindows1252(std::strerror(errno)).bytes;
  else
    refusal = RefusalOf(info);
  std::FILE* file = nullptr;
  if (refusal.empty() && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
    file = ::fdopen(fd, "rb");
  if (file != nullptr) return FileHandle(file);
  if (refusal.empty()) refusal = Utf8ToWindows1252(std::strerror(errno)).bytes;
  ::close(fd);
  ThrowReadError(fileName, refusal);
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
  const FileHandle file = OpenRegularFile(fileName, Windows1252ToUtf8(fileName));
  std::string bytes;
  std::array<char, 64 * 1024> block;
  for (;;) {
    const std::size_t count = std::fread(block.data(), 1, block.size(), file.get());
    bytes.append(block.data(), count);
    if (bytes.size() > MaxFileBytes) ThrowReadError(fileName, TooLargeReason());  // it grew while being read
    if (count < block.size()) break;
  }
  if (std::ferror(file.get())) ThrowReadError(fileName, errno != 0 ? errno : EIO);
  return bytes;
}

std::vector<std::string> ReadFileLines(const std::string& fileName) {
  return SplitLines(ReadFileBytes(fileName));
}
