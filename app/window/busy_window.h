// A window busy with a send: while an object of this class lives, the wait cursor shows, the
// commands are disabled and the fields are read-only (a tick box, which cannot be read-only,
// is disabled). The window still paints and moves, since the send's wait serves the event
// loop. Its end gives every control back its previous state, and the focus back to the
// window's control that had it.
#pragma once

#include <QPointer>
#include <QWidget>
#include <initializer_list>
#include <vector>

class BusyWindow {
 public:
  BusyWindow(QWidget& window, std::initializer_list<QWidget*> fields, std::initializer_list<QWidget*> commands);
  ~BusyWindow();
  BusyWindow(const BusyWindow&) = delete;
  BusyWindow& operator=(const BusyWindow&) = delete;

 private:
  struct HeldField {
    QPointer<QWidget> field;
    bool wasReadOnly;
  };
  struct HeldCommand {
    QPointer<QWidget> command;
    bool wasEnabled;
  };

  std::vector<HeldField> fields_;
  std::vector<HeldCommand> commands_;
  QPointer<QWidget> focus_;
};
