// The netrc file: logins kept for the hosts a user reaches.
//
//   machine mail.example.org login jane password s3cret
//   default login jane password other
//
// Tokens are separated by blanks and line ends; a token may be written in double quotes (a
// backslash then takes the next character as it is; a quote left open ends with its line). A
// "#" first on a line (after blanks) starts a comment to the end of the line. "account" is
// read and left; "macdef" skips its definition up to the next empty line (LF or CR LF ends). The first "machine" entry for the host wins
// (and, when a user is asked for, the first whose login is that user); "default" serves any
// host that no entry names.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct NetrcEntry {
  std::string login;     // empty when the entry names none
  std::string password;  // empty when the entry gives none
};

// A netrc file that cannot be used: unreadable, readable by other users, or not a file. what()
// names the file and the reason (Windows-1252), never any of its content.
class NetrcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The entry of text for host (no regard to case) and, when user is not empty, for that login.
std::optional<NetrcEntry> FindNetrcEntry(std::string_view text, std::string_view host, std::string_view user);

// The file to read: $NETRC when set and not empty, else ~/.netrc; empty when neither is known.
std::string NetrcPath();

// Reads the file at path (UTF-8) and finds the entry as FindNetrcEntry does. A missing file
// gives no entry. An entry found in a file owned by another user (root aside) is refused, so is
// an entry with a password in a file that group or others may access, and a path that is not a
// regular file. Throws NetrcError.
std::optional<NetrcEntry> ReadNetrcEntry(const std::string& path, std::string_view host, std::string_view user);
