// Attached files sent by TSyncSmtpCli to a real SMTP server (aiosmtpd), and the message read back
// with an independent MIME reader (Python's email package, tests/integration/mime_parts.py): each
// part decodes to its file's bytes, with its content type and names.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <fstream>

#include "smtp/smtp_blocking_client.h"
#include "tests/integration/smtp_peer.h"

namespace {

struct Part {
  std::string contentType;
  // Converted with toLatin1, so it compares byte for byte with the 8-bit file names the tests
  // write.
  std::string name;      // decoded, in ISO-8859-1
  std::string filename;  // decoded, in ISO-8859-1
  std::string bytes;     // the decoded content
  std::vector<std::string> defects;
};

struct ParsedMessage {
  std::string contentType;
  std::vector<std::string> defects;
  std::vector<Part> parts;
};

std::string ReadAll(const QString& path) {
  QFile file(path);
  // A missing or unreadable file reads as empty, which still matches an expected empty part such
  // as empty.txt.
  return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// A value that is not an array gives an empty list.
std::vector<std::string> Strings(const QJsonValue& array) {
  std::vector<std::string> strings;
  for (const QJsonValue& value : array.toArray()) strings.push_back(value.toString().toStdString());
  return strings;
}

// The message as Python's email package reads it; failures go to failure.
ParsedMessage ParseWithPython(const std::string& messageBytes, std::string& failure) {
  // The directory and the part files the script writes into it are removed on return, after
  // ReadAll has copied every part into memory.
  QTemporaryDir work;
  const QString messagePath = work.filePath("message.eml");
  QFile message(messagePath);
  if (!message.open(QIODevice::WriteOnly) ||
      message.write(messageBytes.data(), static_cast<qint64>(messageBytes.size())) !=
          static_cast<qint64>(messageBytes.size())) {
    failure = "cannot write the message";
    return {};
  }
  message.close();

  QProcess python;
  // The script gets the message file and the directory; it prints a JSON summary whose parts name
  // the files holding their decoded content.
  python.start(QStringLiteral(QP_PEER_PYTHON),
               {QStringLiteral(QP_MIME_PARTS_SCRIPT), messagePath, work.path()});
  // A timeout after 60 s or a nonzero exit gives an empty result with the script's standard error
  // in failure.
  if (!python.waitForFinished(60000) || python.exitCode() != 0) {
    failure = "mime_parts.py failed: " + python.readAllStandardError().toStdString();
    return {};
  }
  // Output that is not a JSON object parses as an empty object, leaving every field empty.
  const QJsonObject summary = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
  ParsedMessage parsed{summary["content_type"].toString().toStdString(),
                       Strings(summary["defects"]), {}};
  for (const QJsonValue& value : summary["parts"].toArray()) {
    const QJsonObject part = value.toObject();
    parsed.parts.push_back({part["content_type"].toString().toStdString(),
                            part["name"].toString().toLatin1().toStdString(),
                            part["filename"].toString().toLatin1().toStdString(),
                            ReadAll(part["file"].toString()), Strings(part["defects"])});
  }
  return parsed;
}

// A fixed-seed linear congruential sequence: the same count always gives the same bytes, with all
// byte values possible, so the sent file and the expected bytes can be made separately.
std::string BinaryBytes(std::size_t count) {
  std::string bytes(count, '\0');
  unsigned state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    // Keeps the state's bits from 23 upward, cut to a char.
    byte = static_cast<char>(state >> 23);
  }
  return bytes;
}

class AttachmentsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.Start()) << peer.Failure();
    client.SetHost(peer.Host());
    client.SetPort(peer.Port());
    client.SetSignOn("client.example.test");
    client.SetTimeout(10);
    client.SetFromName("jane@example.test");
    client.SetRcptName({"joe@example.test"});
    client.SetHdrFrom("Jane <jane@example.test>");
    client.SetHdrTo("joe@example.test");
    client.SetHdrSubject("Files");
    client.SetMailMessage({"Bonjour,", "voici les fichiers."});
  }

  std::string MakeFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir.path().toStdString() + "/" + name;
    // Binary mode writes the bytes unchanged, including an empty file.
    std::ofstream(path, std::ios::binary) << bytes;
    made.push_back(path);
    return path;
  }

  // Sends one message with the client's settings and returns it as Python reads it.
  ParsedMessage SendAndParse() {
    // EXPECT rather than ASSERT, so a failed step still reaches the check for a received message.
    EXPECT_TRUE(client.OpenBlocking()) << client.ErrorMessage();
    EXPECT_TRUE(client.MailBlocking()) << client.ErrorMessage();
    EXPECT_TRUE(client.QuitBlocking()) << client.ErrorMessage();
    if (!peer.WaitForMessages(1)) {
      ADD_FAILURE() << "no message reached the server";
      return {};
    }
    std::string failure;
    ParsedMessage parsed = ParseWithPython(peer.Messages().at(0).bytes, failure);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(parsed.contentType, "multipart/mixed");
    // The streamed message is built only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(parsed.defects.empty()) << parsed.defects.front();
    EXPECT_FALSE(parsed.parts.empty());
    if (!parsed.parts.empty()) {
      const Part& text = parsed.parts.front();
      EXPECT_EQ(text.contentType, "text/plain");
      std::string lines = text.bytes;  // the reader gives text lines with its own line ends
      std::erase(lines, '\r');
      EXPECT_EQ(lines, "Bonjour,\nvoici les fichiers.\n");
    }
    return parsed;
  }

  // Names that are not UTF-8 are beyond QTemporaryDir's clean-up.
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the files are gone before dir cleans up.
    for (const std::string& path : made) std::remove(path.c_str());
  }

  QTemporaryDir dir;
  std::vector<std::string> made;
  SmtpPeer peer;
  TSyncSmtpCli client;
};

