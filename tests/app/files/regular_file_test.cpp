/*
 * Checks the two outcomes of ReadFileBytes: the bytes of a readable file, or a FileReadError whose
 * message quotes the file name and then gives the reason in French. Files are written into the
 * TemporaryFilesTest folder, so each test starts from an empty directory.
 */
#include "app/files/regular_file.h"

#include <gtest/gtest.h>

#include <QFile>
#include <string>

#include "tests/app/files/temporary_files.h"

namespace {

using RegularFileTest = TemporaryFilesTest;

TEST_F(RegularFileTest, AFileThatCannotBeReadNamesItselfAndTheReason) {
  const std::string missing = dir.filePath("absent.txt").toStdString();
  const std::string folder = dir.path().toStdString();
  // A missing path and a directory both fail. Each has its own reason after the same quoted-name
  // prefix.
  const struct {
    std::string fileName;
    const char* reason;
  } cases[] = {{missing, "fichier ou dossier introuvable"}, {folder, "c'est un dossier"}};
  for (const auto& c : cases) {
    try {
      ReadFileBytes(c.fileName);
      // Reaching this line means no exception was thrown, which counts as a failure.
      ADD_FAILURE() << c.fileName << " was read";
    } catch (const FileReadError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Impossible de lire le fichier \"" + c.fileName + "\" : " + c.reason);
    }
  }
}

// The size limit counts bytes: a file of exactly the limit is read whole, one byte more is
// refused before anything is read.
TEST_F(RegularFileTest, FilesUpToTheLimitAreReadAndLargerOnesRefused) {
  const std::string atLimit = Write(QStringLiteral("at-limit.txt"), "");
  const std::string overLimit = Write(QStringLiteral("over-limit.txt"), "");
  // Write creates the empty files, which resize then extends to MaxFileBytes and MaxFileBytes + 1
  // bytes.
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

}  // namespace
