#include "smtp/smtp_reply.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {
bool IsLeadingBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

ReplyNumber ReadNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsLeadingBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::uint32_t value = 0;  // unsigned: a server's endless digits wrap instead of overflowing
  while (i < text.size() && IsDigit(text[i])) {
    value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    ++i;
  }
  if (negative) value = 0u - value;
  return {static_cast<int>(value), i};
}

bool IsContinuationLine(std::string_view line, const ReplyNumber& number) {
  return number.next < line.size() && line[number.next] == '-';
}

std::span<char> ReplyLineBuffer::FreeSpace() {
  return std::span<char>(buffer_).subspan(length_);
}

void ReplyLineBuffer::Commit(std::size_t count) {
  length_ = std::min(Capacity, length_ + count);
}

void ReplyLineBuffer::Clear() {
  length_ = 0;
  skippingOverlongTail_ = false;
}

void ReplyLineBuffer::DropFront(std::size_t count) {
  std::memmove(buffer_.data(), buffer_.data() + count, length_ - count);
  length_ -= count;
}

std::size_t ReplyLineBuffer::FindLineEnd() const {
  const std::string_view held(buffer_.data(), length_);
  return held.find("\r\n");
}

bool ReplyLineBuffer::NextLine(std::string& line) {
  if (skippingOverlongTail_) {
    const std::size_t end = FindLineEnd();
    if (end == std::string_view::npos) {
      // Drop the tail seen so far, but keep a final CR: it may be the first half of the CR LF.
      const bool lastIsCr = length_ > 0 && buffer_[length_ - 1] == '\r';
      DropFront(lastIsCr ? length_ - 1 : length_);
      return false;
    }
    DropFront(end + 2);
    skippingOverlongTail_ = false;
  }
  const std::size_t end = FindLineEnd();
  if (end != std::string_view::npos) {
    line.assign(buffer_.data(), end);
    DropFront(end + 2);
    return true;
  }
  if (length_ < Capacity) return false;
  // Full without a line end: hand out the head. A final CR stays held, since the LF completing
  // it may be the next byte to arrive; then the line was exactly as long as the buffer allows.
  const std::size_t cut = buffer_[length_ - 1] == '\r' ? length_ - 1 : length_;
  line.assign(buffer_.data(), cut);
  DropFront(cut);
  skippingOverlongTail_ = true;
  return true;
}
