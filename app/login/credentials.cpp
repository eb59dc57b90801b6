#include "app/login/credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "app/files/system_reason.h"

#include "app/login/netrc.h"
#include "mime/ascii_text.h"

namespace {

// Enough for any password or access token; the rest of a longer output is not read.
constexpr std::size_t kMaxCommandOutput = 64 * 1024;

struct NamedMechanism {
  std::string_view name;
  TSmtpAuthType type;
};
constexpr std::array<NamedMechanism, 5> kMechanisms = {{
    {"plain", smtpAuthPlain},
    {"login", smtpAuthLogin},
    {"cram-md5", smtpAuthCramMD5},
    {"xoauth2", smtpAuthXOAuth2},
    {"oauthbearer", smtpAuthOAuthBearer},
}};

const char* Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Why the command failed, before the caller names where the command came from.
class CommandFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void ThrowCommandError(const std::string& reason) { throw CommandFailure(reason); }

// The first line of output, without its line end.
std::string FirstLine(std::string output) {
  output.resize(std::min(output.find('\n'), output.size()));
  if (!output.empty() && output.back() == '\r') output.pop_back();
  return output;
}

// Milliseconds left before deadline, for poll (0 once it has passed).
int RemainingMs(const QDeadlineTimer& deadline) {
  return static_cast<int>(std::max<qint64>(0, deadline.remainingTime()));
}

// The password command as /bin/sh runs it, in a process group of its own, its standard input
// empty, its standard output a pipe read here, its standard error the program's. Whatever
// happens, the object does not outlive the command: its end kills the group and reaps the
// shell.
class PasswordCommand {
 public:
  explicit PasswordCommand(const std::string& command) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) ThrowCommandError("/bin/sh ne d\xE9marre pas : " + SystemReason(errno));
    const int error = Spawn(command, ends[1]);
    ::close(ends[1]);
    output_ = ends[0];
    if (error != 0) {
      ::close(output_);
      ThrowCommandError("/bin/sh ne d\xE9marre pas : " + SystemReason(error));
    }
  }
  ~PasswordCommand() {
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) End();
  }
  PasswordCommand(const PasswordCommand&) = delete;
  PasswordCommand& operator=(const PasswordCommand&) = delete;

  // What the command writes up to its first line break, kMaxCommandOutput bytes or its end,
  // whichever comes first; false when the deadline came first. Then stops reading: a command
  // that writes on gets SIGPIPE, as it would from "head -n 1".
  bool ReadFirstLine(const QDeadlineTimer& deadline, std::string& output) {
    char block[4096];
    bool done = false;
    while (!done) {
      pollfd ready{output_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, RemainingMs(deadline));
      if (polled == 0) return false;
      if (polled < 0) {
        if (errno == EINTR) continue;
        break;
      }
      const ssize_t count = ::read(output_, block, std::min(sizeof block, kMaxCommandOutput - output.size()));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      output.append(block, static_cast<std::size_t>(count));
      done = output.size() >= kMaxCommandOutput || output.find('\n') != std::string::npos;
    }
    outputEnded_ = !done;
    ::close(output_);
    output_ = -1;
    return true;
  }

  // Whether the shell ends by the deadline. It is not reaped yet, so that End can still reach
  // what it left behind in its group.
  bool WaitForExit(const QDeadlineTimer& deadline) {
    const int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    bool exited = false;
    for (;;) {
      siginfo_t info{};
      exited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
      if (exited || deadline.hasExpired()) break;
      // Without a descriptor for the process (an old kernel), look again shortly.
      pollfd ready{exitFd, POLLIN, 0};
      ::poll(&ready, exitFd >= 0 ? 1 : 0, exitFd >= 0 ? RemainingMs(deadline) : std::min(RemainingMs(deadline), 20));
    }
    if (exitFd >= 0) ::close(exitFd);
    return exited;
  }

  // Ends the command: kills its process group (the shell, when it has not ended, and whatever it
  // started), then reaps the shell. Its wait status.
  int End() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  // The output stopped before its end: a command ended by SIGPIPE was ended by that.
  bool StoppedReadingEarly() const { return !outputEnded_; }

 private:
  // Starts /bin/sh -c command, its standard output the pipe's end writeEnd; an errno value when
  // it cannot.
  int Spawn(const std::string& command, int writeEnd) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, STDOUT_FILENO);
    // Its own process group, to be ended whole; signals as a shell starts with them (this
    // program's ignored SIGPIPE would otherwise leave a writer without its end).
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const char* arguments[] = {"sh", "-c", command.c_str(), nullptr};
    const int error = ::posix_spawn(&pid_, "/bin/sh", &actions, &attributes, const_cast<char* const*>(arguments), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) pid_ = -1;
    return error;
  }

  pid_t pid_ = -1;
  int output_ = -1;
  bool outputEnded_ = false;
};

