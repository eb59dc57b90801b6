/*
 * Builds a throwaway certificate authority and two server certificates by running the openssl
 * command in a temporary folder. Shared creates a single instance on its first call, and the
 * constructor does all the work: the CA first, because both server certificates are signed with
 * its key and certificate, then each server. The first failure stops the chain and leaves its
 * reason in failure_, which ok() tests. The path accessors only compose file names and never check
 * that the files exist.
 */
#include "tests/integration/test_certificates.h"

#include <QFile>
#include <QProcess>

namespace {
// A fresh P-256 EC key each time; -nodes leaves the key unencrypted, so the server can load it
// without a passphrase.
const QStringList kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
}  // namespace

const TestCertificates& TestCertificates::Shared() {
  // A function-local static is built once, on first use, and lives until the process exits,
  // together with its folder.
  static const TestCertificates certificates;
  return certificates;
}

TestCertificates::TestCertificates() {
  if (!dir_.isValid()) {
    failure_ = "no temporary folder for the certificates";
    return;
  }
  // A self-signed CA valid for two days, marked as a CA that may sign certificates; its key goes
  // to ca.key.
  const QStringList ca = QStringList{"req", "-x509", "-days", "2", "-subj", "/CN=Quillpost test CA",
                                     "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                     "keyUsage=critical,keyCertSign,cRLSign"} +
                         kNewKey +
                         QStringList{"-keyout", QString::fromStdString(Path("ca.key")), "-out",
                                     QString::fromStdString(CaFile())};
  if (!Run(ca)) return;
  // Each step stops at the first failure, so failure_ keeps that first reason.
  if (!MakeServerCertificate(kLocalhost)) return;
  MakeServerCertificate(kOtherHost);
}

std::string TestCertificates::Path(const std::string& name) const {
  return dir_.filePath(QString::fromStdString(name)).toStdString();
}

std::string TestCertificates::CaFile() const { return Path("ca.pem"); }
std::string TestCertificates::CertFile(const char* server) const { return Path(std::string(server) + ".pem"); }
std::string TestCertificates::KeyFile(const char* server) const { return Path(std::string(server) + ".key"); }

bool TestCertificates::MakeServerCertificate(const char* server) {
  const std::string name = server;
  // The extension file makes the server name the certificate's only DNS name and marks the
  // certificate as a non-CA, server-authentication one.
  const QString extensions = QString::fromStdString(Path(name + ".ext"));
  QFile file(extensions);
  if (!file.open(QIODevice::WriteOnly)) {
    failure_ = "cannot write " + extensions.toStdString();
    return false;
  }
  file.write(("subjectAltName=DNS:" + name +
              "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
              "extendedKeyUsage=serverAuth\n")
                 .c_str());
  file.close();
  const QString request = QString::fromStdString(Path(name + ".csr"));
  // First a request with a new key, then signing by the CA; && skips the signing when the request
  // fails.
  return Run(QStringList{"req", "-new", "-subj", QString::fromStdString("/CN=" + name)} + kNewKey +
             QStringList{"-keyout", QString::fromStdString(KeyFile(server)), "-out", request}) &&
         Run({"x509", "-req", "-in", request, "-CA", QString::fromStdString(CaFile()), "-CAkey",
              QString::fromStdString(Path("ca.key")), "-CAcreateserial", "-days", "2", "-extfile",
              extensions, "-out", QString::fromStdString(CertFile(server))});
}

bool TestCertificates::Run(const QStringList& arguments) {
  QProcess openssl;
  // Merged channels let readAll report both output streams in the failure text.
  openssl.setProcessChannelMode(QProcess::MergedChannels);
  openssl.start(QStringLiteral("openssl"), arguments);
  if (!openssl.waitForStarted(10000)) {
    failure_ = "cannot start openssl (Debian package \"openssl\"): " + openssl.errorString().toStdString();
    return false;
  }
  // A run that takes longer than 60 s counts as failed, with whatever it printed so far.
  const bool finished = openssl.waitForFinished(60000);
  if (finished && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0) return true;
  failure_ = "openssl " + arguments.join(' ').toStdString() + " failed: " +
             openssl.readAll().toStdString();
  return false;
}
