// The window module's entry point: the application with its window.
#include "app/window/window_module.h"

#include <QApplication>
#include <optional>
#include <iostream>
#include <memory>

#include "app/report/console_messages.h"
#include "app/send/guarded_start_up.h"
#include "app/send/send_operation.h"
#include "app/window/gui_application.h"
#include "app/window/main_window.h"
#include "app/window/qt_french.h"
#include "platform/application.h"

namespace {

// Creates the window, which runs the start-up; an error that stops it is shown in the error
// box, and the program ends without entering the event loop.
int RunWindow(int argc, char** argv) {
  const ProgramArguments arguments = ArgumentsAsText(argc, argv);
  // Qt sees the program's name only: a parameter such as "-style" or "-reverse" belongs to
  // the message, not to Qt.
  int qtArgc = 1;
  QApplication qtApplication(qtArgc, argv);
  GuiApplication::NameQtApplication();
  InstallQtFrench(qtApplication);
  // The application, its watchdog with it, outlives the window: a window whose creation fails
  // still ends its batch run.
  GuiApplication application;
  MessageRequest parsed;
  const CommandLineDecisions decisions = ReadCommandLineParameters(arguments.parameters, parsed);
  if (decisions.batchSend) {
    application.SetEchoToStandardError(true);
    application.Watchdog().EnableProcessDeadline(DeadlineMessage);
  } else if (const auto fault = NoTestLineFault(arguments.parameters)) {
    std::cerr << HeadlessLines(*fault) << std::flush;
  }
  std::unique_ptr<MainWindow> form;
  const std::optional<int> endedEarly = GuardedStartUp(application, [&]() -> std::optional<int> {
    form = std::make_unique<MainWindow>(arguments, application);
    return std::nullopt;
  });
  if (endedEarly) return *endedEarly;
  form->show();
  Application().Run();
  return form->ExitStatus();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int QuillpostWindowMain(int argc, char** argv) {
  return RunWindow(argc, argv);
}
