// TLS against a real SMTP server (aiosmtpd) with a certificate authority made for the test:
// STARTTLS then AUTH LOGIN then a message, implicit TLS, and every way the session must be
// refused (a certificate for another name or from an unknown authority, no STARTTLS offered, a
// plain server on the TLS port), through the client library and through the built program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/smtp_blocking_client.h"
#include "tests/integration/program_run.h"
#include "tests/integration/smtp_peer.h"
#include "tests/integration/test_certificates.h"

namespace {

// The peer accepts these credentials when started with a user, and the client always sends them.
constexpr const char* User = "jane";
constexpr const char* Password = "s3cret";
// The client connects by this name so that the certificate issued for localhost matches; the peer
// listens on 127.0.0.1.
constexpr const char* Host = TestCertificates::kLocalhost;  // the name the client is given

// A body long enough to pass the socket's 64 KiB watermark several times over TLS, with lines
// that dot-stuffing and 8-bit bytes would spoil if anything went wrong.
std::vector<std::string> LongBody() {
  // A lone "." and a leading dot need dot-stuffing; the third line holds 8-bit bytes.
  std::vector<std::string> lines = {".", ".leading dot", "\xE9t\xE9 \xE0 la plage"};
  for (int i = 0; i < 3000; ++i)
    lines.push_back("line " + std::to_string(i) + " " + std::string(60, static_cast<char>('a' + i % 26)));
  return lines;
}

// Every line, the last included, ends in CR LF. For example, {"a","b"} becomes "a\r\nb\r\n".
std::string CrLfJoined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// certificateFor is read only when tls is non-empty, so plain peers can pass nullptr.
SmtpPeer::Options PeerOptions(const std::string& tls, const char* certificateFor, bool withUser) {
  const TestCertificates& certificates = TestCertificates::Shared();
  SmtpPeer::Options options;
  if (withUser) {
    options.user = User;
    options.password = Password;
  }
  options.tls = tls;
  if (!tls.empty()) {
    options.certFile = certificates.CertFile(certificateFor);
    options.keyFile = certificates.KeyFile(certificateFor);
  }
  return options;
}

class TlsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every TLS test stops here if openssl could not build the certificates.
    ASSERT_TRUE(TestCertificates::Shared().ok()) << TestCertificates::Shared().Failure();
  }

  void StartPeer(const SmtpPeer::Options& options) {
    // Replacing the pointer destroys any earlier peer, which stops its child.
    peer = std::make_unique<SmtpPeer>(options);
    ASSERT_TRUE(peer->Start()) << peer->Failure();
    client = std::make_unique<TSyncSmtpCli>();
    client->SetHost(Host);
    client->SetPort(peer->Port());
    client->SetSignOn("client.example.test");
    client->SetTimeout(10);
    client->SetUsername(User);
    client->SetPassword(Password);
    client->SetFromName("jane@example.test");
    client->SetHdrFrom("jane@example.test");
    client->SetHdrTo("bob@example.test");
    client->SetHdrSubject("Secure");
    client->SetRcptName({"bob@example.test"});
    // Records every command in order, so tests can check what was sent before a refusal.
    client->OnCommand = [this](TCustomSmtpClient&, const std::string& command) {
      commands.push_back(command);
    };
  }

  std::unique_ptr<SmtpPeer> peer;
  std::unique_ptr<TSyncSmtpCli> client;
  std::vector<std::string> commands;  // as the client sent them
};

