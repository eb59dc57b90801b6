// Attached files: a small read-only file stream that holds an advisory lock for the sharing asked.
#include "smtp/smtp_attachment_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <streambuf>
#include <system_error>
#include <vector>

namespace {

constexpr std::size_t kReadBlockBytes = 64 * 1024;

std::string SystemReason(int error) { return std::generic_category().message(error); }

AttachmentFileError OpenError(const std::string& path, const std::string& reason) {
  return AttachmentFileError("Cannot open file '" + path + "': " + reason);
}

// Linux has no sharing modes on open: any program may open a file whatever another holds. What
// it has are advisory flock locks, which every program that reads or writes a file carefully
// takes (a shared lock to read, an exclusive one to write). So the sharing is honoured towards
// such programs, and the lock the client takes also tells it whether another program already
// holds the file in a way the sharing excludes:
//   deny write:    a shared lock: readers may come, a writer's exclusive lock is refused, and a
//                  file that another program holds exclusively (is writing) cannot be opened;
//   deny read,
//   exclusive,
//   compatibility: an exclusive lock: nobody else may lock the file, for reading or writing
//                  (deny read cannot let writers in without letting readers in too; the
//                  compatibility mode shares the file with no other program);
//   deny none:     no lock.
// An unknown flag reads back as deny write, and is treated so. Locks are tried without waiting.
int LockOperationFor(std::uint16_t shareModeFlags) {
  switch (shareModeFlags) {
    case 0x00:
    case 0x10:
    case 0x30:
      return LOCK_EX;
    case 0x40:
      return 0;
    default:
      return LOCK_SH;
  }
}

// Throws when another program holds the file against the sharing. A file system that cannot lock
// (ENOLCK, EOPNOTSUPP, or an exclusive lock on a read-only descriptor over NFS: EBADF) gives no
// lock, and the file is read all the same: the lock only ever serves the other programs.
void LockForSharing(int fd, const std::string& path, std::uint16_t shareModeFlags) {
  const int operation = LockOperationFor(shareModeFlags);
  if (operation == 0) return;
  int result;
  do result = ::flock(fd, operation | LOCK_NB);
  while (result != 0 && errno == EINTR);
  if (result != 0 && errno == EWOULDBLOCK)
    throw OpenError(path, "it is in use by another program (" + SystemReason(errno) + ")");
}

// Reads the file in blocks of kReadBlockBytes; a failing read throws AttachmentFileError.
class FileReadBuffer : public std::streambuf {
 public:
  FileReadBuffer(int fd, std::string path)
      : fd_(fd), path_(std::move(path)), block_(kReadBlockBytes) {}
  ~FileReadBuffer() override { ::close(fd_); }  // the lock goes with the descriptor
  FileReadBuffer(const FileReadBuffer&) = delete;
  FileReadBuffer& operator=(const FileReadBuffer&) = delete;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t got;
    do got = ::read(fd_, block_.data(), block_.size());
    while (got < 0 && errno == EINTR);
    if (got < 0) throw AttachmentFileError("Cannot read file '" + path_ + "': " + SystemReason(errno));
    if (got == 0) return traits_type::eof();
    setg(block_.data(), block_.data(), block_.data() + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  std::string path_;
  std::vector<char> block_;
};

// An input stream over an open descriptor that it owns. A read error leaves its read with the
// AttachmentFileError (badbit is in the exceptions mask), instead of passing for the end of the
// file.
class AttachmentFileStream : public std::istream {
 public:
  AttachmentFileStream(int fd, std::string path)
      : std::istream(nullptr), buffer_(fd, std::move(path)) {
    rdbuf(&buffer_);
    exceptions(std::ios::badbit);
  }

 private:
  FileReadBuffer buffer_;
};

}  // namespace

bool AttachmentFileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

std::unique_ptr<std::istream> OpenAttachmentStream(const std::string& path,
                                                   std::uint16_t shareModeFlags) {
  // Opened without waiting: a FIFO opens at once even without a writer, and is then refused,
  // as is every other file that is not an ordinary one (a device such as /dev/zero never ends).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw OpenError(path, SystemReason(errno));
  try {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw OpenError(path, SystemReason(errno));
    if (S_ISDIR(info.st_mode)) throw OpenError(path, SystemReason(EISDIR));
    if (!S_ISREG(info.st_mode)) throw OpenError(path, "not a regular file");
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) throw OpenError(path, SystemReason(errno));
    LockForSharing(fd, path, shareModeFlags);
    return std::make_unique<AttachmentFileStream>(fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
}
