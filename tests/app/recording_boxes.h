// Message boxes that only record what they were asked to show, for the send operation's tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/message_boxes.h"

class RecordingBoxes : public TMessageBoxes {
 public:
  void ShowMessage(std::string_view text) override { messages.emplace_back(text); }
  void ShowErrorBox(std::string_view text) override { errors.emplace_back(text); }

  std::vector<std::string> messages;
  std::vector<std::string> errors;
};
