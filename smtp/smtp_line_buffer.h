// The buffer one message line passes through on its way out: NUL-terminated text that the
// header-line and get-data hooks read and rewrite in place. It starts with 1024 bytes and grows
// to fit a longer line, so that no line is ever cut; Size() always tells its real capacity.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

class TLineBuffer {
 public:
  static constexpr std::size_t DefaultSize = 1024;  // bytes, the terminating NUL included

  TLineBuffer() : bytes_(DefaultSize, '\0') {}

  char* Data() { return bytes_.data(); }
  // The capacity in bytes, the terminating NUL included.
  int Size() const { return static_cast<int>(bytes_.size()); }

  // An empty line.
  void Clear() {
    bytes_[0] = '\0';
    exactLength_ = npos;
  }

  // Copies text in as NUL-terminated text, leaving at least room bytes free after its NUL for
  // a hook that extends the line in place. The line is then read up to its first NUL.
  void Assign(std::string_view text, std::size_t room = 0) {
    Fill(text, room);
    exactLength_ = npos;
  }

  // Copies text in as the whole line: NUL bytes inside it are part of the line.
  void AssignWhole(std::string_view text) {
    Fill(text, 0);
    exactLength_ = text.size();
  }

  // The line: what AssignWhole stored, else the bytes up to the first NUL (never past Size).
  std::string_view Text() const {
    if (exactLength_ != npos) return {bytes_.data(), exactLength_};
    const auto* nul = static_cast<const char*>(std::memchr(bytes_.data(), '\0', bytes_.size()));
    return {bytes_.data(), nul ? static_cast<std::size_t>(nul - bytes_.data()) : bytes_.size()};
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  void Fill(std::string_view text, std::size_t room) {
    const std::size_t needed = text.size() + 1 + room;
    if (needed > bytes_.size()) bytes_.resize(std::max(needed, bytes_.size() * 2));
    text.copy(bytes_.data(), text.size());
    bytes_[text.size()] = '\0';
  }

  std::vector<char> bytes_;
  std::size_t exactLength_ = npos;
};
