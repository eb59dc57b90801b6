/*
 * Starts the built program with a prepared environment and one of three kinds of standard input.
 * It waits for the program while the test's event loop keeps running, then collects the exit code
 * and both output streams. The vector overload only converts its arguments and calls the
 * QStringList one.
 */
#include "tests/integration/program_run.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "tests/support/event_loop.h"

QProcessEnvironment HeadlessEnvironment() {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // keys() returns a list by value, so entries can be removed while looping over it.
  for (const QString& name : environment.keys())
    if (name.startsWith(QLatin1String("QUILLPOST_"))) environment.remove(name);
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "NETRC"})
    environment.remove(QString::fromLatin1(name));
  return environment;
}

ProgramRun RunProgram(const QStringList& arguments, const ProgramOptions& options) {
  QTemporaryDir scratch;
  QProcess process;
  process.setProcessEnvironment(options.environment);
  if (options.pipedInput) {
    const QString inputFile = scratch.filePath(QStringLiteral("input"));
    QFile file(inputFile);
    const std::string& input = *options.pipedInput;
    // A failed or short write returns a default ProgramRun, with finished false and exitCode -1.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(input.data(), static_cast<qint64>(input.size())) != static_cast<qint64>(input.size()))
      return {};
    file.close();
    // sh gets the input file as $0 and the program with its arguments as "$@", so the shell never
    // splits or reinterprets an argument.
    process.start(QStringLiteral("/bin/sh"),
                  QStringList{"-c", QStringLiteral("cat \"$0\" | \"$@\""), inputFile, QStringLiteral(QP_PROGRAM_PATH)} +
                      arguments);
  } else {
    if (options.nullInput) process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStringLiteral(QP_PROGRAM_PATH), arguments);
  }
  ProgramRun run;
  if (!process.waitForStarted(10000)) return run;
  // Waiting through PumpUntil rather than waitForFinished lets the event loop keep serving a peer
  // in this process.
  run.finished = PumpUntil([&] { return process.state() == QProcess::NotRunning; }, options.timeoutMs);
  if (!run.finished) {
    process.kill();
    process.waitForFinished(5000);
  }
  // A crash, or the kill above, gives -1 instead of a status.
  run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.out = process.readAllStandardOutput().toStdString();
  run.err = process.readAllStandardError().toStdString();
  return run;
}

ProgramRun RunProgram(const std::vector<std::string>& arguments, const ProgramOptions& options) {
  QStringList list;
  for (const std::string& argument : arguments) list << QString::fromStdString(argument);
  return RunProgram(list, options);
}
