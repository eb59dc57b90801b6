/*
 * Shows the program's messages in Qt boxes and gives access to the beep, the clipboard and opening
 * addresses. Each message is first echoed to standard error when asked or when terminating, then
 * shown modally by Show, which records the box in openBoxes_ while exec runs. A terminate listener
 * registered in the constructor closes every box still recorded, so a termination ends even a box
 * waiting for the user; the destructor removes that listener.
 */
#include "app/window/gui_application.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>
#include <algorithm>
#include <iostream>

#include "app/report/console_messages.h"
#include "app/window/widget_text.h"
#include "platform/application.h"

QString BoxText(const MessageText& text) { return QString::fromStdString(text.Shown("\n")); }

void GuiApplication::NameQtApplication() {
  QGuiApplication::setApplicationName(QString::fromLatin1(WindowClass));
  QGuiApplication::setDesktopFileName(QString::fromLatin1(DesktopFileName));
}

GuiApplication::GuiApplication()
    : terminateListener_(Application().AddTerminateListener([this] { CloseOpenBoxes(); })) {}

GuiApplication::~GuiApplication() { Application().RemoveTerminateListener(terminateListener_); }

void GuiApplication::ShowMessage(const MessageText& text) {
  Echo(text);
  QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(Title), BoxText(text), QMessageBox::Ok);
  Show(box);
}

void GuiApplication::ShowErrorBox(const MessageText& text) {
  Echo(text);
  QMessageBox box(QMessageBox::Critical, QString::fromLatin1(Title), BoxText(text), QMessageBox::Ok);
  Show(box);
}

// A box that cannot be shown any more (the application is terminating: the window was closed
// during a send, or the watchdog ended it) still tells its text, on standard error.
void GuiApplication::Echo(const MessageText& text) const {
  if (echoToStandardError_ || Application().Terminated()) std::cerr << HeadlessLines(text) << std::flush;
}

void GuiApplication::Show(QMessageBox& box) {
  // Plain text keeps a message holding angle-bracketed addresses from being read as rich text.
  box.setTextFormat(Qt::PlainText);
  // Once terminating, the box is not shown at all; Echo has already written its text.
  if (Application().Terminated()) return;
  // A box that waits for the user shows the arrow, even over a window busy with a send.
  const bool overBusyWindow = QGuiApplication::overrideCursor() != nullptr;
  // Restoring afterwards takes off only this arrow, leaving the wait cursor of BusyWindow in
  // place.
  if (overBusyWindow) QGuiApplication::setOverrideCursor(Qt::ArrowCursor);
  openBoxes_.emplace_back(&box);
  box.exec();
  if (overBusyWindow) QGuiApplication::restoreOverrideCursor();
  // Removed after exec, so a later termination cannot call done on a box that has left scope.
  std::erase_if(openBoxes_, [&box](const QPointer<QMessageBox>& open) { return open == &box; });
}

std::vector<QMessageBox*> GuiApplication::OpenBoxes() const {
  std::vector<QMessageBox*> boxes;
  for (const auto& box : openBoxes_)
    if (box) boxes.push_back(box.data());
  return boxes;
}

void GuiApplication::CloseOpenBoxes() {
  // done ends the box's exec loop with Ok, so Show returns as if the user had pressed it.
  for (const auto& box : openBoxes_)
    if (box) box->done(QMessageBox::Ok);
}

void GuiApplication::Beep() { QApplication::beep(); }

QString GuiApplication::ClipboardText() const { return QGuiApplication::clipboard()->text(); }

void GuiApplication::SetClipboardText(const QString& text) { QGuiApplication::clipboard()->setText(text); }

bool GuiApplication::OpenDocument(const QString& address) { return QDesktopServices::openUrl(QUrl(address)); }
