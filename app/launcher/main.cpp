// The program's entry: standard descriptors made safe, the sendmail face when started as
// "sendmail" or with --sendmail, and its queue's commands ("mailq", --flush-queue,
// --list-queue; headless, their own statuses), --help and --version (-h, -v),
// then the window when a display can be opened
// (its module is loaded only then, so that a run without one never loads the GUI libraries),
// else the run without a window.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/files/system_reason.h"
#include "app/headless/headless_program.h"
#include "app/launcher/display_probe.h"
#include "app/launcher/usage.h"
#include "app/report/console_messages.h"
#include "app/queue/queue_run.h"
#include "app/text/windows1252.h"
#include "app/window/window_module.h"

namespace {

// A standard descriptor closed at start would be taken by the next file or socket opened: the
// failure texts meant for standard error would then go to the SMTP server. Each closed one is
// opened on /dev/null first (in order, so that open() hands back that very number).
void ReopenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

// A reader that goes away (standard error into "| head -1") must not end the send: SIGPIPE
// gets a handler that does nothing, so that the write fails with EPIPE and the run goes on.
// A handler rather than SIG_IGN: an ignored signal stays ignored in the commands the program
// starts (the password command), a handled one is back to its default there.
void KeepRunningWhenAReaderGoesAway() {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

// Writes an answer to standard output: 0, or 1 with the reason on standard error when it
// cannot be written whole (a full disk, a closed pipe).
int WriteAnswer(const std::string& text) {
  std::cout << text << std::flush;
  if (std::cout) return 0;
  const int error = errno;
  // "Écriture impossible sur la sortie standard : <reason>"
  std::cerr << HeadlessLines("\xC9" "criture impossible sur la sortie standard : " + SystemReason(error)) << std::flush;
  return 1;
}

std::optional<int> AnswerInformationRequest(int argc, char** argv) {
  if (argc != 2) return std::nullopt;
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) return WriteAnswer(UsageText());
  if (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0) return WriteAnswer(VersionText());
  return std::nullopt;
}

// Where the window module may be: beside the program (the build tree), in the library folder
// of the installation the program runs from, then in the configured library folder.
std::vector<std::filesystem::path> WindowModuleCandidates() {
  std::vector<std::filesystem::path> candidates;
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    candidates.push_back(program.parent_path() / WindowModuleFileName);
    candidates.push_back(program.parent_path() / QP_MODULE_DIR_FROM_PROGRAM / WindowModuleFileName);
  }
  candidates.push_back(std::filesystem::path(QP_INSTALLED_MODULE_DIR) / WindowModuleFileName);
  return candidates;
}

// Loads the window module and runs the program with its window; nothing when the module
// cannot be loaded, with the reason in failure.
std::optional<int> RunWithWindow(int argc, char** argv, std::string& failure) {
  for (const std::filesystem::path& candidate : WindowModuleCandidates()) {
    if (!std::filesystem::exists(candidate)) continue;
    void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      failure = dlerror();
      continue;
    }
    auto* entry = reinterpret_cast<WindowMainFunction*>(dlsym(module, WindowMainSymbol));
    if (entry == nullptr) {
      failure = dlerror();
      continue;
    }
    // Never unloaded: objects of the module may still be torn down at exit.
    return entry(argc, argv);
  }
  if (failure.empty()) failure = std::string(WindowModuleFileName) + " introuvable";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  ReopenClosedStandardDescriptors();
  KeepRunningWhenAReaderGoesAway();
  if (const auto status = RunMailSystemCommand(argc, argv)) return *status;
  if (const auto status = AnswerInformationRequest(argc, argv)) return *status;

  const DisplayProbe display = ProbeDisplay();
  if (!display.available) return RunHeadless(argc, argv, Utf8ToWindows1252(display.reason).bytes);
  if (!display.platform.empty()) ::setenv("QT_QPA_PLATFORM", display.platform.c_str(), 1);

  std::string failure;
  if (const auto status = RunWithWindow(argc, argv, failure)) return *status;
  // The window cannot open; a batch send still can.
  return RunHeadless(argc, argv, "module de la fen\xEAtre non charg\xE9 : " + Utf8ToWindows1252(failure).bytes);
}
