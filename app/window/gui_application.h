// The GUI half of the application object: its message boxes, the beep, the clipboard and the
// desktop's opening of a document. A box waits for the user, but not while the application is
// terminating: one opened then returns at once, its text written to standard error instead,
// and the ones open when the application becomes terminating close at once. The desktop services are virtual so that tests can watch them.
#pragma once

#include <QPointer>
#include <QString>
#include <string_view>
#include <vector>

#include "app/report/message_boxes.h"
#include "app/send/watchdog.h"

class QMessageBox;

class GuiApplication : public MessageBoxes {
 public:
  static constexpr const char* Title = "Quillpost";
  // The names a desktop matches the program's windows with its desktop entry by: the entry's
  // file name without ".desktop" (also a Wayland window's app id), and the class of an X11
  // window (WM_CLASS, the application's name; the entry's StartupWMClass).
  static constexpr const char* DesktopFileName = "org.quillpost.Quillpost";
  static constexpr const char* WindowClass = Title;

  // Gives the Qt application these names, before its first window.
  static void NameQtApplication();

  GuiApplication();
  ~GuiApplication() override;
  GuiApplication(const GuiApplication&) = delete;
  GuiApplication& operator=(const GuiApplication&) = delete;

  void ShowMessage(const MessageText& text) override;
  void ShowErrorBox(const MessageText& text) override;

  // The system's default beep.
  virtual void Beep();
  // The clipboard's plain text, and its replacement.
  virtual QString ClipboardText() const;
  virtual void SetClipboardText(const QString& text);
  // Hands address to the desktop, which opens it with its default program (a web page in the
  // browser). False when nothing could be started to open it.
  virtual bool OpenDocument(const QString& address);

  // The watchdog (WatchdogTimer): the application's, so that it outlives the window.
  ProgressWatchdog& Watchdog() { return watchdog_; }

  // A batch run writes each box's text to standard error too (as a run without a display
  // does), for the script or scheduler that started it.
  void SetEchoToStandardError(bool echo) { echoToStandardError_ = echo; }

  // The boxes open right now, innermost last (for tests).
  std::vector<QMessageBox*> OpenBoxes() const;

 private:
  void Show(QMessageBox& box);
  void CloseOpenBoxes();

  void Echo(const MessageText& text) const;

  ProgressWatchdog watchdog_;
  bool echoToStandardError_ = false;
  int terminateListener_ = 0;
  std::vector<QPointer<QMessageBox>> openBoxes_;
};

// A box's text as Qt shows it: its line breaks as LF, other control characters escaped. Boxes show it as plain text, never as rich text.
QString BoxText(const MessageText& text);
