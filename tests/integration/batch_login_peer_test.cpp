// The built program's login in a batch run, against aiosmtpd requiring AUTH over STARTTLS or
// implicit TLS: the secret from the password command, the netrc file or QUILLPOST_PASSWORD, the
// mechanism chosen or named (bearer tokens included, with the server's error challenge), the
// failures that stop the send before any connection, and the trace, never with the secret.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <map>
#include <string>
#include <vector>

#include "tests/integration/program_run.h"
#include "tests/integration/smtp_peer.h"
#include "tests/integration/test_certificates.h"
#include "tests/support/test_files.h"

namespace {

constexpr const char* User = "jane@example.test";
constexpr const char* Password = "s3cret-Pa55";
constexpr const char* Token = "ya29.token-of-the-test";
constexpr const char* Host = TestCertificates::kLocalhost;

using Environment = std::map<std::string, std::string>;

// Runs the program headless with the test CA and only these of the login's variables set.
ProgramRun RunWithLogin(const QStringList& arguments, const Environment& variables) {
  ProgramOptions options;
  options.environment.insert("QUILLPOST_CA_FILE", QString::fromStdString(TestCertificates::Shared().CaFile()));
  for (const auto& [name, value] : variables)
    options.environment.insert(QString::fromStdString(name), QString::fromStdString(value));
  return RunProgram(arguments, options);
}

class BatchLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestCertificates::Shared().ok()) << TestCertificates::Shared().Failure();
    ASSERT_TRUE(dir.isValid());
  }

  void StartPeer(const std::string& tls, const std::string& mechanisms = "PLAIN LOGIN CRAM-MD5") {
    const TestCertificates& certificates = TestCertificates::Shared();
    SmtpPeer::Options options;
    options.user = User;
    options.password = Password;
    options.token = Token;
    options.mechanisms = mechanisms;
    options.tls = tls;
    options.authRequired = true;
    options.certFile = certificates.CertFile(Host);
    options.keyFile = certificates.KeyFile(Host);
    peer = std::make_unique<SmtpPeer>(options);
    ASSERT_TRUE(peer->Start()) << peer->Failure();
  }

  // The server parameter: the scheme of the peer's TLS, the host and port, and /user if given.
  QString Server(const std::string& user = User) const {
    const std::string scheme = tlsScheme;
    return QString::fromStdString(scheme + Host + ":" + peer->Port() + (user.empty() ? "" : "/" + user));
  }

  ProgramRun Send(const QString& server, const Environment& variables, const QString& body = "Bonjour\r\n  indented") {
    return RunWithLogin({"jane@example.test", server, "Rapport", body, "bob@example.test", "NoTest"}, variables);
  }

  std::string Netrc(const std::string& text, mode_t mode) {
    const std::string path = dir.filePath(QStringLiteral("netrc")).toStdString();
    EXPECT_TRUE(WriteFileBytes(QString::fromStdString(path), text));
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  // Nothing of the secret, plain or in base64, is written anywhere the user sees.
  static void ExpectNoSecret(const std::string& err) {
    for (const std::string& secret : {std::string(Password), std::string(Token),
                                     QByteArray(Password).toBase64().toStdString(),
                                     QByteArray(Token).toBase64().toStdString()})
      EXPECT_EQ(err.find(secret), std::string::npos) << err;
  }

  QTemporaryDir dir;
  std::unique_ptr<SmtpPeer> peer;
  std::string tlsScheme = "smtp+starttls://";
};

