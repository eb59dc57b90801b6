// Bytes that come in pieces (blocks of a file or a pipe) cut into lines, as SplitLines cuts them
// whole: at CR LF, at a lone LF and at a lone CR, a CR LF cut between two pieces counting once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

// Hands each line, without its line end, to sink(std::string_view); the view lasts for the
// call only. The two kinds of line end are looked for with memchr each, which is much faster
// than testing every byte for both; the position found for each serves until the cut passes it.
template <typename Sink>
class LineSplitter {
 public:
  explicit LineSplitter(Sink sink) : sink_(std::move(sink)) {}

  void Add(std::string_view bytes) {
    std::size_t start = 0;
    if (afterCr_ && !bytes.empty()) {
      afterCr_ = false;
      if (bytes.front() == '\n') start = 1;  // the LF of a CR LF cut between two pieces
    }
    std::size_t nextCr = Find(bytes, '\r', start), nextLf = Find(bytes, '\n', start);
    while (start < bytes.size()) {
      if (nextCr < start) nextCr = Find(bytes, '\r', start);
      if (nextLf < start) nextLf = Find(bytes, '\n', start);
      const std::size_t end = std::min(nextCr, nextLf);
      if (end == bytes.size()) {
        partial_.append(bytes.substr(start));
        return;
      }
      EndLine(bytes.substr(start, end - start));
      start = end + 1;
      if (bytes[end] == '\r') {
        if (start == bytes.size())
          afterCr_ = true;
        else if (bytes[start] == '\n')
          ++start;
      }
    }
  }

  // Bytes of a line that a later piece must end.
  std::size_t PendingBytes() const { return partial_.size(); }

  // A last line without a line end.
  void Finish() {
    if (!partial_.empty()) sink_(std::string_view(partial_));
    partial_.clear();
  }

 private:
  // Where c comes first from position from on; bytes.size() when nowhere.
  static std::size_t Find(std::string_view bytes, char c, std::size_t from) {
    if (from >= bytes.size()) return bytes.size();
    const void* found = std::memchr(bytes.data() + from, c, bytes.size() - from);
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) : bytes.size();
  }

  void EndLine(std::string_view rest) {
    if (partial_.empty()) {
      sink_(rest);
      return;
    }
    partial_.append(rest);
    sink_(std::string_view(partial_));
    partial_.clear();
  }

  Sink sink_;
  std::string partial_;   // the start of a line that the next piece ends
  bool afterCr_ = false;  // the last piece ended with CR
};
