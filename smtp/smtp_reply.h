// Reading SMTP replies: the number at the start of a reply line, and the fixed buffer that
// cuts received bytes into lines at CR LF.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// All of it is public: exported from the shared library (see mime/quillpost_export.h).
#pragma GCC visibility push(default)

// The number at the start of text and the index of the first character after it.
struct ReplyNumber {
  int value = 0;
  std::size_t next = 0;  // 0-based index into the text; text.size() when the number ends it
};

// Skips TAB, LF, CR and spaces, takes an optional sign, then adds up decimal digits. Text without
// digits reads as 0, next pointing at the first character that is neither white space nor sign.
// Too many digits wrap around in 32 bits instead of overflowing.
ReplyNumber ReadNumber(std::string_view text);

// One complete reply of the server, as handed to the step that waits for it.
struct SmtpReply {
  // At most this many lines are kept; the rest of an endless reply is shown, not stored.
  static constexpr std::size_t MaxLines = 256;

  int code = 0;    // the final line's number; 20600 when it has none
  int result = 0;  // 0 when the command accepts code, else code
  std::vector<std::string> lines;  // the reply's lines, the final one last

  bool Accepted() const { return result == 0; }
  std::string_view FinalLine() const {
    return lines.empty() ? std::string_view() : std::string_view(lines.back());
  }
  void AddLine(std::string_view line) {
    if (lines.size() < MaxLines) lines.emplace_back(line);
    else lines.back().assign(line);  // the final line always stays last
  }
};

// Whether a reply line continues: a "-" right after its number.
bool IsContinuationLine(std::string_view line, const ReplyNumber& number);

// Received reply text held until a CR LF completes a line. The capacity is fixed, so nothing is
// allocated per received chunk. A line that does not fit is handed out cut at the capacity and
// the rest of it, up to its CR LF, is dropped: only the head of a line (its code and the "-"
// marker) matters to the protocol, and the tail must not be mistaken for the next reply.
// Every byte value, NUL included, is kept as line text.
class ReplyLineBuffer {
 public:
  static constexpr std::size_t Capacity = 4096;

  // Where the next received bytes go; empty when the buffer is full.
  std::span<char> FreeSpace();
  // Counts count bytes written into FreeSpace() as held.
  void Commit(std::size_t count);
  // Cuts the next line (without its CR LF) off the front; false when no line is complete.
  bool NextLine(std::string& line);
  // Discards everything held.
  void Clear();
  std::size_t Length() const { return length_; }

 private:
  void DropFront(std::size_t count);
  std::size_t FindLineEnd() const;  // index of the CR of the first CR LF, or npos

  std::array<char, Capacity> buffer_{};
  std::size_t length_ = 0;
  bool skippingOverlongTail_ = false;
};

#pragma GCC visibility pop
