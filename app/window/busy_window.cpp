/*
 * Puts a window into a busy state for the life of a BusyWindow. The constructor records each
 * field's read-only state and each command's enabled state before changing them; the destructor
 * writes those records back, so a control that was already read-only or disabled stays so.
 * QPointer entries skip controls deleted meanwhile.
 */
#include "app/window/busy_window.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace {

// Whether field is read-only; fields without that notion count as read-only when disabled.
bool IsReadOnly(const QWidget& field) {
  if (const auto* line = qobject_cast<const QLineEdit*>(&field)) return line->isReadOnly();
  if (const auto* text = qobject_cast<const QPlainTextEdit*>(&field)) return text->isReadOnly();
  return !field.isEnabled();
}

void SetReadOnly(QWidget& field, bool readOnly) {
  if (auto* line = qobject_cast<QLineEdit*>(&field))
    line->setReadOnly(readOnly);
  else if (auto* text = qobject_cast<QPlainTextEdit*>(&field))
    text->setReadOnly(readOnly);
  else
    field.setEnabled(!readOnly);
}

}  // namespace

BusyWindow::BusyWindow(QWidget& window, std::initializer_list<QWidget*> fields,
                         std::initializer_list<QWidget*> commands)
    : focus_(window.focusWidget()) {
  // Qt stacks override cursors, so this must pair with the restoreOverrideCursor of the
  // destructor.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  for (QWidget* field : fields) {
    fields_.push_back({field, IsReadOnly(*field)});
    SetReadOnly(*field, true);
  }
  for (QWidget* command : commands) {
    commands_.push_back({command, command->isEnabled()});
    command->setEnabled(false);
  }
}

BusyWindow::~BusyWindow() {
  for (const auto& [field, wasReadOnly] : fields_)
    if (field) SetReadOnly(*field, wasReadOnly);
  for (const auto& [command, wasEnabled] : commands_)
    if (command) command->setEnabled(wasEnabled);
  // The focus returns only to a control that still exists and is enabled once the commands are
  // given back.
  if (focus_ && focus_->isEnabled()) focus_->setFocus(Qt::OtherFocusReason);
  QApplication::restoreOverrideCursor();
}
