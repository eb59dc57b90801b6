// Files that may hold secrets (the netrc file, the configuration file): read without waiting on
// a FIFO, refused when they are no ordinary file or too large, and judged for who owns them and
// who else may read them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

// Why a private file cannot be read (Windows-1252, French, in lower case): no path, no content.
class PrivateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PrivateFile {
  std::string text;
  mode_t mode = 0;
  uid_t owner = 0;
};

// A file of settings is a few lines; anything larger is no such file.
inline constexpr std::size_t MaxPrivateFileBytes = 1024 * 1024;

// The file's content, mode and owner; nothing when it does not exist. Throws PrivateFileError.
std::optional<PrivateFile> ReadPrivateFile(const std::string& path);

// Whoever owns a file chooses the login and where the secret goes: only the user's own file (or
// root's, as ssh takes it) is used. The reason to refuse file, or nothing.
std::optional<std::string> ForeignOwnerRefusal(const PrivateFile& file);

// A password that others may read is no secret any more: the reason to refuse file when group or
// others have any permission on it, or nothing.
std::optional<std::string> ExposedSecretRefusal(const PrivateFile& file);