TEST_F(BatchLoginTest, LogsInWithTheSecretOfEachSourceAndTheMechanismChosenOrNamed) {
  struct Case {
    const char* name;
    const char* tls;
    std::string mechanisms;
    std::string serverUser;
    Environment variables;
    std::string netrc;  // written with mode 600 and named by NETRC when not empty
    std::string mechanismUsed;
  };
  const Case cases[] = {
      {"password command, STARTTLS, strongest offered", "starttls", "PLAIN LOGIN CRAM-MD5", User,
       {{"QUILLPOST_PASSWORD_COMMAND", std::string("printf '%s\\nsecond line\\n' '") + Password + "'"}}, "",
       "CRAM-MD5"},
      {"netrc gives the user and the secret, implicit TLS", "implicit", "PLAIN LOGIN", "", {},
       std::string("machine other.invalid login x password y\nmachine ") + Host + " login " + User +
           " password " + Password + "\n",
       "LOGIN"},
      {"netrc default entry, mechanism named", "starttls", "PLAIN LOGIN CRAM-MD5", User,
       {{"QUILLPOST_AUTH", "PLAIN"}}, std::string("default login ") + User + " password " + Password + "\n", "PLAIN"},
      {"QUILLPOST_PASSWORD, implicit TLS", "implicit", "PLAIN", User, {{"QUILLPOST_PASSWORD", Password}}, "", "PLAIN"},
      {"password command before netrc and QUILLPOST_PASSWORD", "starttls", "LOGIN", User,
       {{"QUILLPOST_PASSWORD_COMMAND", std::string("echo ") + Password}, {"QUILLPOST_PASSWORD", "wrong"}},
       std::string("default login ") + User + " password wrong\n", "LOGIN"},
      {"XOAUTH2 token", "starttls", "PLAIN XOAUTH2", User,
       {{"QUILLPOST_AUTH", "xoauth2"}, {"QUILLPOST_PASSWORD_COMMAND", std::string("echo ") + Token}}, "", "XOAUTH2"},
      {"OAUTHBEARER token", "implicit", "OAUTHBEARER", User,
       {{"QUILLPOST_AUTH", "oauthbearer"}, {"QUILLPOST_PASSWORD", Token}}, "", "OAUTHBEARER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tlsScheme = std::string(c.tls) == "implicit" ? "smtps://" : "smtp+starttls://";
    StartPeer(c.tls, c.mechanisms);
    Environment variables = c.variables;
    variables["NETRC"] = c.netrc.empty() ? dir.filePath(QStringLiteral("none")).toStdString() : Netrc(c.netrc, 0600);
    const ProgramRun run = Send(Server(c.serverUser), variables);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(peer->WaitForMessages(1));
    const SmtpPeer::Message message = peer->Messages().at(0);
    EXPECT_TRUE(message.tls);
    EXPECT_EQ(message.login, User);
    EXPECT_TRUE(message.bytes.ends_with("\r\n\r\nBonjour\r\n  indented\r\n")) << message.bytes;
    const std::vector<SmtpPeer::AuthAttempt> attempts = peer->AuthAttempts();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].mechanism, c.mechanismUsed);
    EXPECT_TRUE(attempts[0].success);
  }
}

