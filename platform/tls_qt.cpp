/*
 * Builds the configuration a client TLS handshake runs with, and the texts that explain a failed
 * handshake. ClientTlsConfiguration starts from Qt's default configuration and requires the server
 * to be verified. Given a CA file, it adds that file's PEM certificates to the system store; its
 * string alternative carries the failure text. DescribeCertificateErrors names the first kind in
 * kRefusalKinds that any of Qt's errors belongs to, followed by all of Qt's own texts.
 */
#include "platform/tls_qt.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslSocket>
#include <QStringList>
#include <algorithm>
#include <initializer_list>

namespace {

using Error = QSslError::SslError;

// What the server's certificate was refused for, in the order a report names them: a failed
// trust first, since a certificate that is not trusted says nothing about its name.
struct RefusalKind {
  std::initializer_list<Error> errors;
  const char* text;
};
// Order decides: HostNameMismatch and SelfSignedCertificate together report "not trusted", since
// that kind comes first.
const RefusalKind kRefusalKinds[] = {
    {{Error::SelfSignedCertificate, Error::SelfSignedCertificateInChain,
      Error::UnableToGetIssuerCertificate, Error::UnableToGetLocalIssuerCertificate,
      Error::UnableToVerifyFirstCertificate, Error::CertificateUntrusted,
      Error::CertificateRejected, Error::InvalidCaCertificate, Error::PathLengthExceeded,
      Error::InvalidPurpose, Error::CertificateSignatureFailed,
      Error::UnableToDecryptCertificateSignature, Error::UnableToDecodeIssuerPublicKey},
     "the server's certificate is not trusted"},
    {{Error::CertificateExpired}, "the server's certificate has expired"},
    {{Error::CertificateNotYetValid}, "the server's certificate is not yet valid"},
    {{Error::CertificateRevoked}, "the server's certificate has been revoked"},
    {{Error::HostNameMismatch}, "the server's certificate is for another host name"},
    {{Error::NoPeerCertificate}, "the server showed no certificate"},
};

// True when at least one of errors has a code listed in wanted; an empty errors list gives false.
bool Contains(const QList<QSslError>& errors, std::initializer_list<Error> wanted) {
  return std::any_of(errors.begin(), errors.end(), [&](const QSslError& error) {
    return std::find(wanted.begin(), wanted.end(), error.error()) != wanted.end();
  });
}

}  // namespace

std::variant<QSslConfiguration, std::string> ClientTlsConfiguration(const std::string& caFile) {
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
  // With no CA file, the default configuration's trust store is used unchanged and nothing is
  // read.
  if (caFile.empty()) return configuration;

  const QString path = QString::fromLocal8Bit(caFile.data(), static_cast<qsizetype>(caFile.size()));
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return "the CA file \"" + caFile + "\" cannot be read (" + file.errorString().toStdString() + ")";
  const QList<QSslCertificate> extra = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
  // An empty file, or one with no PEM certificate Qt can parse, gives an empty list and this
  // failure text.
  if (extra.isEmpty()) return "the CA file \"" + caFile + "\" holds no PEM certificate";
  // Setting the list replaces the system's store, which is therefore named here as well.
  configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
  return configuration;
}

std::string DescribeCertificateErrors(const QList<QSslError>& errors) {
  QStringList texts;
  for (const QSslError& error : errors) texts << error.errorString();
  const std::string details = " (" + texts.join(QStringLiteral("; ")).toStdString() + ")";
  for (const RefusalKind& kind : kRefusalKinds)
    if (Contains(errors, kind.errors)) return kind.text + details;
  // When no kind matched, for instance for an empty list, the generic text is used, followed by "
  // ()" since no Qt text was joined.
  return "the server's certificate was refused" + details;
}

std::string DescribeHandshakeFailure(const QString& qtText) {
  return "the handshake failed (" + qtText.toStdString() + ")";
}
