// A session through an account of the configuration file, against the scripted server over real
// loopback sockets: EHLO (HELO when it is refused) with the name the account gives, the login
// from a password or a password command, and the settings refused before any connection.
#include "app/send/account_session.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <sstream>
#include <string>
#include <vector>

#include "app/files/regular_file.h"
#include "app/login/credentials.h"
#include "app/send/send_operation.h"
#include "app/send/session_settings.h"
#include "app/request/command_line.h"
#include "mime/mime_utils.h"
#include "tests/app/report/recording_boxes.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_files.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

using Lines = std::vector<std::string>;

// Each test gets a fresh scripted server, client and account: the constructor points the account
// at the server's loopback host and port and fills the client's envelope, so a test only scripts
// the server's side and applies the account.
class AccountSessionTest : public ::testing::Test {
 protected:
  AccountSessionTest() {
    // The design-time settings go first because they reset the timeout to 15 s and the port to
    // "smtp", which would undo the 5 s set just below.
    ApplyDesignTimeSettings(client);
    client.SetTimeout(5);
    account.name = "work";
    account.host = server.Host();
    account.port = server.Port();
    // The scripted EHLO and HELO lines expect this exact name; the last test empties it to see
    // what the client signs on with then.
    account.ehloName = "box.example.test";
    client.SetHdrFrom("jane@example.test");
    client.SetFromName("jane@example.test");
    client.SetHdrTo("bob@example.test");
    client.SetRcptName({"bob@example.test"});
    client.SetMailMessage({"Hello"});
  }

  // The server takes one message after the opening already scripted, then QUIT.
  void AcceptsMessageAndQuit() {
    // Each Expect must be met in turn; ReceiveData takes the message lines up to the final dot,
    // and the message then shows up in the server's Messages().
    server.Expect("MAIL FROM:<jane@example.test>").Reply("250 ok")
        .Expect("RCPT TO:<bob@example.test>").Reply("250 ok")
        .Expect("DATA").Reply("354 go").ReceiveData().Reply("250 queued")
        .Expect("QUIT").Reply("221 bye").Close();
  }

  // Opens, sends and quits as the program does.
  void SendThroughAccount() {
    // The account goes into the client before the opening; the trace receives the session log that
    // the login tests search.
    ApplyAccount(account, client, &trace);
    EXPECT_TRUE(client.OpenBlocking()) << client.ErrorMessage();
    EXPECT_TRUE(client.MailBlocking()) << client.ErrorMessage();
    client.QuitBlocking();
    // The server's Report is printed only when its script was not played to the end, telling where
    // the dialogue left it.
    EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
  }

  ScriptedSmtpServer server;
  TSyncSmtpCli client;
  Account account;
  std::ostringstream traced;
  // Declared after traced, so the stream it writes to is already built when the trace is
  // constructed.
  SmtpTrace trace{traced};
  QTemporaryDir dir;
};

// A 500 to EHLO makes the client try HELO with the same name, and that name then becomes the
// domain of the Message-ID.
TEST_F(AccountSessionTest, OpensWithEhloAndFallsBackToHeloWithTheNameGiven) {
  server.Greet("220 ready")
      .Expect("EHLO box.example.test").Reply("500 unknown command")
      .Expect("HELO box.example.test").Reply("250 hello");
  AcceptsMessageAndQuit();
  SendThroughAccount();
  ASSERT_EQ(server.Messages().size(), 1u);
  const Lines& message = server.Messages()[0];
  // The header line is matched whole, so the message must carry exactly client.MessageId() between
  // angle brackets.
  EXPECT_NE(std::find(message.begin(), message.end(), "Message-ID: <" + client.MessageId() + ">"), message.end());
  EXPECT_TRUE(client.MessageId().ends_with("@box.example.test")) << client.MessageId();
}

TEST_F(AccountSessionTest, UsesWhatTheServerOffersAfterEhlo) {
  server.Greet("220 ready")
      .Expect("EHLO box.example.test").Reply("250-hello\n250-PIPELINING\n250-8BITMIME\n250 SMTPUTF8");
  AcceptsMessageAndQuit();
  SendThroughAccount();
  EXPECT_TRUE(client.ServerOffers("PIPELINING"));
  EXPECT_TRUE(client.ServerOffers("8BITMIME"));
  EXPECT_TRUE(client.ServerOffers("SMTPUTF8"));
}

