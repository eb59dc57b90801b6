// The netrc file: the entry found for a host and a user, and the files refused.
#include "app/login/netrc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <optional>
#include <string>

#include "tests/support/test_files.h"
namespace {

TEST(FindNetrcEntry, FindsTheEntryForTheHostAndUser) {
  const std::string text =
      "# a comment word is just passed over\n"
      "machine other.example.org login bob password b0b\n"
      "machine MAIL.example.org\n  login jane\n  password \"s3 cret\\\"\"\n"
      "machine mail.example.org login robot password r0b0t account x\n"
      "macdef init\ncd /\nmachine evil.example.org login evil password evil\n\n"
      "default login anon password anon-pass\n";
  struct Case {
    const char* name;
    std::string host, user;
    std::optional<std::string> login, password;
  };
  const Case cases[] = {
      {"first entry of the host, any case", "mail.example.org", "", "jane", "s3 cret\""},
      {"the entry of the user asked for", "mail.example.org", "robot", "robot", "r0b0t"},
      {"another host", "other.example.org", "", "bob", "b0b"},
      {"no entry: default", "unknown.example.org", "", "anon", "anon-pass"},
      {"a user no entry has", "mail.example.org", "nobody", std::nullopt, std::nullopt},
      {"a macro's text is no entry", "evil.example.org", "evil", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<NetrcEntry> entry = FindNetrcEntry(text, c.host, c.user);
    ASSERT_EQ(entry.has_value(), c.login.has_value());
    if (!entry) continue;
    EXPECT_EQ(entry->login, *c.login);
    EXPECT_EQ(entry->password, *c.password);
  }
  EXPECT_EQ(FindNetrcEntry("machine a login x", "b", ""), std::nullopt);  // no default: nothing
}

// Comments, CR LF files and quotes left open: the entry read is the one the user wrote, and no
// text around it (a commented-out entry, a macro, a line break) becomes a login or a secret.
TEST(FindNetrcEntry, ReadsCommentsLineEndsAndOpenQuotesAsWritten) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> login, password;
  };
  const Case cases[] = {
      {"a commented-out entry before the real one",
       "# machine mail.example.org login old password OLD\nmachine mail.example.org login jane password NEW\n",
       "jane", "NEW"},
      {"a comment after blanks, in a CR LF file",
       "  \t# machine mail.example.org login old password OLD\r\nmachine mail.example.org login jane password NEW\r\n",
       "jane", "NEW"},
      {"a comment inside an entry",
       "machine mail.example.org\n  # password OLD\n  login jane password NEW\n", "jane", "NEW"},
      {"# inside a line is part of the word", "machine mail.example.org login jane password a#b\n", "jane", "a#b"},
      {"a macro in a CR LF file ends at its empty line",
       "macdef init\r\ncd /\r\n\r\nmachine mail.example.org login jane password NEW\r\n", "jane", "NEW"},
      {"a macro's text in a CR LF file is no entry",
       "macdef init\r\nmachine mail.example.org login evil password EVIL\r\n\r\n"
       "machine mail.example.org login jane password NEW\r\n",
       "jane", "NEW"},
      {"an open quote ends with its line (LF)",
       "machine mail.example.org login jane password \"s3cret\nmachine other.example.org\n", "jane", "s3cret"},
      {"an open quote ends with its line (CR LF)",
       "machine mail.example.org login jane password \"s3cret\r\nmachine other.example.org\r\n", "jane", "s3cret"},
      {"a backslash before the line end keeps no line break",
       "machine mail.example.org login jane password \"s3cret\\\nmachine other.example.org\n", "jane", "s3cret"},
      {"an open quote at the end of the file", "machine mail.example.org login jane password \"s3 cret", "jane",
       "s3 cret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<NetrcEntry> entry = FindNetrcEntry(c.text, "mail.example.org", "");
    ASSERT_EQ(entry.has_value(), c.login.has_value());
    if (!entry) continue;
    EXPECT_EQ(entry->login, *c.login);
    EXPECT_EQ(entry->password, *c.password);
  }
}

class NetrcFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text, mode_t mode) {
    const std::string path = dir.filePath(QStringLiteral("netrc")).toStdString();
    EXPECT_TRUE(WriteFileBytes(QString::fromStdString(path), text));
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // The reason ReadNetrcEntry refuses the file for mail.example.org; empty (and a failure)
  // when it is accepted.
  static std::string RefusalOf(const std::string& path) {
    try {
      ReadNetrcEntry(path, "mail.example.org", "");
    } catch (const NetrcError& error) {
      return error.what();
    }
    ADD_FAILURE() << "not refused";
    return {};
  }
  QTemporaryDir dir;
};

TEST_F(NetrcFileTest, APasswordOthersMayReadIsRefusedWithoutShowingIt) {
  const std::string text = "machine mail.example.org login jane password s3cret\nmachine open.example.org login guest\n";
  for (const mode_t mode : {0644, 0640, 0604, 0620}) {
    SCOPED_TRACE(mode);
    const std::string path = Write(text, mode);
    const std::string what = RefusalOf(path);
    EXPECT_NE(what.find(path), std::string::npos) << what;
    EXPECT_NE(what.find("chmod 600"), std::string::npos) << what;
    EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
    // An entry without a password gives its login: nothing secret is exposed by it.
    EXPECT_EQ(ReadNetrcEntry(path, "open.example.org", "")->login, "guest");
  }
  const std::string path = Write(text, 0600);
  EXPECT_EQ(ReadNetrcEntry(path, "mail.example.org", "")->password, "s3cret");
  EXPECT_EQ(ReadNetrcEntry(dir.filePath(QStringLiteral("missing")).toStdString(), "mail.example.org", ""),
            std::nullopt);
  EXPECT_THROW(ReadNetrcEntry(dir.path().toStdString(), "mail.example.org", ""), NetrcError);
}

}  // namespace

// A file another user owns decides the login and where the secret goes: refused as ssh refuses
// such a configuration file, whatever its mode; one of root's is taken.
TEST_F(NetrcFileTest, AFileOwnedByAnotherUserIsRefused) {
  const std::string path = Write("machine mail.example.org login jane password s3cret\n", 0600);
  const uid_t otherUser = ::geteuid() == 65534 ? 65533 : 65534;
  if (::chown(path.c_str(), otherUser, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "chown needs root";
  const std::string what = RefusalOf(path);
  EXPECT_NE(what.find(path), std::string::npos) << what;
  EXPECT_NE(what.find("appartient \xE0 un autre utilisateur (uid " + std::to_string(otherUser) + ")"),
            std::string::npos)
      << what;
  EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
  // The user's own file is read, and so is one of root's.
  ASSERT_EQ(::chown(path.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(ReadNetrcEntry(path, "mail.example.org", "")->password, "s3cret");
  ASSERT_EQ(::chown(path.c_str(), 0, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(ReadNetrcEntry(path, "mail.example.org", "")->password, "s3cret");
}