// Why a command that ended with this wait status gave no usable secret; empty when it did.
// stoppedEarly: its output was not read to its end, so that SIGPIPE was its reader's doing.
std::string FailureOf(int status, bool stoppedEarly) {
  // A shell reports a command it ran that SIGPIPE ended as 128 + SIGPIPE.
  const bool endedByPipe = (WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) ||
                           (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGPIPE);
  if (stoppedEarly && endedByPipe) return {};
  if (!WIFEXITED(status)) return "la commande s'est arr\xEAt\xE9" "e anormalement";
  // "la commande a échoué (code de sortie N)"
  if (WEXITSTATUS(status) != 0)
    return "la commande a \xE9" "chou\xE9 (code de sortie " + std::to_string(WEXITSTATUS(status)) + ")";
  return {};
}

TSmtpAuthType MechanismFromEnvironment() {
  const char* named = Environment(AuthMechanismVariable);
  if (named == nullptr) return smtpAuthAutoSelect;
  if (const auto mechanism = MechanismNamed(named)) return *mechanism;
  // "QUILLPOST_AUTH : mécanisme inconnu "x" (plain, login, cram-md5, xoauth2 ou oauthbearer)"
  throw CredentialsError(std::string(AuthMechanismVariable) + " : m\xE9" "canisme inconnu \"" + named +
                         "\" (plain, login, cram-md5, xoauth2 ou oauthbearer)");
}

}  // namespace

std::optional<TSmtpAuthType> MechanismNamed(std::string_view name) {
  const std::string lowered = ascii::Lower(name);
  for (const NamedMechanism& mechanism : kMechanisms)
    if (mechanism.name == lowered) return mechanism.type;
  return std::nullopt;
}

namespace {

std::string FirstLineOfCommand(const std::string& command, int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  PasswordCommand process(command);
  std::string output;
  const bool ended = process.ReadFirstLine(deadline, output) && process.WaitForExit(deadline);
  const int status = process.End();
  // "la commande n'a pas fini dans les N s", N rounded up as the watchdog rounds its limits
  if (!ended)
    ThrowCommandError("la commande n'a pas fini dans les " + std::to_string((timeoutMs + 999) / 1000) + " s");
  if (const std::string failure = FailureOf(status, process.StoppedReadingEarly()); !failure.empty())
    ThrowCommandError(failure);
  const std::string line = FirstLine(std::move(output));
  if (line.empty()) ThrowCommandError("la commande n'a rien \xE9" "crit");
  return line;
}

}  // namespace

std::string RunPasswordCommand(const std::string& command, int timeoutMs, std::string_view origin) {
  try {
    return FirstLineOfCommand(command, timeoutMs);
  } catch (const CommandFailure& failure) {
    throw CredentialsError(std::string(origin) + " : " + failure.what());
  }
}

std::optional<BatchLogin> FindBatchLogin(const std::string& host, const std::string& user) {
  const char* command = Environment(PasswordCommandVariable);
  BatchLogin login{user, {}, MechanismFromEnvironment(), {}};

  // The netrc file is read only when it has something to give: the user, or the secret.
  std::optional<NetrcEntry> entry;
  if (login.user.empty() || command == nullptr) {
    const std::string path = NetrcPath();
    if (!path.empty()) entry = ReadNetrcEntry(path, host, login.user);
  }
  if (login.user.empty() && entry) login.user = entry->login;
  if (login.user.empty()) return std::nullopt;

  if (command != nullptr) {
    login.secret = RunPasswordCommand(command);
    login.source = PasswordCommandVariable;
  } else if (entry && !entry->password.empty()) {
    login.secret = entry->password;
    login.source = "netrc " + NetrcPath();
  } else if (const char* password = Environment(PasswordVariable)) {
    login.secret = password;
    login.source = PasswordVariable;
  }
  if (login.secret.empty()) return std::nullopt;
  return login;
}
