// Regular files as the program opens them: the body file after "-f", the address files after
// "-x" and "-y" and the CA file. Only an ordinary file within the size limit is read, and
// opening one never waits.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

// A file that cannot be read. what() names the file and the system's reason (Windows-1252).
class FileReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest file read, in bytes (32 MiB). A body or an address list is held in memory several
// times over while the message goes out (as bytes, as lines, in the client), so a larger file is
// refused before it is read, with a message that says so.
constexpr std::size_t MaxFileBytes = 32 * 1024 * 1024;

// The whole content of the file. fileName is UTF-8, as the request holds it and as Linux names
// files; error messages show it in Windows-1252. Only a regular file of at most
// MaxFileBytes is read: a folder, a FIFO, a device or a larger file throws FileReadError, and
// nothing waits for a FIFO's writer. Throws FileReadError.
std::string ReadFileBytes(const std::string& fileName);

// Why ReadFileBytes would refuse the file open on fd (a folder, not an ordinary file, larger
// than MaxFileBytes; Windows-1252); empty when it would read it.
std::string RefusalOfOpenFile(int fd);

// Throws the FileReadError "Impossible de lire le fichier "fileName" : reason".
[[noreturn]] void ThrowFileReadError(const std::string& fileName, const std::string& reason);

// A regular file opened for reading: its descriptor (blocking, close-on-exec; the caller closes
// it) and its size when opened.
struct RegularFile {
  int fd;
  std::size_t size;
};

// Opens the file without ever waiting: a FIFO opens at once even without a writer (and is then
// refused), where a plain open would block until one comes. Only a regular file of at most
// maxBytes is handed back, in blocking mode again: a folder, a FIFO, a device or a larger file
// throws FileReadError "Impossible de lire le fichier "fileName" : reason".
RegularFile OpenRegularFile(const std::string& fileName, std::size_t maxBytes = MaxFileBytes);

// Throws FileReadError when ReadFileBytes would refuse the file (it cannot be opened, is no
// ordinary file, or is larger than MaxFileBytes); reads none of it.
void CheckReadableFile(const std::string& fileName);

// A file opened as OpenRegularFile opens it, read in blocks of 64 KiB. Throws FileReadError
// (the constructor when the file is refused, Next on a read error or when the file grows past
// MaxFileBytes while it is read).
class RegularFileBlocks {
 public:
  explicit RegularFileBlocks(const std::string& fileName);
  ~RegularFileBlocks();
  RegularFileBlocks(const RegularFileBlocks&) = delete;
  RegularFileBlocks& operator=(const RegularFileBlocks&) = delete;

  // The file's size when it was opened.
  std::size_t Size() const { return file_.size; }
  // The next bytes of the file, valid until the next call; empty at its end.
  std::string_view Next();

 private:
  std::string fileName_;
  RegularFile file_;
  std::size_t total_ = 0;  // bytes read so far
  std::array<char, 64 * 1024> block_;
};