TEST_F(AccountSessionTest, LogsInWithThePasswordOrTheCommandsFirstLine) {
  struct Case {
    const char* name;
    std::string password, command;
    TSmtpAuthType auth;
  };
  // The second case takes only the command's first line as the password; in the third the command
  // would fail with status 1, so a successful login shows that a set password is used before the
  // command.
  const Case cases[] = {
      {"password, PLAIN", "s3cret", "", smtpAuthPlain},
      {"the command's first line, PLAIN", "", "printf 's3cret\\nsecond line\\n'", smtpAuthPlain},
      {"the password before the command", "s3cret", "exit 1", smtpAuthPlain},
      {"the command, LOGIN", "", "echo s3cret", smtpAuthLogin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh relay per case, since each script is played once and closed; only the port is
    // switched to it, the host stays the fixture's loopback host.
    ScriptedSmtpServer relay;
    relay.Greet("220 ready").Expect("EHLO box.example.test").Reply("250-hello\n250 AUTH PLAIN LOGIN");
    if (c.auth == smtpAuthPlain) {
      // Built with an explicit length of 16 so the two NUL separators survive: 4 for "jane", 1
      // NUL, 4 for "jane", 1 NUL, 6 for "s3cret".
      relay.Expect("AUTH PLAIN " + EncodeTextBase64(std::string("jane\0jane\0s3cret", 16))).Reply("235 ok");
    } else {
      relay.Expect("AUTH LOGIN").Reply("334 VXNlcm5hbWU6").Expect(EncodeTextBase64("jane"))
          .Reply("334 UGFzc3dvcmQ6").Expect(EncodeTextBase64("s3cret")).Reply("235 ok");
    }
    relay.Expect("QUIT").Reply("221 bye").Close();
    account.port = relay.Port();
    account.user = "jane";
    account.password = c.password;
    account.passwordCommand = c.command;
    account.auth = c.auth;
    // Cleared so each case's checks see only its own session's log.
    traced.str("");

    ApplyAccount(account, client, &trace);
    EXPECT_TRUE(client.OpenBlocking()) << client.ErrorMessage();
    client.QuitBlocking();
    EXPECT_TRUE(relay.WaitUntilFinished()) << relay.Report();
    EXPECT_NE(traced.str().find("authentification de l'utilisateur jane"), std::string::npos) << traced.str();
    // The log names the user being logged in but must never hold the password itself.
    EXPECT_EQ(traced.str().find("s3cret"), std::string::npos) << traced.str();
  }
}

// A password and an auth type without a user: no AUTH is scripted, and the client ends with
// smtpAuthNone and sends without a login.
TEST_F(AccountSessionTest, WithoutAUserLogsInToNothing) {
  account.password = "s3cret";
  account.auth = smtpAuthPlain;
  server.Greet("220 ready").Expect("EHLO box.example.test").Reply("250-hello\n250 AUTH PLAIN");
  AcceptsMessageAndQuit();
  SendThroughAccount();
  EXPECT_EQ(client.AuthType(), smtpAuthNone);
}

// Refused before any connection: the password in clear, a failing command, a CA file that
// cannot be read. Nothing of the refusal shows the secret.
TEST_F(AccountSessionTest, RefusesBeforeConnecting) {
  // A file the refused cases' command would create with touch; its absence shows the command never
  // ran.
  const std::string ran = dir.filePath("ran").toStdString();
  struct Case {
    const char* name;
    std::string host;
    ServerTls tls;
    std::optional<TSmtpAuthType> auth;
    bool allowPlaintext;
    std::string command;
    std::string caFile;
    std::string refusal;  // the start of the error; "" when the account is taken
  };
  const Case cases[] = {
      {"PLAIN in clear", "mail.example.org", ServerTls::none, smtpAuthPlain, false, "touch " + ran, "",
       "Authentification refus\xE9" "e : le mot de passe passerait en clair vers mail.example.org (AUTH PLAIN). "
       "Mettre tls = starttls ou tls = tls dans [work] (ou allow_plaintext_auth = yes"},
      {"XOAUTH2 in clear", "mail.example.org", ServerTls::none, smtpAuthXOAuth2, false, "touch " + ran, "",
       "Authentification refus\xE9" "e : le jeton d'acc\xE8s passerait en clair"},
      {"allowed in clear", "mail.example.org", ServerTls::none, smtpAuthPlain, true, "echo s3cret", "", ""},
      {"PLAIN under STARTTLS", "mail.example.org", ServerTls::startTls, smtpAuthPlain, false, "echo s3cret", "", ""},
      {"CRAM-MD5 in clear", "mail.example.org", ServerTls::none, smtpAuthCramMD5, false, "echo s3cret", "", ""},
      {"the automatic choice, decided by the server", "mail.example.org", ServerTls::none, std::nullopt, false,
       "echo s3cret", "", ""},
      {"a failing command", "127.0.0.1", ServerTls::none, smtpAuthPlain, false, "echo s3cret; exit 3", "",
       "password_command de [work] : "},
      {"a command that writes nothing", "127.0.0.1", ServerTls::none, smtpAuthPlain, false, "true", "",
       "password_command de [work] : "},
      {"a missing CA file", "mail.example.org", ServerTls::implicit, smtpAuthPlain, false, "echo s3cret",
       dir.filePath("none.pem").toStdString(), "Impossible de lire le fichier"},
      {"a CA file without TLS is not read", "127.0.0.1", ServerTls::none, smtpAuthPlain, false, "echo s3cret",
       dir.filePath("none.pem").toStdString(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account.host = c.host;
    account.tls = c.tls;
    account.user = "jane";
    account.auth = c.auth;
    account.allowPlaintextAuth = c.allowPlaintext;
    account.passwordCommand = c.command;
    account.caFile = c.caFile;
    std::string error;
    try {
      // Refusals arrive as exceptions; error stays empty when the account is taken.
      ApplyAccount(account, client, &trace);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // A refusal is matched on its start only, so the rest of the message may vary.
    EXPECT_TRUE(c.refusal.empty() ? error.empty() : error.starts_with(c.refusal)) << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    // A login refused for going in clear never runs the command (it may ask the user).
    EXPECT_FALSE(QFile::exists(QString::fromStdString(ran)));
  }
  // None of the ten cases, taken or refused, opened a connection to the fixture's server.
  EXPECT_EQ(server.ConnectionCount(), 0);
}

// The host's UTF-8 label becomes its ASCII "xn--" form, the port string is kept as given, and
// implicit TLS maps to smtpTlsImplicit.
TEST_F(AccountSessionTest, SetsTheHostAsItsALabelThePortTheTlsFormAndAFullName) {
  account.host = "b\xC3\xBC" "cher.example";
  account.port = "465";
  account.tls = ServerTls::implicit;
  account.ehloName = "";
  // A null trace is accepted; nothing is opened here, only the client's settings are read back.
  ApplyAccount(account, client, nullptr);
  EXPECT_EQ(client.Host(), "xn--bcher-kva.example");
  EXPECT_EQ(client.Port(), "465");
  EXPECT_EQ(client.TlsMode(), smtpTlsImplicit);
  EXPECT_TRUE(client.OpenWithEhlo());
  EXPECT_EQ(client.AuthType(), smtpAuthNone);
  // Never a short name: a full one, else none and the library's own choice.
  EXPECT_TRUE(client.SignOn().empty() || client.SignOn().find('.') != std::string::npos) << client.SignOn();
  EXPECT_EQ(client.SignOn(), FullyQualifiedHostName());
}

}  // namespace

// The batch line's "@account" in place of the server, through a configuration file.
class BatchAccountTest : public ::testing::Test {
 protected:
  BatchAccountTest() {
    // The configuration variable names the temporary file, and the account variable is unset so
    // the surrounding environment cannot pick an account.
    environment.Set(ConfigFileVariable, config).Set(AccountVariable, std::nullopt);
    ApplyDesignTimeSettings(client);
    client.SetTimeout(5);
    request.sender = "Jane <jane@example.test>";
    request.subject = "Hello";
    request.body = "Line one";
    request.recipient = "bob@example.test";
  }

  void WriteConfig(const std::string& text) {
    ASSERT_TRUE(WriteFileBytes(QString::fromStdString(config), text));
    ASSERT_TRUE(QFile::setPermissions(QString::fromStdString(config), QFile::ReadOwner | QFile::WriteOwner));
  }

  QTemporaryDir dir;
  // dir is declared before config, so the folder exists when its path is taken.
  std::string config = dir.filePath("config").toStdString();
  ScopedEnvironment environment;
  ScriptedSmtpServer server;
  TSyncSmtpCli client;
  RecordingBoxes boxes;
  MessageRequest request;
};

TEST_F(BatchAccountTest, ChoosesTheAccountTheLineNames) {
  WriteConfig("default = home\n[home]\nhost = home.example.org\n[work]\nhost = mail.example.org\nuser = jane\n"
              "[boss]\nhost = boss.example.org\nfrom = *@example.test\n");
  struct Case {
    const char* name;
    std::string server, user;
    std::optional<std::string> accountVariable;
    std::optional<std::string> chosen, chosenUser;  // nothing: no account
  };
  const Case cases[] = {
      {"a server, no account", "mail.example.org", "", std::nullopt, std::nullopt, std::nullopt},
      {"an account by name", "@work", "", std::nullopt, "work", "jane"},
      {"the line's user replaces the account's", "@work", "robot", std::nullopt, "work", "robot"},
      {"@ alone: the variable's account", "@", "", "work", "work", "jane"},
      {"@ alone: the sender's account", "@", "", std::nullopt, "boss", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A nullopt here unsets the variable for the case.
    environment.Set(AccountVariable, c.accountVariable);
    const std::optional<Account> account = AccountOfBatchServer(c.server, c.user, request.sender);
    ASSERT_EQ(account.has_value(), c.chosen.has_value());
    // Cases expecting no account stop after the has_value check.
    if (!account) continue;
    EXPECT_EQ(account->name, *c.chosen);
    EXPECT_EQ(account->user, *c.chosenUser);
  }
}

TEST_F(BatchAccountTest, SendsThroughTheAccount) {
  // The file is built from the scripted server's host and port, so "@work" leads to it.
  WriteConfig("[work]\nhost = " + server.Host() + "\nport = " + server.Port() + "\nehlo_name = box.example.test\n");
  server.Greet("220 ready").Expect("EHLO box.example.test").Reply("250-hello\n250 8BITMIME")
      .Expect("MAIL FROM:<jane@example.test>").Reply("250 ok")
      .Expect("RCPT TO:<bob@example.test>").Reply("250 ok")
      .Expect("DATA").Reply("354 go").ReceiveData().Reply("250 queued")
      .Expect("QUIT").Reply("221 bye").Close();
  request.server = "@work";
  const BatchRun batch;
  // The batch parameter count and a BatchRun send the request as a batch line, its "@work"
  // resolved through the configuration file.
  const SendOutcome outcome = SendRequest(request, BatchParameterCount, client, boxes, &batch);
  EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
  EXPECT_EQ(outcome.sent, 1);
  EXPECT_FALSE(outcome.Failed()) << (boxes.messages.empty() ? "" : boxes.messages.front());
}

// A file that cannot be used, or an account it does not hold, stops the send before any
// connection, naming the file and the line.
TEST_F(BatchAccountTest, ABadFileOrAnUnknownAccountSendsNothing) {
  const std::string good = "[work]\nhost = " + server.Host() + "\nport = " + server.Port() + "\n";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    std::string server;
    std::string error;
  };
  const Case cases[] = {
      {"a bad line", good + "tls = maybe\n", "@work", config + ":4: tls \"maybe\" inconnu"},
      {"an unknown account", good, "@home", config + ": aucun compte [home]"},
      {"no account for the sender, no default", good, "@", config + ": aucun compte pour Jane <jane@example.test>"},
      {"a missing file", std::nullopt, "@work", config + ": fichier ou dossier introuvable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first so the missing-file case finds none and the others get a fresh write.
    QFile::remove(QString::fromStdString(config));
    if (c.text) WriteConfig(*c.text);
    request.server = c.server;
    const BatchRun batch;
    std::string error;
    try {
      SendRequest(request, BatchParameterCount, client, boxes, &batch);
    } catch (const ConfigError& e) {
      error = e.what();
    }
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
  EXPECT_EQ(server.ConnectionCount(), 0);
  // Without any file at all, the run says where it looked.
  QTemporaryDir empty;
  // With the variable unset and both XDG_CONFIG_HOME and HOME on an empty folder, no per-user file
  // can be found.
  environment.Set(ConfigFileVariable, std::nullopt)
      .Set("XDG_CONFIG_HOME", empty.path().toStdString())
      .Set("HOME", empty.path().toStdString());
  struct stat info {};
  // Checked only when no system-wide file exists, since that file could hold a [work] account.
  if (::stat("/etc/quillpost.conf", &info) != 0) {
    EXPECT_THROW(AccountOfBatchServer("@work", "", request.sender), ConfigError);
  }
}
