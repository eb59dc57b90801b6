// The accounts of the configuration file: what a file says, the lines refused (each named by its
// line), the file refused for its permissions, where the file is looked for, and which account
// a send goes through.
#include "app/login/accounts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <optional>
#include <string>

#include "tests/support/scoped_environment.h"
#include "tests/support/test_files.h"

namespace {

// Writes the configuration file with a given mode into a fresh temporary folder and reads it with
// ReadAccountsFile. Every test of the fixture rewrites the same path.
class AccountsFileTest : public ::testing::Test {
 protected:
  // The file written with text and mode, read back.
  AccountsFile Read(const std::string& text, mode_t mode = 0600) {
    WriteConfig(text, mode);
    return ReadAccountsFile(path_);
  }

  // ASSERT in a void helper only returns from the helper, so after a failed write or chmod, Read
  // still goes on to ReadAccountsFile.
  void WriteConfig(const std::string& text, mode_t mode = 0600) {
    ASSERT_TRUE(WriteFileBytes(QString::fromStdString(path_), text));
    // The mode is set after writing, so the file gets exactly the requested bits whatever the
    // umask gave it.
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }

  // The ConfigError that reading text gives, or "" when it reads.
  std::string ErrorOf(const std::string& text, mode_t mode = 0600) {
    // Only ConfigError is caught; any other exception escapes and fails the test.
    try {
      Read(text, mode);
    } catch (const ConfigError& error) {
      return error.what();
    }
    return "";
  }

