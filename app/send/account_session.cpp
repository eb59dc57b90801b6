/*
 * Sets up a client from an account of the configuration file, and finds the account a batch line
 * names. ApplyAccount sets the host, port, TLS form, CA file and EHLO name. It then refuses a
 * login that would cross the network in clear, and only after that calls SetLogin. SetLogin gets
 * the secret from SecretOf and sets the auth type, user and password, noting on the trace where
 * the secret came from. AccountOfBatchServer reads the accounts file, picks an account by name,
 * environment or sender, and applies the line's user and the queue key.
 */
#include "app/send/account_session.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "app/login/credentials.h"
#include "app/report/message_text.h"
#include "app/send/session_settings.h"
#include "app/text/outgoing_text.h"
#include "app/text/windows1252.h"

namespace {

// A secret paired with where it came from, so the trace can name its source without showing the
// secret.
struct AccountSecret {
  std::string secret;
  std::string source;  // for the trace
};

// "[work]": the account as messages name it.
std::string SectionOf(const Account& account) { return "[" + ShownParameter(account.name) + "]"; }

// The account's password, else the first line of its password command, else what the
// environment and the netrc file keep for its host and user.
std::optional<AccountSecret> SecretOf(const Account& account) {
  // The first source found wins: with a password in the file, the command never runs and
  // FindBatchLogin is never consulted.
  if (!account.password.empty()) return AccountSecret{account.password, "password de " + SectionOf(account)};
  if (!account.passwordCommand.empty()) {
    const std::string origin = "password_command de " + SectionOf(account);
    return AccountSecret{RunPasswordCommand(account.passwordCommand, 25000, origin), origin};
  }
  std::optional<BatchLogin> login = FindBatchLogin(account.host, account.user);
  // No login from the environment or netrc file gives no secret, and SetLogin then turns
  // authentication off.
  if (!login) return std::nullopt;
  return AccountSecret{std::move(login->secret), login->source};
}

void SetLogin(const Account& account, TSyncSmtpCli& client, SmtpTrace* trace) {
  std::optional<AccountSecret> secret;
  // SecretOf runs only when there is a user, so an account without one never runs its password
  // command.
  if (!account.user.empty()) secret = SecretOf(account);
  if (!secret) {
    // This overrides the auth type ApplyAccount set before the clear-login check.
    client.SetAuthType(smtpAuthNone);
    if (trace) trace->Note("sans authentification (pas d'utilisateur ou pas de secret)");
    return;
  }
  client.SetAuthType(account.auth.value_or(smtpAuthAutoSelect));
  client.SetUsername(TypedText(account.user).bytes);
  // The secret is moved into the client; the trace below names only its source.
  client.SetPassword(std::move(secret->secret));
  if (trace)
    trace->Note("authentification de l'utilisateur " + Utf8ToWindows1252(account.user).bytes + " (secret : " +
                secret->source + ")");
}

// Appended to the clear-login refusal; it points at this account's own section.
std::string PlaintextRemedy(const Account& account) {
  return "Mettre tls = starttls ou tls = tls dans " + SectionOf(account) +
         " (ou allow_plaintext_auth = yes pour un ancien relais interne).";
}

}  // namespace

void ApplyAccount(const Account& account, TSyncSmtpCli& client, SmtpTrace* trace) {
  client.SetHost(HostForLookup(account.host));
  client.SetPort(account.port);
  client.SetTlsMode(TlsModeFor(account.tls));
  // The CA file is checked only when the account uses TLS; with none it is cleared.
  client.SetCaFile(account.tls == ServerTls::none ? std::string() : CheckedCaFile(account.caFile));
  client.SetAllowPlaintextAuth(account.allowPlaintextAuth);
  client.SetOpenWithEhlo(true);
  client.SetSignOn(account.ehloName.empty() ? FullyQualifiedHostName() : account.ehloName);
  // Refused before the password command runs: it may ask the user for something.
  client.SetAuthType(account.user.empty() ? smtpAuthNone : account.auth.value_or(smtpAuthAutoSelect));
  // The check reads the auth type set just above, which is why the type is set here and again in
  // SetLogin.
  if (const auto refusal = SecretInClearRefusal(client, account.tls, PlaintextRemedy(account)))
    throw CredentialsError(*refusal);
  SetLogin(account, client, trace);
  // client.Host() is the A-label set at the top, so the trace shows the name actually looked up.
  if (trace)
    trace->Note("compte " + SectionOf(account) + " : " + client.Host() + " port " + account.port +
                (client.SignOn().empty() ? std::string() : ", nom annonc\xE9 " + ShownParameter(client.SignOn())));
}

std::optional<Account> AccountOfBatchServer(std::string_view server, std::string_view userName,
                                            std::string_view sender) {
  // Any other server is a plain server, which the caller goes on with.
  if (!server.starts_with('@')) return std::nullopt;
  const std::optional<std::string> path = FindConfigFile();
  if (!path)
    // "Aucun fichier de configuration (QUILLPOST_CONFIG, ...) : le compte @work n'existe pas"
    throw ConfigError(std::string("Aucun fichier de configuration (") + ConfigFileVariable +
                      ", $XDG_CONFIG_HOME/quillpost/config, ~/.config/quillpost/config, /etc/quillpost.conf) : "
                      "pas de compte " + ShownParameter(server));
  const AccountsFile file = ReadAccountsFile(*path);
  // "@work" gives "work"; a bare "@" gives an empty name.
  std::string_view name = server.substr(1);
  const char* named = std::getenv(AccountVariable);
  // The environment is read only for a bare "@"; "@work" ignores it. An empty name is left for
  // ChooseAccount to resolve from sender or the default.
  if (name.empty() && named != nullptr) name = named;
  const Account* chosen = ChooseAccount(file, name, sender);
  if (chosen == nullptr)
    // "config : aucun compte pour jane@example.org (ni from qui lui corresponde, ni default)"
    throw ConfigError(ShownParameter(file.path) + ": aucun compte pour " + ShownParameter(sender) +
                      " (ni from qui lui corresponde, ni default)");
  // A copy, so the user override and the queue key leave the file's accounts unchanged.
  Account account = *chosen;
  // "@work" with user "bob" logs in as bob with [work]'s other settings.
  if (!userName.empty()) account.user = userName;
  account.queue = AccountQueues(account, file.path);
  return account;
}
