// The message boxes of a run without a display: each text goes to a stream (standard error),
// converted to UTF-8 for the terminal, a CR (or CR LF) written as a newline, and a newline
// after it. Scripts read these lines, so nothing else is written there.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "app/message_boxes.h"

class THeadlessMessages : public TMessageBoxes {
 public:
  explicit THeadlessMessages(std::ostream& out) : out_(out) {}

  void ShowMessage(std::string_view text) override;
  void ShowErrorBox(std::string_view text) override;

 private:
  std::ostream& out_;
};

// text (Windows-1252) as the lines written for it: UTF-8, CR LF and lone CR as LF, a final LF.
std::string HeadlessLines(std::string_view text);
