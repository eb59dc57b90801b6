// Message boxes that only record what they were asked to show, for the send operation's tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/report/message_boxes.h"
#include "app/text/windows1252.h"

class RecordingBoxes : public MessageBoxes {
 public:
  // Recorded in Windows-1252, as the program's texts are written.
  void ShowMessage(const MessageText& text) override { messages.push_back(Utf8ToWindows1252(text.Utf8()).bytes); }
  void ShowErrorBox(const MessageText& text) override { errors.push_back(Utf8ToWindows1252(text.Utf8()).bytes); }

  std::vector<std::string> messages;
  std::vector<std::string> errors;
};
