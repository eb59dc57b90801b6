// Text files as lines: the body file after "-f" and the recipient files after "-x" and "-y".
// A file is read as bytes, whatever it holds, and cut at its line ends.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A file that cannot be read. what() names the file and the system's reason (Windows-1252).
class FileReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// bytes cut at CR LF, at a lone LF and at a lone CR. A line end at the very end adds no empty
// line; an empty line inside gives an empty entry; no bytes give no line.
std::vector<std::string> SplitLines(std::string_view bytes);

// The whole content of the file. fileName is Windows-1252, as the request holds it; it is
// opened under its UTF-8 form, the file names of Linux. Throws FileReadError.
std::string ReadFileBytes(const std::string& fileName);

// SplitLines(ReadFileBytes(fileName)).
std::vector<std::string> ReadFileLines(const std::string& fileName);
