/*
 * Opens ordinary files without waiting and reads them in 64 KiB blocks, never past MaxFileBytes.
 * OpenRegularFile opens with O_NONBLOCK so that a FIFO returns at once, judges the kind and size
 * of the descriptor with fstat and RefusalOf, and only then switches back to blocking mode; before
 * each throw it closes the descriptor. RegularFileBlocks owns that descriptor, closes it when it
 * is destroyed, and counts bytes across its Next calls.
 */
#include "app/files/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "app/files/system_reason.h"
#include "app/report/message_text.h"
#include "app/text/windows1252.h"

namespace {

std::string TooLargeReason() {
  return "fichier trop volumineux (plus de " + std::to_string(MaxFileBytes / (1024 * 1024)) + " Mo)";
}

// Why a file of this kind and size is not read; empty when it is.
std::string RefusalOf(const struct stat& info, std::size_t maxBytes = MaxFileBytes) {
  if (S_ISDIR(info.st_mode)) return SystemReason(EISDIR);
  if (!S_ISREG(info.st_mode)) return "ce n'est pas un fichier ordinaire";
  // The size is compared as uintmax_t, so a 33 MiB file checked against the 32 MiB default is
  // refused here, before any byte is read.
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) return TooLargeReason();
  return {};
}

}  // namespace

std::string ReadFileBytes(const std::string& fileName) {
  RegularFileBlocks file(fileName);
  std::string bytes;
  bytes.reserve(file.Size());
  // Next gives an empty view only at the end of the file, which ends the loop; reserving Size
  // first avoids regrowth unless the file has grown since it was opened.
  for (std::string_view block = file.Next(); !block.empty(); block = file.Next()) bytes.append(block);
  return bytes;
}

std::string RefusalOfOpenFile(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Utf8ToWindows1252(std::strerror(errno)).bytes;
  return RefusalOf(info);
}

// "Impossible de lire le fichier "name" : reason".
void ThrowFileReadError(const std::string& fileName, const std::string& reason) {
  throw FileReadError("Impossible de lire le fichier \"" + ShownParameter(fileName) + "\" : " + reason);
}

RegularFile OpenRegularFile(const std::string& fileName, std::size_t maxBytes) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) ThrowFileReadError(fileName, SystemReason(errno));
  struct stat info {};
  std::string refusal;
  if (::fstat(fd, &info) != 0)
    refusal = SystemReason(errno);
  else
    refusal = RefusalOf(info, maxBytes);
  // Blocking mode is restored only for an accepted file; when fcntl fails, its errno becomes the
  // reason below.
  if (refusal.empty() && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
    return {fd, static_cast<std::size_t>(info.st_size)};
  if (refusal.empty()) refusal = SystemReason(errno);
  ::close(fd);
  ThrowFileReadError(fileName, refusal);
}

void CheckReadableFile(const std::string& fileName) { ::close(OpenRegularFile(fileName).fd); }

RegularFileBlocks::RegularFileBlocks(const std::string& fileName)
    : fileName_(fileName), file_(OpenRegularFile(fileName)) {}

RegularFileBlocks::~RegularFileBlocks() { ::close(file_.fd); }

std::string_view RegularFileBlocks::Next() {
  for (;;) {
    const ssize_t count = ::read(file_.fd, block_.data(), block_.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) ThrowFileReadError(fileName_, SystemReason(errno));
    total_ += static_cast<std::size_t>(count);
    // total_ runs over all calls, so a file that grows after the size check throws on the block
    // that takes it past the limit.
    if (total_ > MaxFileBytes) ThrowFileReadError(fileName_, TooLargeReason());
    return {block_.data(), static_cast<std::size_t>(count)};
  }
}