  QTemporaryDir dir_;
  // path_ is built from dir_, which works because dir_ is declared first and members are
  // initialized in declaration order.
  std::string path_ = dir_.filePath("config").toStdString();
};

TEST_F(AccountsFileTest, ReadsEveryKeyCommentsBlankLinesAndLineEnds) {
  // Blanks around keys, values and section names are trimmed, so "[ home ]" gives home. Only a
  // line starting with # is a comment: a # after a value stays in it, as does an = inside it.
  const AccountsFile file = Read(
      "# accounts\r\n"
      "\n"
      "default = home\r\n"
      "[work]\r\n"
      "  host =  mail.example.org  \r\n"
      "tls = starttls\n"
      "user = jane@example.org\n"
      "password_command = pass show mail | head -n 1\n"
      "password = a=b # not a comment\n"
      "auth = CRAM-MD5\n"
      "from = *@example.org\n"
      "ca_file = /etc/ssl/private-ca.pem\n"
      "ehlo_name = box.example.org\n"
      "allow_plaintext_auth = yes\n"
      "queue = off\n"
      "[ home ]\n"
      "host = smtp.example.net\n"
      "port = 2525\n"
      "[tls]\n"
      "host = relay.example.net\n"
      "tls = tls\n"
      "[plain]\n"
      "host = localhost\n"
      "tls = off\n");
  EXPECT_EQ(file.path, path_);
  EXPECT_EQ(file.defaultName, "home");
  ASSERT_EQ(file.accounts.size(), 4u);

  const Account& work = file.accounts[0];
  EXPECT_EQ(work.name, "work");
  EXPECT_EQ(work.host, "mail.example.org");
  // With no port key the port follows tls: 587 for starttls, 465 for tls and 25 for off. A missing
  // tls key gives ServerTls::none, as home shows.
  EXPECT_EQ(work.port, "587");
  EXPECT_EQ(work.tls, ServerTls::startTls);
  EXPECT_EQ(work.user, "jane@example.org");
  EXPECT_EQ(work.passwordCommand, "pass show mail | head -n 1");
  EXPECT_EQ(work.password, "a=b # not a comment");
  EXPECT_EQ(work.auth, smtpAuthCramMD5);
  EXPECT_EQ(work.from, "*@example.org");
  EXPECT_EQ(work.caFile, "/etc/ssl/private-ca.pem");
  EXPECT_EQ(work.ehloName, "box.example.org");
  EXPECT_TRUE(work.allowPlaintextAuth);
  // queue is optional: off gives false, while an absent key leaves it unset.
  EXPECT_EQ(work.queue, false);

  const Account& home = file.accounts[1];
  EXPECT_EQ(home.name, "home");
  EXPECT_EQ(home.port, "2525");  // named: whatever tls says
  EXPECT_EQ(home.tls, ServerTls::none);
  EXPECT_EQ(home.auth, std::nullopt);
  EXPECT_FALSE(home.allowPlaintextAuth);
  EXPECT_EQ(home.queue, std::nullopt);
  EXPECT_EQ(file.accounts[2].port, "465");
  EXPECT_EQ(file.accounts[3].port, "25");
}

// A comment and a blank line only: an empty account list and an empty default are not errors.
TEST_F(AccountsFileTest, AFileWithoutSectionsHoldsNoAccount) {
  const AccountsFile file = Read("# nothing yet\n\n");
  EXPECT_TRUE(file.accounts.empty());
  EXPECT_EQ(file.defaultName, "");
}

TEST_F(AccountsFileTest, EachBadLineIsNamedByItsLine) {
  const std::string work = "[work]\nhost = mail.example.org\n";  // lines 1 and 2
  struct Case {
    std::string text;
    int line;
    std::string reason;  // a part of the reason
  };
  // Reasons are matched as substrings, so some cases give only the start of the message. Ports
  // must be plain digits from 1 to 65535, and tls values are case-sensitive. A repeated default,
  // host or section names the earlier line. A section without host is reported on its own header
  // line, even when another section follows.
  const Case cases[] = {
      {work + "hots = x\n", 3, "cl\xE9 inconnue \"hots\""},
      {"host = mail.example.org\n" + work, 1, "\"host\" hors d'une section"},
      {"# c\nfrom_ = x\n" + work, 2, "cl\xE9 inconnue \"from_\""},
      {work + "default = work\n", 3, "\"default\" seulement avant la premi\xE8re section"},
      {"default = work\ndefault = work\n" + work, 2, "\"default\" d\xE9j\xE0 donn\xE9 ligne 1"},
      {"default = home\n" + work, 1, "default : aucune section [home]"},
      {work + "just words\n", 3, "ligne sans \"=\""},
      {work + "port =\n", 3, "\"port\" sans valeur"},
      {work + "port = 0\n", 3, "port \"0\" invalide"},
      {work + "port = 65536\n", 3, "port \"65536\" invalide"},
      {work + "port = 25x\n", 3, "port \"25x\" invalide"},
      {work + "port = -1\n", 3, "port \"-1\" invalide"},
      {work + "port = 123456\n", 3, "port \"123456\" invalide"},
      {work + "tls = ssl\n", 3, "tls \"ssl\" inconnu (off, starttls ou tls)"},
      {work + "tls = STARTTLS\n", 3, "tls \"STARTTLS\" inconnu"},
      {work + "auth = digest-md5\n", 3, "auth \"digest-md5\" inconnu"},
      {work + "allow_plaintext_auth = 1\n", 3, "allow_plaintext_auth \"1\" : yes ou no attendu"},
      {work + "queue = yes\n", 3, "queue \"yes\" : on ou off attendu"},
      {work + "from = example.org\n", 3, "from \"example.org\" : une adresse ou *@domaine attendu"},
      {work + "from = jane@\n", 3, "from \"jane@\""},
      {work + "from = j*@example.org\n", 3, "from \"j*@example.org\""},
      {work + "from = Jane <jane@example.org>\n", 3, "from \"Jane <jane@example.org>\""},
      {work + "host = other.example.org\n", 3, "\"host\" d\xE9j\xE0 donn\xE9 ligne 2"},
      {work + "host2 = a\n", 3, "cl\xE9 inconnue"},
      {work + "ehlo_name = my box\n", 3, "ehlo_name \"my box\" : un nom sans espace attendu"},
      {work + "user = jane\x1b[2J\n", 3, "\"user\" : caract\xE8re de contr\xF4le"},
      {work + "[home]\nport = 25\n", 3, "section [home] sans host"},
      {"[home]\n\n" + work, 1, "section [home] sans host"},
      {work + "[work]\nhost = b\n", 3, "section [work] d\xE9j\xE0 d\xE9" "finie ligne 1"},
      {work + "[]\n", 3, "section mal form\xE9" "e"},
      {work + "[home\n", 3, "section mal form\xE9" "e"},
      {work + "[a]b]\n", 3, "section mal form\xE9" "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string error = ErrorOf(c.text);
    // Every error starts with the path, a colon, the line number, a colon and a space, so a bad
    // third line reads path:3: followed by the reason.
    EXPECT_TRUE(error.starts_with(path_ + ":" + std::to_string(c.line) + ": ")) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// Each case fails for a different reason in a file holding a password, and no part of the password
// may appear in the message.
TEST_F(AccountsFileTest, NoErrorShowsASecret) {
  const std::string cases[] = {
      "[work]\nhost = mail.example.org\npassword = s3cr\x01" "et\n",  // a control character in it
      "[work]\npassword = s3cret\n[other]\n",                        // the section without host
      "[work]\nhost = mail.example.org\npassword = s3cret\npassword = s3cret\n",  // given twice
      "password = s3cret\n",                                          // outside a section
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const std::string error = ErrorOf(text);
    EXPECT_NE(error, "");
    // Searching for s3cr rather than the whole word also catches a message that shows the secret
    // cut off at the control character.
    EXPECT_EQ(error.find("s3cr"), std::string::npos) << error;
  }
}

TEST_F(AccountsFileTest, APasswordInAFileOthersMayReadIsRefusedOnItsLine) {
  const std::string withPassword = "[work]\nhost = mail.example.org\nuser = jane\npassword = s3cret\n";
  // Any permission bit for group or others is refused, even execute alone (0601, 0610), while the
  // owner-only modes 0600 and 0400 are read.
  for (const mode_t mode : {0640, 0604, 0601, 0610, 0644}) {
    SCOPED_TRACE(mode);
    const std::string error = ErrorOf(withPassword, mode);
    EXPECT_TRUE(error.starts_with(path_ + ":4: accessible \xE0 d'autres utilisateurs")) << error;
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
  EXPECT_EQ(ErrorOf(withPassword, 0600), "");
  EXPECT_EQ(ErrorOf(withPassword, 0400), "");
  // Without a password the file may be read by all: a command names no secret.
  EXPECT_EQ(ErrorOf("[work]\nhost = mail.example.org\npassword_command = pass show mail\n", 0644), "");
}

// Errors that concern the whole file carry no line number: only the path, a colon and the reason.
// A folder is refused as not an ordinary file.
TEST_F(AccountsFileTest, AFileThatCannotBeReadNamesItself) {
  const std::string missing = dir_.filePath("missing").toStdString();
  try {
    ReadAccountsFile(missing);
    FAIL() << "a missing file was read";
  } catch (const ConfigError& error) {
    EXPECT_EQ(std::string(error.what()), missing + ": fichier ou dossier introuvable");
  }
  try {
    ReadAccountsFile(dir_.path().toStdString());
    FAIL() << "a folder was read";
  } catch (const ConfigError& error) {
    EXPECT_EQ(std::string(error.what()), dir_.path().toStdString() + ": ce n'est pas un fichier ordinaire");
  }
}

// Lookup order: the variable's path when it is non-empty, even if that file is missing. Next comes
// config in the program's folder under XDG_CONFIG_HOME when that is absolute, then the one under
// HOME/.config, and last a system file or nothing.
TEST(FindConfigFile, TakesTheVariableThenXdgConfigHomeThenHome) {
  QTemporaryDir dir;
  const std::string root = dir.path().toStdString();
  ASSERT_TRUE(QDir(dir.path()).mkpath("xdg/quillpost"));
  ASSERT_TRUE(QDir(dir.path()).mkpath("home/.config/quillpost"));
  const std::string xdgFile = root + "/xdg/quillpost/config";
  const std::string homeFile = root + "/home/.config/quillpost/config";
  const std::string named = root + "/named.conf";
  for (const std::string& path : {xdgFile, homeFile, named})
    ASSERT_TRUE(WriteFileBytes(QString::fromStdString(path), "# empty\n"));

  ScopedEnvironment environment;
  environment.Set(ConfigFileVariable, named).Set("XDG_CONFIG_HOME", root + "/xdg").Set("HOME", root + "/home");
  EXPECT_EQ(FindConfigFile(), named);
  // A file the variable names is taken even when missing: reading it then says so.
  environment.Set(ConfigFileVariable, root + "/none.conf");
  EXPECT_EQ(FindConfigFile(), root + "/none.conf");

  // An empty variable counts as unset.
  environment.Set(ConfigFileVariable, "");
  EXPECT_EQ(FindConfigFile(), xdgFile);
  environment.Set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(FindConfigFile(), homeFile);
  environment.Set("XDG_CONFIG_HOME", "relative/xdg");  // not absolute: ignored, as XDG says
  EXPECT_EQ(FindConfigFile(), homeFile);

  // Neither found: the system's file, if this machine has one.
  environment.Set("XDG_CONFIG_HOME", root + "/empty").Set("HOME", root + "/empty");
  struct stat info {};
  // The test cannot control /etc, so it expects whatever this machine has.
  const bool systemFile = ::stat("/etc/quillpost.conf", &info) == 0;
  EXPECT_EQ(FindConfigFile(), systemFile ? std::optional<std::string>("/etc/quillpost.conf") : std::nullopt);
}

TEST(ChooseAccount, TakesTheNameThenTheSenderThenTheDefault) {
  AccountsFile file;
  file.path = "/home/jane/.config/quillpost/config";
  // Four accounts, in this order: one without a from rule, a domain rule written with an uppercase
  // letter, an exact address and another domain.
  for (const auto& [name, from] : std::initializer_list<std::pair<const char*, const char*>>{
           {"home", ""}, {"domain", "*@Example.org"}, {"boss", "boss@example.org"}, {"other", "*@other.example"}}) {
    Account& account = file.accounts.emplace_back();
    account.name = name;
    account.from = from;
  }
  struct Case {
    const char* name;
    const char* defaultName;
    const char* explicitName;
    const char* sender;
    const char* chosen;  // nullptr: none
  };
  // An explicit name wins. Otherwise the sender's address, taken from angle brackets and compared
  // without regard to case, first matches an exact from. Only then does it match a *@domain rule
  // for exactly that domain, even though the domain account comes first in the list. With no match
  // the default is used, and with no default nothing is chosen.
  const Case cases[] = {
      {"the name given wins over the sender", "home", "other", "boss@example.org", "other"},
      {"the address, any case, before its domain", "home", "", "BOSS@example.ORG", "boss"},
      {"the address in angle brackets", "home", "", "The Boss <boss@example.org>", "boss"},
      {"a domain, any case", "home", "", "jane@EXAMPLE.org", "domain"},
      {"a subdomain is another domain", "home", "", "jane@mail.example.org", "home"},
      {"no rule: the default", "home", "", "jane@elsewhere.example", "home"},
      {"no sender: the default", "home", "", "", "home"},
      {"no rule and no default: none", "", "", "jane@elsewhere.example", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file.defaultName = c.defaultName;
    const Account* account = ChooseAccount(file, c.explicitName, c.sender);
    if (c.chosen == nullptr) {
      EXPECT_EQ(account, nullptr);
    } else {
      ASSERT_NE(account, nullptr);
      EXPECT_EQ(account->name, c.chosen);
    }
  }
  // An explicit name that no account has is an error naming the file, not a fallback to the sender
  // or the default.
  try {
    ChooseAccount(file, "wrok", "boss@example.org");
    FAIL() << "an unknown account was chosen";
  } catch (const ConfigError& error) {
    EXPECT_EQ(std::string(error.what()), file.path + ": aucun compte [wrok]");
  }
}

// The queue key wins; without it, only the system's configuration file queues.
TEST(AccountQueuesTest, TheKeyElseTheSystemFile) {
  // A queue key wins either way. When it is unset, only SystemConfigFile itself queues, and the
  // other paths do not, including one in a .d folder under /etc.
  struct Case {
    std::optional<bool> key;
    const char* path;
    bool queues;
  };
  const Case cases[] = {
      {std::nullopt, SystemConfigFile, true},      {std::nullopt, "/home/jane/.config/quillpost/config", false},
      {false, SystemConfigFile, false},            {true, "/home/jane/.config/quillpost/config", true},
      {std::nullopt, "/etc/quillpost.conf.d/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.key ? (*c.key ? " on" : " off") : " unset"));
    Account account;
    account.queue = c.key;
    EXPECT_EQ(AccountQueues(account, c.path), c.queues);
  }
}

}  // namespace