TEST_F(AttachmentsPeerTest, ThreeFilesDecodeToTheirBytes) {
  struct File {
    std::string name;
    std::string bytes;
    std::string contentType;
  };
  const File files[] = {
      {"empty.txt", "", "text/plain"},
      {"exact.bin", BinaryBytes(54), "application/octet-stream"},
      {"PHOTO.JPG", BinaryBytes(5 * 1024 * 1024), "image/jpeg"},
  };
  std::vector<std::string> paths;
  for (const File& file : files) paths.push_back(MakeFile(file.name, file.bytes));
  client.SetEmailFiles(paths);

  const ParsedMessage parsed = SendAndParse();
  // The text part first, then one part for each of the three files.
  ASSERT_EQ(parsed.parts.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(files[i].name);
    const Part& part = parsed.parts[i + 1];
    EXPECT_EQ(part.contentType, files[i].contentType);
    EXPECT_EQ(part.name, files[i].name);
    EXPECT_EQ(part.filename, files[i].name);
    // EXPECT_TRUE with == keeps a failure from printing megabytes; only the decoded size is shown.
    EXPECT_TRUE(part.bytes == files[i].bytes) << part.bytes.size() << " bytes decoded";
    EXPECT_TRUE(part.defects.empty()) << part.defects.front();
  }
}

// An 8-bit name goes out as an encoded word; a long plain name is folded, and a reader that
// unfolds it keeps the TAB of the fold.
TEST_F(AttachmentsPeerTest, EncodedAndFoldedNamesReadBack) {
  const std::string accented = "r\xe9sum\xe9.txt";
  const std::string longName =
      "Quarterly-report-of-northern-and-southern-regional-offices-2024-25.pdf";
  // At 70 characters the header line carrying the name is long enough to be folded.
  ASSERT_EQ(longName.size(), 70u);
  // With 8-bit characters refused, the \xe9 in the first name must go out encoded.
  client.SetAllow8bitChars(false);
  client.SetFoldHeaders(true);
  client.SetEmailFiles({MakeFile(accented, "caf\xe9\n"), MakeFile(longName, "%PDF-1.4")});

  const ParsedMessage parsed = SendAndParse();
  ASSERT_EQ(parsed.parts.size(), 3u);
  const Part& first = parsed.parts[1];
  EXPECT_EQ(first.contentType, "text/plain");
  EXPECT_EQ(first.name, accented);
  EXPECT_EQ(first.filename, accented);
  EXPECT_EQ(first.bytes, "caf\xe9\n");

  const Part& second = parsed.parts[2];
  EXPECT_EQ(second.contentType, "application/octet-stream");
  auto unfolded = [](std::string name) {
    std::erase(name, '\t');
    return name;
  };
  // Differing from the original shows a fold took place.
  EXPECT_NE(second.name, longName) << "folded";
  EXPECT_EQ(unfolded(second.name), longName);
  EXPECT_EQ(unfolded(second.filename), longName);
  EXPECT_EQ(second.bytes, "%PDF-1.4");
}

}  // namespace
