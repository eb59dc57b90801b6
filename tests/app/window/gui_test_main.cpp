// GoogleTest main for the window's suites: the tests run inside a QApplication, on the
// offscreen platform when no display is set, with Qt's French texts as the program has them.
#include <QApplication>
#include <gtest/gtest.h>

#include "app/window/qt_french.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  InstallQtFrench(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
