// A certificate authority and server certificates for TLS tests, made with the openssl command
// in a temporary folder when first asked for, and deleted with it at the end of the process.
//
//   const TestCertificates& certificates = TestCertificates::Shared();
//   ASSERT_TRUE(certificates.ok()) << certificates.Failure();
//   peer options: certFile = certificates.CertFile("localhost"), keyFile = ...KeyFile(...)
//   client: SetCaFile(certificates.CaFile())
#pragma once

#include <QTemporaryDir>
#include <string>

class TestCertificates {
 public:
  // The server names with a certificate signed by the CA, each its subject's only name.
  static constexpr const char* kLocalhost = "localhost";
  static constexpr const char* kOtherHost = "mail.other.invalid";

  static const TestCertificates& Shared();

  bool ok() const { return failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  std::string CaFile() const;                      // the CA's certificate (PEM)
  std::string CertFile(const char* server) const;  // the server's certificate (PEM)
  std::string KeyFile(const char* server) const;   // its private key (PEM)

 private:
  TestCertificates();
  bool Run(const QStringList& arguments);
  bool MakeServerCertificate(const char* server);
  std::string Path(const std::string& name) const;

  QTemporaryDir dir_;
  std::string failure_;
};