// A refused secret fails the send with the server's reply on the line under the failure text; a
// refused token first gets the server's error challenge answered as its mechanism requires.
TEST_F(BatchLoginTest, RefusedSecretsFailWithTheServersReplyAndNeverShowTheSecret) {
  struct Case {
    const char* name;
    std::string mechanisms;
    Environment variables;
    std::string errorAnswer;  // what the client answered to the error challenge (hex), if any
  };
  const Case cases[] = {
      {"wrong password, automatic choice", "PLAIN LOGIN CRAM-MD5", {{"QUILLPOST_PASSWORD", "wrong-Pa55"}}, ""},
      {"wrong password, LOGIN named", "PLAIN LOGIN", {{"QUILLPOST_PASSWORD", "wrong-Pa55"}, {"QUILLPOST_AUTH", "login"}}, ""},
      {"bad XOAUTH2 token", "XOAUTH2", {{"QUILLPOST_PASSWORD", "expired"}, {"QUILLPOST_AUTH", "xoauth2"}}, ""},
      {"bad OAUTHBEARER token", "OAUTHBEARER", {{"QUILLPOST_PASSWORD", "expired"}, {"QUILLPOST_AUTH", "OAuthBearer"}},
       "01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartPeer("starttls", c.mechanisms);
    Environment variables = c.variables;
    variables["NETRC"] = dir.filePath(QStringLiteral("none")).toStdString();
    const ProgramRun run = Send(Server(), variables);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    // The heading as before; the line under it says that the login was refused, with the reply.
    EXPECT_TRUE(run.err.starts_with("Impossible d'ouvrir une connexion avec ce serveur\n"
                                    "Authentification refus\xC3\xA9" "e : ")) << run.err;
    EXPECT_TRUE(run.err.find("e : 535 ") != std::string::npos || run.err.find("\n535 ") != std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("expired"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("wrong-Pa55"), std::string::npos) << run.err;
    EXPECT_TRUE(peer->Messages().empty());
    const std::vector<SmtpPeer::AuthAttempt> attempts = peer->AuthAttempts();
    ASSERT_FALSE(attempts.empty());
    EXPECT_FALSE(attempts[0].success);
    if (c.mechanisms == "XOAUTH2" || c.mechanisms == "OAUTHBEARER") {
      ASSERT_EQ(attempts.size(), 2u);
      EXPECT_EQ(attempts[1].mechanism, c.mechanisms + " error answer");
      EXPECT_EQ(attempts[1].login, c.errorAnswer);
    }
  }
}

// A login that cannot be prepared stops the send before any connection, and says why without
// the secret.
TEST_F(BatchLoginTest, UnusableSecretSourcesStopBeforeAnyConnection) {
  StartPeer("starttls");
  const std::string exposedNetrc = std::string("machine ") + Host + " login " + User + " password " + Password + "\n";
  struct Case {
    const char* name;
    Environment variables;
    std::string netrc;
    mode_t mode;
    std::string errorPart;
  };
  const Case cases[] = {
      {"command fails", {{"QUILLPOST_PASSWORD_COMMAND", std::string("echo ") + Password + "; exit 3"}}, "", 0600,
       "QUILLPOST_PASSWORD_COMMAND : la commande a \xC3\xA9" "chou\xC3\xA9 (code de sortie 3)"},
      {"command writes nothing", {{"QUILLPOST_PASSWORD_COMMAND", "true"}}, "", 0600,
       "QUILLPOST_PASSWORD_COMMAND : la commande n'a rien \xC3\xA9" "crit"},
      {"netrc readable by others", {}, exposedNetrc, 0644, "chmod 600"},
      {"unknown mechanism", {{"QUILLPOST_AUTH", "kerberos"}, {"QUILLPOST_PASSWORD", Password}}, "", 0600,
       "QUILLPOST_AUTH : m\xC3\xA9" "canisme inconnu \"kerberos\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment variables = c.variables;
    variables["NETRC"] = c.netrc.empty() ? dir.filePath(QStringLiteral("none")).toStdString() : Netrc(c.netrc, c.mode);
    const ProgramRun run = Send(Server(), variables);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find(c.errorPart), std::string::npos) << run.err;
    ExpectNoSecret(run.err);
  }
  EXPECT_TRUE(peer->AuthAttempts().empty());
  EXPECT_TRUE(peer->Messages().empty());
}

// A secret that would cross the network in clear, as the server form shows (no scheme, a host
// other than this machine, a mechanism that sends it as it is), is refused before any
// connection, under the name of that mechanism; the automatic choice, which may take CRAM-MD5,
// waits for the server's offer.
TEST_F(BatchLoginTest, ASecretInClearIsRefusedBeforeAnyConnection) {
  struct Case {
    const char* mechanism;
    const char* secretNamed;
  };
  const Case cases[] = {
      {"plain", "le mot de passe passerait en clair vers mail.invalid (AUTH PLAIN)"},
      {"login", "le mot de passe passerait en clair vers mail.invalid (AUTH LOGIN)"},
      {"xoauth2", "le jeton d'acc\xC3\xA8s passerait en clair vers mail.invalid (AUTH XOAUTH2)"},
      {"oauthbearer", "le jeton d'acc\xC3\xA8s passerait en clair vers mail.invalid (AUTH OAUTHBEARER)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mechanism);
    // mail.invalid cannot be looked up: a connection tried would end with 75.
    const ProgramRun run = Send(QString::fromStdString(std::string("mail.invalid/") + User),
                                {{"QUILLPOST_AUTH", c.mechanism},
                                 {"QUILLPOST_PASSWORD", Password},
                                 {"QUILLPOST_TRACE", "1"},
                                 {"NETRC", dir.filePath(QStringLiteral("none")).toStdString()}});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find(std::string("Impossible d'ouvrir une connexion avec ce serveur\n"
                                       "Authentification refus\xC3\xA9" "e : ") + c.secretNamed),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("* connexion"), std::string::npos) << run.err;
    ExpectNoSecret(run.err);
  }
}

// Without a secret there is no login, as before: the server that requires one refuses the mail.
TEST_F(BatchLoginTest, NoSecretMeansNoLogin) {
  StartPeer("starttls");
  const ProgramRun run = Send(Server(), {{"NETRC", dir.filePath(QStringLiteral("none")).toStdString()}});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(run.err.starts_with("Echec lors de l'envoi du message\n530 ")) << run.err;
  EXPECT_TRUE(peer->AuthAttempts().empty());
}

TEST_F(BatchLoginTest, TraceShowsTheDialogueWithoutTheSecretOrTheBody) {
  StartPeer("starttls", "LOGIN");
  const ProgramRun run = Send(Server(),
                              {{"QUILLPOST_TRACE", "1"},
                               {"QUILLPOST_PASSWORD_COMMAND", std::string("echo ") + Password},
                               {"NETRC", dir.filePath(QStringLiteral("none")).toStdString()}},
                              "confidential body line\r\n.second");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  for (const char* expected :
       {"* authentification de l'utilisateur jane@example.test (secret : QUILLPOST_PASSWORD_COMMAND)\n",
        "<- 220 ", "-> EHLO ", "-> STARTTLS\n", "-> AUTH LOGIN\n<- 334 ", "-> ********\n<- 334 ", "-> ********\n<- 235 ",
        "<- 235 ", "-> MAIL FROM:<jane@example.test>\n", "-> DATA\n", "<- 354 ", "-> Subject: Rapport\n",
        "-> (2 lignes de corps)\n-> .\n", "<- 250 ", "-> QUIT\n"})
    EXPECT_NE(run.err.find(expected), std::string::npos) << expected << "\n" << run.err;
  EXPECT_EQ(run.err.find("confidential"), std::string::npos) << run.err;
  ExpectNoSecret(run.err);
  ASSERT_TRUE(peer->WaitForMessages(1));
}

}  // namespace
