/*
 * Reads a file that may hold secrets through one descriptor and judges it. ReadPrivateFile opens
 * the path without blocking on a FIFO, uses fstat to require a regular file within
 * MaxPrivateFileBytes, and reads it whole along with its mode and owner. The two refusal functions
 * then turn that PrivateFile into a reason text, or into nothing when the file is acceptable.
 * Because the checks and the read use the same descriptor, they always concern the same file.
 */
#include "app/login/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/files/system_reason.h"

namespace {

struct FdCloser {
  int fd;
  // Runs on every exit after a successful open, each throw included.
  ~FdCloser() { ::close(fd); }
};

std::string OctalMode(mode_t mode) {
  char text[8];
  // Keeps only the permission and special bits as four octal digits: a st_mode of 0100644 gives
  // "0644".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::optional<PrivateFile> ReadPrivateFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is no error; every other open failure throws.
    if (errno == ENOENT) return std::nullopt;
    throw PrivateFileError(SystemReason(errno));
  }
  const FdCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw PrivateFileError(SystemReason(errno));
  if (!S_ISREG(info.st_mode)) throw PrivateFileError("ce n'est pas un fichier ordinaire");
  if (static_cast<std::size_t>(info.st_size) > MaxPrivateFileBytes) throw PrivateFileError("fichier trop volumineux");
  // The buffer is sized from the same fstat that supplied the mode and owner.
  PrivateFile file{std::string(static_cast<std::size_t>(info.st_size), '\0'), info.st_mode, info.st_uid};
  std::size_t got = 0;
  while (got < file.text.size()) {
    const ssize_t count = ::read(fd, file.text.data() + got, file.text.size() - got);
    // A read interrupted by a signal is retried.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw PrivateFileError(SystemReason(errno));
    // If the file shrank after fstat, read returns 0 early. The text is then cut to what was read:
    // st_size 100 with only 60 bytes left gives 60 bytes.
    if (count == 0) break;
    got += static_cast<std::size_t>(count);
  }
  file.text.resize(got);
  return file;
}

std::optional<std::string> ForeignOwnerRefusal(const PrivateFile& file) {
  // Only the effective user's own file or root's passes.
  if (file.owner == ::geteuid() || file.owner == 0) return std::nullopt;
  // "appartient à un autre utilisateur (uid 1001) : refusé (chown le corrige)"
  return "appartient \xE0 un autre utilisateur (uid " + std::to_string(file.owner) +
         ") : refus\xE9 (chown le corrige)";
}

std::optional<std::string> ExposedSecretRefusal(const PrivateFile& file) {
  // Any of the six group or other bits refuses: 0600 passes, while 0640 and 0604 are refused.
  if ((file.mode & (S_IRWXG | S_IRWXO)) == 0) return std::nullopt;
  // "accessible à d'autres utilisateurs (mode 0644) : refusé, il contient un mot de passe (...)"
  return "accessible \xE0 d'autres utilisateurs (mode " + OctalMode(file.mode) +
         ") : refus\xE9, il contient un mot de passe (chmod 600 le corrige)";
}
