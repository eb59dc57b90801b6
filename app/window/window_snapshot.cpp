// Renders the window, its fields filled with a sample message, to a PNG file, so that a person
// can look at it without a display (run it with QT_QPA_PLATFORM=offscreen; QT_SCALE_FACTOR=2
// gives the picture of a screen at twice the density).
//   quillpost_window_snapshot out.png
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPixmap>
#include <cstdio>

#include "app/window/gui_application.h"
#include "app/window/main_window.h"
#include "app/window/qt_french.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s out.png\n", argv[0]);
    return 2;
  }
  QApplication qtApplication(argc, argv);
  GuiApplication::NameQtApplication();
  InstallQtFrench(qtApplication);
  GuiApplication application;
  // The program's arguments are UTF-8 text.
  const ProgramArguments sample{{"J\xC3\xA9r\xC3\xB4me Martin <jerome@example.org>", "smtp.example.org/jerome",
                                 "Compte rendu de la r\xC3\xA9union",
                                 "Bonjour,\r\n\r\nVoici le compte rendu.\r\nJ\xC3\xA9r\xC3\xB4me", "equipe@example.org"},
                                {}};
  MainWindow form(sample, application);
  form.passwordField->setText(QStringLiteral("secret"));
  form.authenticateBox->setChecked(true);
  form.show();
  QApplication::processEvents();
  if (!form.grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