TEST_F(TlsPeerTest, StartTlsThenAuthLoginThenAMessageArrivesByteForByte) {
  StartPeer(PeerOptions("starttls", TestCertificates::kLocalhost, true));
  client->SetTlsMode(smtpTlsStartTls);
  client->SetCaFile(TestCertificates::Shared().CaFile());
  client->SetAuthType(smtpAuthLogin);
  ASSERT_TRUE(client->OpenBlocking()) << client->ErrorMessage();
  EXPECT_TRUE(client->TlsActive());
  // The mechanisms come from the EHLO after the handshake: the server offers none before it.
  EXPECT_EQ(client->AuthTypesSupported(),
            (std::vector<std::string>{"CRAM-MD5", "LOGIN", "PLAIN"}));

  const std::vector<std::string> body = LongBody();
  client->SetMailMessage(body);
  ASSERT_TRUE(client->MailBlocking()) << client->ErrorMessage();
  EXPECT_TRUE(client->QuitBlocking()) << client->ErrorMessage();

  // Only the first four commands are compared; the envelope and data commands that follow are not.
  const std::vector<std::string> opening(commands.begin(), commands.begin() + 4);
  EXPECT_EQ(opening, (std::vector<std::string>{"EHLO client.example.test", "STARTTLS",
                                               "EHLO client.example.test", "AUTH LOGIN"}));
  ASSERT_TRUE(peer->WaitForMessages(1));
  const SmtpPeer::Message message = peer->Messages().at(0);
  EXPECT_TRUE(message.tls);
  EXPECT_EQ(message.login, User);
  EXPECT_EQ(message.rcptTos, std::vector<std::string>{"bob@example.test"});
  EXPECT_TRUE(message.bytes.starts_with("From: jane@example.test\r\nTo: bob@example.test\r\n"
                                        "Subject: Secure\r\n"))
      << message.bytes.substr(0, 300);
  // The peer undoes dot-stuffing, so the recorded body must equal the original lines after the
  // blank line that ends the header.
  EXPECT_TRUE(message.bytes.ends_with("\r\n\r\n" + CrLfJoined(body)));
}

TEST_F(TlsPeerTest, ImplicitTlsEncryptsFromTheGreetingOn) {
  StartPeer(PeerOptions("implicit", TestCertificates::kLocalhost, true));
  client->SetTlsMode(smtpTlsImplicit);
  client->SetCaFile(TestCertificates::Shared().CaFile());
  client->SetAuthType(smtpAuthPlain);
  client->SetMailMessage({"over implicit TLS", "."});
  ASSERT_TRUE(client->OpenBlocking()) << client->ErrorMessage();
  EXPECT_TRUE(client->TlsActive());
  ASSERT_TRUE(client->MailBlocking()) << client->ErrorMessage();
  EXPECT_TRUE(client->QuitBlocking()) << client->ErrorMessage();

  // Implicit TLS encrypts before the greeting, so the first command is already EHLO.
  EXPECT_EQ(commands.at(0), "EHLO client.example.test");  // no STARTTLS on a TLS connection
  ASSERT_TRUE(peer->WaitForMessages(1));
  const SmtpPeer::Message message = peer->Messages().at(0);
  EXPECT_TRUE(message.tls);
  EXPECT_EQ(message.login, User);
  EXPECT_TRUE(message.bytes.ends_with("\r\n\r\nover implicit TLS\r\n.\r\n")) << message.bytes;
}

