#include "smtp/smtp_message_text.h"

#include <algorithm>

void MessageTextReader::Start(const std::vector<std::string>& lines) {
  lines_ = &lines;
  nextLine_ = 0;
  window_.clear();
  position_ = 1;
}

std::size_t MessageTextReader::Consumed() const {
  return position_ < 1 ? 0 : std::min(static_cast<std::size_t>(position_ - 1), window_.size());
}

bool MessageTextReader::Exhausted() const {
  return Consumed() == window_.size() && (lines_ == nullptr || nextLine_ >= lines_->size());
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
