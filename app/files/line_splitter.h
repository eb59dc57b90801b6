// Bytes cut into lines, by one rule wherever the program cuts them: a line ends at CR LF, at a
// lone LF or at a lone CR; a line end at the very end adds no empty line, an empty line inside
// gives an empty entry, and no bytes give no line. Bytes that come in pieces (blocks of a file
// or a pipe) are cut as the whole text is, a CR LF cut between two pieces counting once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The line ends of bytes that come in pieces: the rule behind LineSplitter and the body stream.
// CR and LF are looked for with memchr each, which is much faster than testing every byte for
// both; the position found for each serves until the cut passes it.
class LineEnds {
 public:
  // Takes the next piece; where its first line (or the rest of the previous piece's last one)
  // starts: past the LF of a CR LF that the previous piece cut.
  std::size_t StartPiece(std::string_view piece) {
    piece_ = piece;
    std::size_t start = 0;
    if (afterCr_ && !piece.empty()) {
      afterCr_ = false;
      if (piece.front() == '\n') start = 1;
    }
    nextCr_ = Find('\r', start);
    nextLf_ = Find('\n', start);
    return start;
  }

  // Where the line that goes on at from ends: the position of its CR or LF, or the piece's size
  // when the piece ends first.
  std::size_t LineEnd(std::size_t from) {
    if (nextCr_ < from) nextCr_ = Find('\r', from);
    if (nextLf_ < from) nextLf_ = Find('\n', from);
    return std::min(nextCr_, nextLf_);
  }

  // Where the next line starts after the line end at end: past the LF of a CR LF. A CR that
  // ends the piece lets the next piece skip the LF it may start with.
  std::size_t NextLineStart(std::size_t end) {
    std::size_t next = end + 1;
    if (piece_[end] == '\r') {
      if (next == piece_.size())
        afterCr_ = true;
      else if (piece_[next] == '\n')
        ++next;
    }
    return next;
  }

  // Forgets the CR that may have ended the last piece: the bytes start again.
  void Restart() { afterCr_ = false; }

 private:
  // Where c comes first from position from on; the piece's size when nowhere.
  std::size_t Find(char c, std::size_t from) const {
    if (from >= piece_.size()) return piece_.size();
    const void* found = std::memchr(piece_.data() + from, c, piece_.size() - from);
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - piece_.data()) : piece_.size();
  }

  std::string_view piece_;
  std::size_t nextCr_ = 0, nextLf_ = 0;
  bool afterCr_ = false;  // the last piece ended with CR
};

// Hands each line, without its line end, to sink(std::string_view); the view lasts for the
// call only.
template <typename Sink>
class LineSplitter {
 public:
  explicit LineSplitter(Sink sink) : sink_(std::move(sink)) {}

  void Add(std::string_view bytes) {
    std::size_t start = ends_.StartPiece(bytes);
    while (start < bytes.size()) {
      const std::size_t end = ends_.LineEnd(start);
      if (end == bytes.size()) {
        partial_.append(bytes.substr(start));
        return;
      }
      EndLine(bytes.substr(start, end - start));
      start = ends_.NextLineStart(end);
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
  LineEnds ends_;
  std::string partial_;  // the start of a line that the next piece ends
};

// bytes cut into lines, whole.
inline std::vector<std::string> SplitLines(std::string_view bytes) {
  std::vector<std::string> lines;
  LineSplitter splitter([&lines](std::string_view line) { lines.emplace_back(line); });
  splitter.Add(bytes);
  splitter.Finish();
  return lines;
}
