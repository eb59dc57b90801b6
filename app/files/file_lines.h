// Text files as lines: the body file after "-f" and the recipient files after "-x" and "-y".
// A file is read as bytes, whatever it holds, and cut at its line ends.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A file that cannot be read. what() names the file and the system's reason (Windows-1252).
class FileReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest file read, in bytes (32 MiB). A body or an address list is held in memory several
// times over while the message goes out (as bytes, as lines, in the client), so a larger file is
// refused before it is read, with a message that says so.
constexpr std::size_t MaxFileBytes = 32 * 1024 * 1024;

// bytes cut at CR LF, at a lone LF and at a lone CR. A line end at the very end adds no empty
// line; an empty line inside gives an empty entry; no bytes give no line.
std::vector<std::string> SplitLines(std::string_view bytes);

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

// The file's lines, as SplitLines(ReadFileBytes(fileName)) gives them, cut while the file is
// read: its bytes are never held whole beside the lines. Throws FileReadError.
std::vector<std::string> ReadFileLines(const std::string& fileName);

// The most recipients one message may have: RFC 5321 lets a server refuse more than 100, and
// common servers refuse more than 1000 by default.
constexpr std::size_t MaxRecipientsPerMessage = 1000;

// Whether a line of an address file holds no address: nothing but spaces and tabs.
bool IsBlankLine(std::string_view line);

// An address file ("-x", "-y") read one address at a time as it is used, so that memory does
// not grow with the file: blank lines are skipped, and each address keeps the number of its
// line in the file (from 1). The file gets the checks of ReadFileBytes when it is opened.
// Throws FileReadError (the constructor when the file is refused, Next on a read error or when
// the file grows past MaxFileBytes).
class AddressFileReader {
 public:
  struct Address {
    std::string text;
    std::size_t lineNumber = 0;
  };

  explicit AddressFileReader(const std::string& fileName);
  ~AddressFileReader();
  AddressFileReader(const AddressFileReader&) = delete;
  AddressFileReader& operator=(const AddressFileReader&) = delete;

  // The next address; nothing at the end of the file.
  std::optional<Address> Next();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
