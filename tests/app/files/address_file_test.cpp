#include "app/files/address_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/files/line_splitter.h"
#include "tests/app/files/temporary_files.h"

namespace {

using AddressFileTest = TemporaryFilesTest;

TEST_F(AddressFileTest, ReadsTheFileAsBytesUnderItsUtf8Name) {
  // "é" is "\xC3\xA9" in the request and in the file system.
  const std::string name = Write(QStringLiteral("adresses-\u00E9t\u00E9.txt"), "a@x\r\n\xE9@y\n");
  EXPECT_EQ(ReadFileLines(name), (std::vector<std::string>{"a@x", "\xE9@y"}));
}

// The file is read in blocks of 64 KiB and cut into lines as it comes: a line end split
// between two blocks, or a line longer than a block, gives the lines the whole text gives.
TEST_F(AddressFileTest, LinesAcrossTheReadBlocksAreCutAsInTheWholeText) {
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

// An address file read as it is used: blank lines skipped whatever their line ends, each address
// with the number of its line in the file, also across the reader's 64 KiB blocks (a CR LF
// cut between two of them ends one line, not two).
TEST_F(AddressFileTest, AnAddressFileIsReadOneAddressAtATime) {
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

// Peek shows the address Next gives next and leaves it there, across the 64 KiB blocks too;
// at the end of the file there is nothing to show.
TEST_F(AddressFileTest, PeekShowsTheNextAddressWithoutTakingIt) {
  std::string bytes = "a@x\n\n";
  bytes += std::string(64 * 1024, ' ') + "\nb@x\nc@x";
  AddressFileReader reader(Write(QStringLiteral("list.txt"), bytes));
  std::vector<std::pair<std::string, std::size_t>> peeked, read;
  while (const AddressFileReader::Address* next = reader.Peek()) {
    peeked.emplace_back(next->text, next->lineNumber);
    ASSERT_EQ(reader.Peek(), next) << "a second look takes nothing either";
    const auto address = reader.Next();
    ASSERT_TRUE(address);
    read.emplace_back(address->text, address->lineNumber);
  }
  EXPECT_EQ(read, (std::vector<std::pair<std::string, std::size_t>>{{"a@x", 1}, {"b@x", 4}, {"c@x", 5}}));
  EXPECT_EQ(peeked, read);
  EXPECT_FALSE(reader.Next());
}

}  // namespace
