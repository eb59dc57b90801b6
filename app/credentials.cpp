/*
 * Finds the login used in batch mode: the user, the secret and where the secret came from, along
 * with the SMTP authentication mechanism named by an environment variable. FindBatchLogin takes
 * the user from its argument or from the netrc entry. It takes the secret from a password command
 * run through /bin/sh, then from the netrc password, then from a password variable.
 * RunPasswordCommand keeps only the first line the command writes and bounds each wait by a
 * timeout. MechanismNamed matches mechanism names in any ASCII case.
 */
#include "app/credentials.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdlib>

#include "app/netrc.h"
#include "mime/ascii_text.h"

namespace {

// Enough for any password or access token; the rest of a longer output is not read.
constexpr qint64 kMaxCommandOutput = 64 * 1024;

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
  // A variable that is set but empty counts as unset.
  return value != nullptr && *value != '\0' ? value : nullptr;
}

[[noreturn]] void ThrowCommandError(const std::string& reason) {
  throw CredentialsError(std::string(PasswordCommandVariable) + " : " + reason);
}

// The first line of output, without its line end.
std::string FirstLine(const QByteArray& output) {
  const qsizetype end = output.indexOf('\n');
  std::string line = (end < 0 ? output : output.left(end)).toStdString();
  // A CR LF line end leaves a CR before the LF, and it is removed here.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

TSmtpAuthType MechanismFromEnvironment() {
  const char* named = Environment(AuthMechanismVariable);
  if (named == nullptr) return smtpAuthAutoSelect;
  // When the variable is unset, the mechanism is selected automatically. A name not in kMechanisms
  // throws rather than falling back.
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

std::string RunPasswordCommand(const std::string& command, int timeoutMs) {
  QProcess shell;
  // The command's standard error goes straight to the program's, so only its standard output is
  // collected.
  shell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // The program's own standard input may be the message body (-f-): never the command's.
  shell.setStandardInputFile(QProcess::nullDevice());
  shell.start("/bin/sh", {"-c", QString::fromLocal8Bit(command.c_str())});
  if (!shell.waitForStarted(timeoutMs)) ThrowCommandError("/bin/sh ne d\xE9marre pas");
  QByteArray output;
  // The loop also runs after the process has ended, to drain output that is still buffered.
  while (shell.state() != QProcess::NotRunning || shell.bytesAvailable() > 0) {
    // Only a wait that times out while the process still runs is a failure. A false wait after the
    // process has ended just ends the reading.
    if (shell.bytesAvailable() == 0 && !shell.waitForReadyRead(timeoutMs) &&
        shell.state() != QProcess::NotRunning) {
      shell.kill();
      shell.waitForFinished();
      // "la commande n'a pas fini dans les N s"
      ThrowCommandError("la commande n'a pas fini dans les " + std::to_string(timeoutMs / 1000) + " s");
    }
    // Each read asks for at most the room left, so output never grows past kMaxCommandOutput.
    output += shell.read(kMaxCommandOutput - output.size());
    // Once a newline has come, only the first line is needed, and the rest is left unread.
    if (output.size() >= kMaxCommandOutput || output.contains('\n')) break;
  }
  if (shell.state() != QProcess::NotRunning && !shell.waitForFinished(timeoutMs)) {
    shell.kill();
    shell.waitForFinished();
    // The time is shown as timeoutMs in whole seconds, so 2500 ms shows as 2 s.
    ThrowCommandError("la commande n'a pas fini dans les " + std::to_string(timeoutMs / 1000) + " s");
  }
  if (shell.exitStatus() != QProcess::NormalExit) ThrowCommandError("la commande s'est arr\xEAt\xE9" "e anormalement");
  if (shell.exitCode() != 0)
    // "la commande a échoué (code de sortie N)"
    ThrowCommandError("la commande a \xE9" "chou\xE9 (code de sortie " + std::to_string(shell.exitCode()) + ")");
  const std::string line = FirstLine(output);
  if (line.empty()) ThrowCommandError("la commande n'a rien \xE9" "crit");
  return line;
}

std::optional<BatchLogin> FindBatchLogin(const std::string& host, const std::string& user) {
  const char* command = Environment(PasswordCommandVariable);
  // The mechanism is read first, so an unknown name in the variable throws even when no login
  // would be found.
  BatchLogin login{user, {}, MechanismFromEnvironment(), {}};

  // The netrc file is read only when it has something to give: the user, or the secret.
  std::optional<NetrcEntry> entry;
  // When a user is given and a command is set, netrc is not read at all.
  if (login.user.empty() || command == nullptr) {
    const std::string path = NetrcPath();
    if (!path.empty()) entry = ReadNetrcEntry(path, host, login.user);
  }
  if (login.user.empty() && entry) login.user = entry->login;
  if (login.user.empty()) return std::nullopt;

  // The command takes precedence over netrc and over the password variable. When the command is
  // set, its failure throws instead of falling back to them.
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
  // A user without any secret gives no login, just as a missing user does.
  if (login.secret.empty()) return std::nullopt;
  return login;
}
