// Attached files: opening one for reading with the sharing a TSmtpShareMode asks for, and the
// test that a file to attach exists.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>

// A file that cannot be opened or read. Its text names the file and gives the system's reason:
// "Cannot open file '/tmp/report.pdf': No such file or directory".
class AttachmentFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether path names something that can be attached: an existing file that is not a folder.
bool AttachmentFileExists(const std::string& path);

// Opens path for reading only, shared with other programs as shareModeFlags (the flag of a
// TSmtpShareMode: 0 compatibility, 16 exclusive, 32 deny write, 48 deny read, 64 deny none) asks.
// Throws AttachmentFileError when the file cannot be opened, is a folder, or another program
// holds it in a way the sharing excludes. A read that fails later throws AttachmentFileError out
// of the stream's read (the stream has badbit in its exceptions mask). Releasing the stream
// closes the file and drops its lock.
std::unique_ptr<std::istream> OpenAttachmentStream(const std::string& path,
                                                   std::uint16_t shareModeFlags);
