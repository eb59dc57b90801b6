// How the program tells the user an outcome: the window's message boxes, or standard error
// when it runs without a display. Texts are the program's words (Windows-1252, a CR in them
// starts a new line) with, where it quotes them, texts from elsewhere kept on their line.
#pragma once

#include "app/report/message_text.h"

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;

  // A plain message: no icon, one OK button, the application's title. Waits for the user,
  // but returns at once while the application is terminating.
  virtual void ShowMessage(const MessageText& text) = 0;

  // The error box of an error that stopped an operation: an error icon, one OK button.
  virtual void ShowErrorBox(const MessageText& text) = 0;
};