// Each refusal ends Open with a 500 that says why, drops the connection, and leaves nothing
// sent after the point of refusal: no AUTH, no envelope, in clear or otherwise.
TEST_F(TlsPeerTest, RefusedSessionsSayWhyAndSendNothingMore) {
  const TestCertificates& certificates = TestCertificates::Shared();
  struct Case {
    const char* name;
    const char* peerTls;
    const char* certificateFor;
    TSmtpTlsMode mode;
    std::string caFile;
    const char* errorStart;
    std::vector<std::string> commands;
  };
  // The expected command logs: after the first EHLO when STARTTLS is missing, after STARTTLS when
  // its handshake fails, and none when implicit TLS fails before any command.
  const std::vector<std::string> firstEhlo = {"EHLO client.example.test"};
  const std::vector<std::string> upToStartTls = {"EHLO client.example.test", "STARTTLS"};
  // The unknown-authority cases pass an empty CA file. The plain-server case checks only the "500
  // TLS: " prefix.
  const Case cases[] = {
      {"certificate for another host", "starttls", TestCertificates::kOtherHost, smtpTlsStartTls,
       certificates.CaFile(), "500 TLS: the server's certificate is for another host name (",
       upToStartTls},
      {"certificate from an unknown authority", "implicit", TestCertificates::kLocalhost,
       smtpTlsImplicit, "", "500 TLS: the server's certificate is not trusted (", {}},
      {"unknown authority, STARTTLS", "starttls", TestCertificates::kLocalhost, smtpTlsStartTls,
       "", "500 TLS: the server's certificate is not trusted (", upToStartTls},
      {"no STARTTLS offered", "", nullptr, smtpTlsStartTls, certificates.CaFile(),
       "500 TLS: the server does not offer STARTTLS", firstEhlo},
      {"a plain server on the TLS port", "", nullptr, smtpTlsImplicit, certificates.CaFile(),
       "500 TLS: ", {}},
      {"CA file missing", "implicit", TestCertificates::kLocalhost, smtpTlsImplicit,
       certificates.CaFile() + ".missing", "500 TLS: the CA file \"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartPeer(PeerOptions(c.peerTls, c.certificateFor, true));
    // The same vector serves every iteration, so it is cleared for each case.
    commands.clear();
    client->SetTlsMode(c.mode);
    client->SetCaFile(c.caFile);
    client->SetAuthType(smtpAuthLogin);
    EXPECT_FALSE(client->OpenBlocking());
    EXPECT_TRUE(client->ErrorMessage().starts_with(c.errorStart)) << client->ErrorMessage();
    EXPECT_EQ(client->RequestResult(), 500);
    EXPECT_FALSE(client->Connected());
    EXPECT_FALSE(client->TlsActive());
    EXPECT_EQ(commands, c.commands);
    // No AUTH reached the server, although the client holds credentials.
    EXPECT_TRUE(peer->AuthAttempts().empty());
    EXPECT_TRUE(peer->Messages().empty());
  }
}

// ---- The built program ----

// Runs the program headless; caFile, when not empty, is given through QUILLPOST_CA_FILE.
ProgramRun RunWithCaFile(const QStringList& arguments, const std::string& caFile) {
  ProgramOptions options;
  // The variable is set only for a non-empty caFile; otherwise the program gets no CA file from
  // the environment.
  if (!caFile.empty()) options.environment.insert("QUILLPOST_CA_FILE", QString::fromStdString(caFile));
  return RunProgram(arguments, options);
}

TEST(TlsProgramTest, SchemesSendEncryptedAndAnUntrustedCertificateIsRefused) {
  const TestCertificates& certificates = TestCertificates::Shared();
  ASSERT_TRUE(certificates.ok()) << certificates.Failure();
  struct Case {
    const char* name;
    const char* peerTls;
    const char* scheme;
    std::string caFile;
    bool sent;
    const char* errorPart;
  };
  const Case cases[] = {
      {"STARTTLS", "starttls", "smtp+starttls://", certificates.CaFile(), true, ""},
      {"implicit TLS, scheme in capitals", "implicit", "SMTPS://", certificates.CaFile(), true, ""},
      {"untrusted certificate", "starttls", "smtp+starttls://", "", false,
       "Impossible d'ouvrir une connexion avec ce serveur\n"
       "500 TLS: the server's certificate is not trusted ("},
      {"plain server asked for STARTTLS", "", "smtp+starttls://", certificates.CaFile(), false,
       "500 TLS: the server does not offer STARTTLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a user the peer offers no AUTH, and the program sends none.
    SmtpPeer peer(PeerOptions(c.peerTls, TestCertificates::kLocalhost, false));
    ASSERT_TRUE(peer.Start()) << peer.Failure();
    const QString server = QString::fromStdString(c.scheme + std::string(Host) + ":" + peer.Port());
    const ProgramRun run = RunWithCaFile({"jane@example.test", server, "Secure", "body line",
                                          "bob@example.test", "NoTest"},
                                         c.caFile);
    // Checking that the run finished first makes the exit code meaningful.
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, c.sent ? 0 : 1) << run.err;
    // For the successful cases errorPart is "", and find("") returns 0, so this check always
    // passes for them.
    EXPECT_NE(run.err.find(c.errorPart), std::string::npos) << run.err;
    if (c.sent) {
      ASSERT_TRUE(peer.WaitForMessages(1));
      const SmtpPeer::Message message = peer.Messages().at(0);
      EXPECT_TRUE(message.tls);
      EXPECT_TRUE(message.bytes.ends_with("\r\n\r\nbody line\r\n")) << message.bytes;
    } else {
      // A refused run must leave nothing recorded; the folder is read at once, without waiting.
      EXPECT_TRUE(peer.Messages().empty());
    }
  }
}

}  // namespace
