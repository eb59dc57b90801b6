// The built program run as a batch job from an integration test: without a display, without the
// program's own variables from the test's environment, and with the test's event loop running
// meanwhile (for a scripted server in the same process).
#pragma once

#include <QProcessEnvironment>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

struct ProgramRun {
  bool finished = false;  // it ended before the timeout (else it was killed)
  int exitCode = -1;      // -1 when it did not start, crashed or was killed
  std::string out;
  std::string err;
};

// This process's environment without DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM, and without
// the program's own settings and secrets (every QUILLPOST_* variable, NETRC), so that only what a
// test sets counts.
QProcessEnvironment HeadlessEnvironment();

struct ProgramOptions {
  QProcessEnvironment environment = HeadlessEnvironment();
  int timeoutMs = 60000;
  // Standard input: with pipedInput, a pipe that cat fills from a file holding these bytes, as a
  // shell pipeline would; else /dev/null with nullInput; else a pipe nobody writes to.
  std::optional<std::string> pipedInput;
  bool nullInput = false;
};

// Runs QP_PROGRAM_PATH with these arguments to its end, or kills it after options.timeoutMs.
ProgramRun RunProgram(const QStringList& arguments, const ProgramOptions& options = {});
// The same with arguments in UTF-8, as a Linux shell passes them.
ProgramRun RunProgram(const std::vector<std::string>& arguments, const ProgramOptions& options = {});
