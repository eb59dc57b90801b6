/*
 * Sets up the connection details shared by both kinds of send. It maps the TLS choice to the
 * client's mode, gives a non-ASCII host name its ASCII form for lookup, and checks a CA file. It
 * also finds a dotted host name to use in EHLO and refuses a login whose mechanism would send its
 * secret unencrypted.
 */
#include "app/send/session_settings.h"

#include <netdb.h>
#include <unistd.h>

#include <QString>
#include <QUrl>
#include <array>

#include "app/files/regular_file.h"
#include "app/report/message_text.h"
#include "mime/ascii_text.h"
#include "smtp/smtp_address.h"

namespace {

struct ClearMechanism {
  TSmtpAuthType type;
  const char* name;
  const char* secret;  // what would cross the network in clear
};
// secret names what would be exposed, and goes into the refusal text.
constexpr ClearMechanism kMechanismsInClear[] = {
    {smtpAuthPlain, "PLAIN", "le mot de passe"},
    {smtpAuthLogin, "LOGIN", "le mot de passe"},
    {smtpAuthXOAuth2, "XOAUTH2", "le jeton d'acc\xE8s"},
    {smtpAuthOAuthBearer, "OAUTHBEARER", "le jeton d'acc\xE8s"},
};

// The mechanism that sends its secret as it is, whatever the server offers; nothing for none,
// CRAM-MD5 (a keyed digest) and the automatic choice (known only from the server's offer).
const ClearMechanism* MechanismInClear(TSmtpAuthType type) {
  for (const ClearMechanism& mechanism : kMechanismsInClear)
    if (mechanism.type == type) return &mechanism;
  return nullptr;
}

std::string CanonicalNameOf(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  // A failed lookup leaves nothing to free, so the function returns early.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return "";
  // A lookup can succeed and still give no canonical name.
  std::string canonical = found != nullptr && found->ai_canonname != nullptr ? found->ai_canonname : "";
  ::freeaddrinfo(found);
  // An absolute name loses its final dot: "relay.lan." becomes "relay.lan".
  if (canonical.ends_with('.')) canonical.pop_back();
  return canonical;
}

}  // namespace

TSmtpTlsMode TlsModeFor(ServerTls tls) {
  switch (tls) {
    case ServerTls::startTls: return smtpTlsStartTls;
    case ServerTls::implicit: return smtpTlsImplicit;
    case ServerTls::none: break;
  }
  return smtpTlsNone;
}

std::string HostForLookup(const std::string& host) {
  if (ascii::IsAscii(host)) return host;
  const QByteArray ace = QUrl::toAce(QString::fromUtf8(host.data(), static_cast<qsizetype>(host.size())));
  // toAce gives an empty result when it cannot convert the name; the name is then looked up as
  // written.
  return ace.isEmpty() ? host : ace.toStdString();
}

std::string CheckedCaFile(const std::string& path) {
  // An empty path skips the check; CheckReadableFile throws on a file that fails it.
  if (!path.empty()) CheckReadableFile(path);
  return path;
}

std::string FullyQualifiedHostName() {
  std::array<char, 256> name{};
  // Passing size - 1 keeps the last byte of the zeroed buffer as a terminator, even when the name
  // is truncated.
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "";
  const std::string host = name.data();
  if (host.find('.') != std::string::npos) return host;
  std::string canonical = CanonicalNameOf(host);
  // For example, "relay" resolving to "relay.lan" gives "relay.lan"; a canonical name with no dot
  // gives "".
  return canonical.find('.') != std::string::npos ? canonical : "";
}

std::optional<std::string> SecretInClearRefusal(const TCustomSmtpClient& client, ServerTls tls,
                                                std::string_view remedy) {
  const ClearMechanism* inClear = MechanismInClear(client.AuthType());
  // Any one of these lets the login go: a mechanism that does not send its secret as is, TLS, a
  // loopback host, or plaintext allowed.
  if (inClear == nullptr || tls != ServerTls::none || IsLoopbackHost(client.Host()) || client.AllowPlaintextAuth())
    return std::nullopt;
  // "Authentification refusée : le mot de passe passerait en clair vers <host> (AUTH LOGIN). ..."
  return "Authentification refus\xE9" "e : " + std::string(inClear->secret) + " passerait en clair vers " +
         ShownParameter(client.Host()) + " (AUTH " + inClear->name + "). " + std::string(remedy);
}
