#include "smtp/smtp_message_text.h"

#include <algorithm>

void MessageTextReader::Start(const std::vector<std::string>& lines) {
  lines_ = &lines;
  nextLine_ = 0;
  lineOffset_ = 0;
  window_.clear();
  position_ = 1;
}

std::size_t MessageTextReader::Consumed() const {
  return position_ < 1 ? 0 : std::min(static_cast<std::size_t>(position_ - 1), window_.size());
}

bool MessageTextReader::Exhausted() const {
  return Consumed() == window_.size() && (lines_ == nullptr || nextLine_ >= lines_->size());
}

// The same lines the joined text gives when cut at every CR LF: a list line holding CR LF gives
// one line per piece, the last piece included (empty after a final CR LF).
std::string_view MessageTextReader::NextLine() {
  const std::string_view entry = (*lines_)[nextLine_];
  const std::size_t lineEnd = entry.find("\r\n", lineOffset_);
  if (lineEnd == std::string_view::npos) {
    const std::string_view line = entry.substr(lineOffset_);
    ++nextLine_;
    lineOffset_ = 0;
    return line;
  }
  const std::string_view line = entry.substr(lineOffset_, lineEnd - lineOffset_);
  lineOffset_ = lineEnd + 2;
  return line;
}

std::string_view MessageTextReader::Window(std::size_t bytes) {
  std::size_t consumed = Consumed();
  // Dropping the sent part only once it is the larger half keeps the cost linear in the text.
  if (consumed > 0 && consumed * 2 >= window_.size()) {
    window_.erase(0, consumed);
    consumed = 0;
  }
  position_ = static_cast<int>(consumed) + 1;
  while (lines_ != nullptr && window_.size() - consumed < bytes && nextLine_ < lines_->size()) {
    window_ += (*lines_)[nextLine_++];
    window_ += "\r\n";
  }
  return window_;
}
