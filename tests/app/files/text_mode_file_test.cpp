// The text-mode reading of a file inserted into the body.
#include "app/files/text_mode_file.h"

#include "app/files/regular_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QTemporaryDir>
#include <fstream>
#include <ostream>
#include <string>

namespace {

// One text-mode case holds the file's bytes and the text expected from them; what names the case
// in test names and in failure output.
struct TextModeCase {
  const char* what;
  std::string bytes;
  std::string text;
};

// Lets gtest print a failing parameter as its name instead of dumping its raw bytes.
void PrintTo(const TextModeCase& textCase, std::ostream* out) { *out << textCase.what; }

class TextModeTest : public ::testing::TestWithParam<TextModeCase> {};

// The same bytes go through TextModeText in memory and through ReadTextModeFile from disk, so the
// two must agree. The file is written in binary mode so the stream adds no line-end conversion of
// its own.
TEST_P(TextModeTest, ReadsTheFileAsText) {
  const QTemporaryDir folder;
  const std::string path = folder.filePath(QStringLiteral("in.txt")).toStdString();
  std::ofstream(path, std::ios::binary) << GetParam().bytes;
  EXPECT_EQ(TextModeText(GetParam().bytes), GetParam().text);
  EXPECT_EQ(ReadTextModeFile(path), GetParam().text);
}

// The expectations say that LF becomes CR LF, an existing CR LF is kept, and a lone CR is dropped
// so the lines join. A 0x1A byte ends the text, while NUL, 8-bit bytes and tabs pass through.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextModeTest,
    ::testing::Values(TextModeCase{"LineFeeds", "one\ntwo\n", "one\r\ntwo\r\n"},
                      TextModeCase{"CrLf", "one\r\ntwo", "one\r\ntwo"},
                      TextModeCase{"LoneCrJoinsTheLines", "one\rtwo\r", "onetwo"},
                      TextModeCase{"StopsAtCtrlZ", std::string("one\n\x1Atwo\n", 9), "one\r\n"},
                      TextModeCase{"KeepsOtherBytes", std::string("a\0\xE9\t\n", 5), std::string("a\0\xE9\t\r\n", 6)},
                      TextModeCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.what); });

// Unlike the refusal below, a missing file or a folder throws nothing and gives the empty text.
TEST(TextModeFileTest, AFileThatCannotBeOpenedGivesTheEmptyText) {
  const QTemporaryDir folder;
  EXPECT_EQ(ReadTextModeFile(folder.filePath(QStringLiteral("missing.txt")).toStdString()), "");
  EXPECT_EQ(ReadTextModeFile(folder.path().toStdString()), "");  // a folder
}

// What a "-f" file may not be is not inserted either: opened without waiting for a FIFO's
// writer, never read from an endless device; the refusal names the file.
TEST(TextModeFileTest, AFileThatIsNoOrdinaryFileIsRefusedAtOnce) {
  const QTemporaryDir folder;
  const std::string fifo = folder.filePath(QStringLiteral("fifo")).toStdString();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // /dev/zero never ends. The FIFO has no writer, so an open that waited for one would hang the
  // test.
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    try {
      // The second argument is the name shown in the error in place of the real path.
      ReadTextModeFile(path, "shown.txt");
      ADD_FAILURE() << "not refused";
    } catch (const FileReadError& error) {
      EXPECT_EQ(std::string(error.what()), "Impossible de lire le fichier \"shown.txt\" : ce n'est pas un fichier ordinaire");
    }
  }
}

TEST(TextModeFileTest, ReadsPastTheReadBlock) {
  const QTemporaryDir folder;
  const std::string path = folder.filePath(QStringLiteral("big.txt")).toStdString();
  std::string bytes;
  // 20000 lines of five bytes give 100000 bytes before the 0x1A. Each line grows to six bytes with
  // CR LF, which gives 120000, and "after" is dropped.
  for (int i = 0; i < 20000; ++i) bytes += "line\n";
  bytes += '\x1A';
  bytes += "after";
  std::ofstream(path, std::ios::binary) << bytes;
  const std::string text = ReadTextModeFile(path);
  EXPECT_EQ(text.size(), 20000u * 6);
  EXPECT_EQ(text.substr(text.size() - 6), "line\r\n");
}

}  // namespace
