// Text files as lines: the body file after "-f" and the recipient files after "-x" and "-y".
// A file is read as bytes, whatever it holds, and cut at its line ends.
#pragma once

#include <cstddef>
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

// The file's lines, as SplitLines(ReadFileBytes(fileName)) gives them, cut while the file is
// read: its bytes are never held whole beside the lines. Throws FileReadError.
std::vector<std::string> ReadFileLines(const std::string& fileName);
