// The message boxes of a run without a display: each text goes to a stream (standard error)
// in UTF-8 for the terminal, a CR (or CR LF) written as a newline, and a newline after it.
// Scripts read these lines, so nothing else is written there.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "app/report/message_boxes.h"
#include "app/report/message_text.h"

class ConsoleMessages : public MessageBoxes {
 public:
  explicit ConsoleMessages(std::ostream& out) : out_(out) {}

  void ShowMessage(const MessageText& text) override;
  void ShowErrorBox(const MessageText& text) override;

 private:
  std::ostream& out_;
};

// text (Windows-1252) with every control character (bytes 0 to 31 and 127, and the bytes that
// Windows-1252 leaves undefined, which would be C1 controls) written out: "\r", "\n", "\t",
// "\e" for ESC, else "\xHH". Text from a server or a file shown so can neither drive the
// terminal nor start a line of its own.
std::string EscapeControlCharacters(std::string_view text);

// The same, except that CR LF and a lone CR (the line breaks of the program's own texts) stay.
std::string EscapeControlsKeepingLineBreaks(std::string_view text);

// text as the lines written for it: UTF-8, CR LF and lone CR as LF, other control characters
// escaped, a final LF.
std::string HeadlessLines(const MessageText& text);

// The message written when the process deadline of a batch run ends it after that many seconds
// without progress (UTF-8, a final newline).
std::string DeadlineMessage(std::int64_t seconds);
