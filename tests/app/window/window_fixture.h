// What the window's suites share: the application object with its desktop services recorded
// instead of performed, and an answerer that closes every message box as soon as it opens.
#pragma once

#include <QCursor>
#include <QGuiApplication>
#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <vector>

#include "app/window/gui_application.h"

class WatchedApplication : public GuiApplication {
 public:
  void Beep() override { ++beeps; }
  QString ClipboardText() const override { return clipboard; }
  void SetClipboardText(const QString& text) override { clipboard = text; }
  bool OpenDocument(const QString& address) override {
    opened.push_back(address);
    return documentsOpen;
  }

  int beeps = 0;
  QString clipboard = QStringLiteral("untouched");
  std::vector<QString> opened;
  bool documentsOpen = true;  // false: as on a desktop where nothing can open the page
};

// Answers every message box as soon as it opens, keeping its text and the mouse cursor shown
// over it.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(GuiApplication& application) {
    QObject::connect(&timer_, &QTimer::timeout, [this, &application] {
      for (QMessageBox* box : application.OpenBoxes()) {
        shown.push_back(box->text());
        const QCursor* imposed = QGuiApplication::overrideCursor();
        cursors.push_back(imposed != nullptr ? imposed->shape() : box->cursor().shape());
        box->done(QMessageBox::Ok);
      }
    });
    timer_.start(5);
  }
  std::vector<QString> shown;
  std::vector<Qt::CursorShape> cursors;

 private:
  QTimer timer_;
};
