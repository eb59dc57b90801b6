#include "app/headless/headless_program.h"

#include <QCoreApplication>
#include <QtGlobal>
#include <optional>
#include <iostream>

#include "app/report/console_messages.h"
#include "app/send/guarded_start_up.h"
#include "app/send/sender_core.h"
#include "app/send/watchdog.h"
#include "platform/application.h"

namespace {

void DiscardQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

std::string NothingToDoMessage(std::string_view noWindowReason) {
  // "... pas d'envoi en mode batch (6 paramètres, le sixième NoTest) : rien à faire."
  return "Pas de fen\xEAtre (" + EscapeControlCharacters(noWindowReason) +
         ") et pas d'envoi en mode batch (6 param\xE8tres, le sixi\xE8me NoTest) : rien \xE0 faire.\r"
         "Voir quillpost --help.";
}

int RunHeadless(int argc, char** argv, std::string_view noWindowReason) {
  qInstallMessageHandler(DiscardQtMessage);
  // Without a window nothing needs the GLib main loop; Qt's own event dispatcher makes about
  // half the system calls per event, which shows in every SMTP round trip.
  qputenv("QT_NO_GLIB", "1");
  const ProgramArguments arguments = ArgumentsAsText(argc, argv);
  int qtArgc = 1;  // the parameters belong to the message, not to Qt
  QCoreApplication application(qtArgc, argv);
  ConsoleMessages messages(std::cerr);
  ProgressWatchdog watchdog;

  SenderCore core(messages, watchdog);
  MessageRequest request;
  const std::optional<int> endedEarly = GuardedStartUp(messages, [&]() -> std::optional<int> {
    const CommandLineDecisions decisions = core.ApplyCommandLine(arguments, request);
    if (!decisions.batchSend) {
      const auto fault = NoTestLineFault(arguments.parameters);
      messages.ShowMessage(fault ? *fault : NothingToDoMessage(noWindowReason));
      return ExitNothingToDo;
    }
    watchdog.EnableProcessDeadline(DeadlineMessage);
    core.BatchSend(request);
    return std::nullopt;
  });
  if (endedEarly) return *endedEarly;
  Application().Run();
  return core.Outcome().ExitStatus();
}
