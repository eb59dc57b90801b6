// The built program sending through an account of the configuration file ("@work" in place of
// the server), against aiosmtpd requiring a login over STARTTLS; and a file it cannot use.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>
#include <string>

#include "tests/integration/program_run.h"
#include "tests/integration/smtp_peer.h"
#include "tests/integration/test_certificates.h"
#include "tests/support/test_files.h"

namespace {

constexpr const char* User = "jane@example.test";
constexpr const char* Password = "s3cret-Pa55";
// The same name serves as the account's host line and as the key for the peer's certificate and
// key, so the name the program connects to is the one the served certificate was made for.
constexpr const char* Host = TestCertificates::kLocalhost;

class AccountPeerTest : public ::testing::Test {
 protected:
  // The peer offers only PLAIN and LOGIN, after STARTTLS, and refuses mail without a login; any
  // failure to make the certificates or start it stops the test before a file is written.
  void SetUp() override {
    ASSERT_TRUE(TestCertificates::Shared().ok()) << TestCertificates::Shared().Failure();
    ASSERT_TRUE(dir.isValid());
    const TestCertificates& certificates = TestCertificates::Shared();
    SmtpPeer::Options options;
    options.user = User;
    options.password = Password;
    options.mechanisms = "PLAIN LOGIN";
    options.tls = "starttls";
    options.authRequired = true;
    options.certFile = certificates.CertFile(Host);
    options.keyFile = certificates.KeyFile(Host);
    peer = std::make_unique<SmtpPeer>(options);
    ASSERT_TRUE(peer->Start()) << peer->Failure();
  }

  // The configuration file, mode 600, holding text.
  void WriteConfig(const std::string& text) {
    ASSERT_TRUE(WriteFileBytes(QString::fromStdString(config), text));
    // The mode is set after each write, so every case starts from 600; the case about a readable
    // password loosens it afterwards.
    ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  }

  // "[work]" reaching the peer: STARTTLS, the test CA, a login from a password command.
  std::string WorkAccount() const {
    return std::string("[work]\nhost = ") + Host + "\nport = " + peer->Port() +
           "\ntls = starttls\nuser = " + User + "\npassword_command = printf '%s\\n' '" + Password +
           "'\nauth = plain\nca_file = " + TestCertificates::Shared().CaFile() + "\nehlo_name = box.example.test\n";
  }

  ProgramRun Send(const QString& server) {
    ProgramOptions options;
    // HOME points into the temporary directory, so the run's home stays inside the test.
    options.environment.insert("QUILLPOST_CONFIG", QString::fromStdString(config));
    options.environment.insert("HOME", dir.path());
    return RunProgram(QStringList{"jane@example.test", server, "Rapport", "Bonjour", "bob@example.test", "NoTest"},
                      options);
  }

  QTemporaryDir dir;
  // Built from dir, which must therefore be declared before it.
  std::string config = dir.filePath("config").toStdString();
  std::unique_ptr<SmtpPeer> peer;
};

TEST_F(AccountPeerTest, SendsThroughTheAccountNamedOnTheBatchLine) {
  WriteConfig("# the test's accounts\ndefault = work\n" + WorkAccount());
  const ProgramRun run = Send("@work");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Waits for the peer to record one message before reading it.
  ASSERT_TRUE(peer->WaitForMessages(1));
  const SmtpPeer::Message message = peer->Messages().at(0);
  EXPECT_TRUE(message.tls);
  EXPECT_TRUE(message.esmtp);
  EXPECT_EQ(message.login, User);
  EXPECT_EQ(message.helo, "box.example.test");
  // The ehlo_name appears both in the greeting and in the message bytes.
  EXPECT_NE(message.bytes.find("@box.example.test>\r\n"), std::string::npos) << message.bytes;
  EXPECT_TRUE(message.bytes.ends_with("\r\n\r\nBonjour\r\n")) << message.bytes;
}

TEST_F(AccountPeerTest, AFileItCannotUseEndsTheRunWithItsLineAndSendsNothing) {
  struct Case {
    const char* name;
    std::string text;
    QString server;
    std::string error;  // a part of standard error
  };
  const Case cases[] = {
      {"a bad line", WorkAccount() + "queue = sometimes\n", "@work", config + ":10: queue \"sometimes\" : on ou off attendu"},
      {"a password others may read", WorkAccount() + "password = " + Password + "\n", "@work",
       config + ":10: accessible \xC3\xA0 d'autres utilisateurs"},
      {"an unknown account", WorkAccount(), "@home", config + ": aucun compte [home]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.text);
    // Only the password case is picked out, by its expected error text.
    if (c.error.find("accessible") != std::string::npos) {
      ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
    }
    const ProgramRun run = Send(c.server);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    // In every case the password stays out of standard error.
    EXPECT_EQ(run.err.find(Password), std::string::npos) << run.err;
  }
  // Checked after all three cases: none of them reached the peer.
  EXPECT_TRUE(peer->Messages().empty());
}

}  // namespace
