#include "app/files/file_lines.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <string>
#include <vector>

namespace {

struct SplitCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
};

TEST(SplitLines, CutsAtEveryKindOfLineEnd) {
  const SplitCase cases[] = {
      {"CR LF", "one\r\ntwo\r\n", {"one", "two"}},
      {"LF", "one\ntwo\n", {"one", "two"}},
      {"lone CR", "one\rtwo\r", {"one", "two"}},
      {"mixed, last line without an end", "a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"empty lines inside are kept", "a\r\n\r\n\n\rb", {"a", "", "", "", "b"}},
      {"LF CR is two line ends", "a\n\rb", {"a", "", "b"}},
      {"CR at the very end adds nothing", "a\r", {"a"}},
      {"only a line end", "\r\n", {""}},
      {"nothing", "", {}},
      {"NUL and 8-bit bytes are kept", std::string("a\0b\xE9\r\n", 6), {std::string("a\0b\xE9", 4)}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(SplitLines(c.bytes), c.lines) << c.name;
}

class FileLinesTest : public ::testing::Test {
 protected:
  // Writes bytes to a file of the temporary folder; returns its name as Windows-1252.
  std::string Write(const QString& utf8Name, const std::string& bytes) {
    QFile file(dir.filePath(utf8Name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    return dir.filePath(utf8Name).toUtf8().toStdString();
  }

  QTemporaryDir dir;
};

TEST_F(FileLinesTest, ReadsTheFileAsBytesUnderItsUtf8Name) {
  // "é" is "\xC3\xA9" in the request and in the file system.
  const std::string name = Write(QStringLiteral("adresses-\u00E9t\u00E9.txt"), "a@x\r\n\xE9@y\n");
  EXPECT_EQ(ReadFileLines(name), (std::vector<std::string>{"a@x", "\xE9@y"}));
}

// The file is read in blocks of 64 KiB and cut into lines as it comes: a line end split
// between two blocks, or a line longer than a block, gives the lines the whole text gives.
TEST_F(FileLinesTest, LinesAcrossTheReadBlocksAreCutAsInTheWholeText) {
  constexpr std::size_t kBlock = 64 * 1024;
  const auto upTo = [](std::size_t size, char fill) { return std::string(size, fill); };
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"CR LF split between two blocks", upTo(kBlock - 1, 'a') + "\r\nb\r\n"},
      {"CR that ends a block, then a lone CR", upTo(kBlock - 1, 'a') + "\r\rb"},
      {"CR that ends a block, then text", upTo(kBlock - 1, 'a') + "\rb"},
      {"LF that starts a block", upTo(kBlock, 'a') + "\nb"},
      {"a line over three blocks", upTo(3 * kBlock + 17, 'c') + "\r\nd"},
      {"a block of line ends only", "x\r\n" + upTo(kBlock, '\n') + "y"},
      {"the file ends at a block's end with CR", upTo(kBlock - 1, 'a') + "\r"},
  };
  for (const auto& c : cases) {
    const std::string name = Write(QStringLiteral("blocks.txt"), c.bytes);
    EXPECT_EQ(ReadFileLines(name), SplitLines(c.bytes)) << c.name;
  }
}

TEST_F(FileLinesTest, AFileThatCannotBeReadNamesItselfAndTheReason) {
  const std::string missing = dir.filePath("absent.txt").toStdString();
  const std::string folder = dir.path().toStdString();
  const struct {
    std::string fileName;
    const char* reason;
  } cases[] = {{missing, "fichier ou dossier introuvable"}, {folder, "c'est un dossier"}};
  for (const auto& c : cases) {
    try {
      ReadFileBytes(c.fileName);
      ADD_FAILURE() << c.fileName << " was read";
    } catch (const FileReadError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Impossible de lire le fichier \"" + c.fileName + "\" : " + c.reason);
    }
  }
}

// The size limit counts bytes: a file of exactly the limit is read whole, one byte more is
// refused before anything is read.
TEST_F(FileLinesTest, FilesUpToTheLimitAreReadAndLargerOnesRefused) {
  const std::string atLimit = Write(QStringLiteral("at-limit.txt"), "");
  const std::string overLimit = Write(QStringLiteral("over-limit.txt"), "");
  ASSERT_TRUE(QFile::resize(QString::fromLatin1(atLimit), static_cast<qint64>(MaxFileBytes)));
  ASSERT_TRUE(QFile::resize(QString::fromLatin1(overLimit), static_cast<qint64>(MaxFileBytes) + 1));
  EXPECT_EQ(ReadFileBytes(atLimit).size(), MaxFileBytes);
  try {
    ReadFileBytes(overLimit);
    ADD_FAILURE() << "a file over the limit was read";
  } catch (const FileReadError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Impossible de lire le fichier \"" + overLimit + "\" : fichier trop volumineux (plus de 32 Mo)");
  }
}

// An address file read as it is used: blank lines skipped whatever their line ends, each address
// with the number of its line in the file, also across the reader's 64 KiB blocks (a CR LF
// cut between two of them ends one line, not two).
TEST_F(FileLinesTest, AnAddressFileIsReadOneAddressAtATime) {
  std::string bytes = "\na@x\r\n \t\r\n\rb@x\n";
  bytes += std::string(64 * 1024 - bytes.size() - 1, ' ') + "\r\nc@x\n\n";
  const std::string path = Write(QStringLiteral("list.txt"), bytes);
  AddressFileReader reader(path);
  std::vector<std::pair<std::string, std::size_t>> read;
  while (const auto address = reader.Next()) read.emplace_back(address->text, address->lineNumber);
  EXPECT_EQ(read, (std::vector<std::pair<std::string, std::size_t>>{{"a@x", 2}, {"b@x", 5}, {"c@x", 7}}));
  EXPECT_FALSE(reader.Next());

  AddressFileReader blank(Write(QStringLiteral("blank.txt"), std::string(200000, '\n')));
  EXPECT_FALSE(blank.Next());
  EXPECT_THROW(AddressFileReader(dir.path().toStdString()), FileReadError);  // a folder
}

}  // namespace
