// The body read in blocks while it goes out: the same lines as SplitLines gives from the whole
// file, whatever the line ends and wherever the blocks cut them; the files refused before any
// line is taken; a read from the start again.
#include "app/files/body_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/files/line_splitter.h"
#include "app/files/regular_file.h"
#include "mime/ascii_text.h"

namespace {

using Lines = std::vector<std::string>;

class BodyStreamTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& bytes, const QString& name = QStringLiteral("body.txt")) {
    QFile file(dir.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    return dir.filePath(name).toStdString();  // ASCII: the same in Windows-1252
  }

  static Lines AllLines(BodyStream& stream) {
    Lines lines;
    std::string line;
    while (stream.NextLine(line)) lines.push_back(line);
    return lines;
  }

  // The lines of NextLines, each piece cut at its line ends (none follows its last line);
  // calls counts the pieces.
  static Lines AllLinesInPieces(BodyStream& stream, std::size_t& calls) {
    Lines lines;
    std::string_view piece;
    for (calls = 0; stream.NextLines(piece); ++calls) {
      Lines cut = SplitLines(std::string(piece) + "\n");
      lines.insert(lines.end(), cut.begin(), cut.end());
    }
    return lines;
  }

  QTemporaryDir dir;
};

TEST_F(BodyStreamTest, GivesTheLinesSplitLinesGivesWhereverTheBlocksCut) {
  constexpr std::size_t kBlock = 64 * 1024;
  // Line ends of every kind put across the cut between two blocks, and a line longer than a block.
  const std::string filler(kBlock - 1, 'x');
  const std::string cases[] = {
      "one\r\ntwo\nthree\rfour",
      "a\r\n\r\n\n\rb\r",
      filler + "\r\nnext",    // CR last byte of the first block, LF first of the second
      filler + "\rnext\r\n",  // a lone CR at the cut
      filler + "\n\nnext",
      std::string(3 * kBlock + 17, 'y') + "\n" + std::string(5, 'z'),
      std::string("nul\0and \xE9\r\n", 10),
      ".leading dot\r\n\t  indented  \r\n",
      "ab\ncd\r\n" + std::string(1500, 'c') + "\r\n" + std::string(700, 'd') + "\ne",  // short, long, shorter
      "",
      "\r\n",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    auto stream = BodyStream::OpenFile(Write(bytes));
    EXPECT_EQ(AllLines(*stream), SplitLines(bytes));
    std::string line;
    EXPECT_FALSE(stream->NextLine(line));  // over, and stays so

    stream->Restart();
    std::size_t pieces = 0;
    EXPECT_EQ(AllLinesInPieces(*stream, pieces), SplitLines(bytes));
    std::string_view piece;
    EXPECT_FALSE(stream->NextLines(piece));

    // The longest line, or the floor when no line is longer.
    for (const std::size_t floor : {std::size_t{0}, std::size_t{5}, kBlock}) {
      stream->Restart();
      std::optional<std::size_t> longest;
      if (ascii::IsAscii(bytes)) {
        longest = floor;
        for (const std::string& each : SplitLines(bytes)) longest = std::max(*longest, each.size());
      }
      EXPECT_EQ(stream->LongestAsciiLine(floor), longest) << floor;
    }
  }
}

// Many short lines come a block's worth at a time: a piece of whole lines, and the line that
// the next block ends.
TEST_F(BodyStreamTest, ManyLinesComeAsFewPieces) {
  std::string bytes;
  for (int i = 0; bytes.size() < 1024 * 1024; ++i) bytes += std::string(static_cast<std::size_t>(i % 100), 'a') + (i % 3 ? "\r\n" : "\n");
  auto stream = BodyStream::OpenFile(Write(bytes));
  std::size_t pieces = 0;
  EXPECT_EQ(AllLinesInPieces(*stream, pieces), SplitLines(bytes));
  EXPECT_LE(pieces, 2 * (bytes.size() / (64 * 1024) + 1));
}

TEST_F(BodyStreamTest, StartsAgainFromTheFirstLine) {
  auto stream = BodyStream::OpenFile(Write("one\ntwo\n"));
  EXPECT_EQ(AllLines(*stream), (Lines{"one", "two"}));
  stream->Restart();
  EXPECT_EQ(AllLines(*stream), (Lines{"one", "two"}));
}

TEST_F(BodyStreamTest, RefusesWhatIsNoRegularFileBeforeAnyLine) {
  const std::string fifo = dir.filePath(QStringLiteral("fifo")).toStdString();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string reason;
  };
  const Case cases[] = {
      {dir.filePath(QStringLiteral("missing")).toStdString(), "fichier ou dossier introuvable"},
      {dir.path().toStdString(), "c'est un dossier"},
      {fifo, "ce n'est pas un fichier ordinaire"},  // and no wait for a writer
  };
  for (const Case& c : cases) {
    try {
      BodyStream::OpenFile(c.name);
      ADD_FAILURE() << c.name;
    } catch (const FileReadError& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find("Impossible de lire le fichier \"" + c.name + "\""), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
}

// A body larger than the limit of the address files is read whole: the body has no size limit.
// A single line past its own limit fails instead of growing the memory without end.
TEST_F(BodyStreamTest, BodyHasNoSizeLimitButALineHasOne) {
  std::string line(1023, 'x');
  line += '\n';
  std::string bytes;
  const std::size_t count = MaxFileBytes / line.size() + 2;
  bytes.reserve(count * line.size());
  for (std::size_t i = 0; i < count; ++i) bytes += line;
  auto stream = BodyStream::OpenFile(Write(bytes));
  std::string read;
  std::size_t lines = 0;
  while (stream->NextLine(read)) ++lines;
  EXPECT_EQ(lines, count);

  const std::string path = Write("", QStringLiteral("one-line"));
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(BodyStream::MaxLineBytes) + 2), 0);
  // Whichever way it is read: line by line, several lines at a time, or surveyed.
  const std::function<void(BodyStream&)> readers[] = {
      [&](BodyStream& stream) { stream.NextLine(read); },
      [](BodyStream& stream) {
        std::string_view lines;
        stream.NextLines(lines);
      },
      [](BodyStream& stream) { stream.LongestAsciiLine(); },
  };
  for (const auto& reader : readers) {
    auto oneLine = BodyStream::OpenFile(path);
    try {
      reader(*oneLine);
      ADD_FAILURE() << "no error";
    } catch (const FileReadError& error) {
      EXPECT_NE(std::string(error.what()).find("ligne de plus de 32 Mo"), std::string::npos) << error.what();
    }
  }
}

// Standard input whose descriptor is fd (the test's own standard input meanwhile).
template <typename Use>
void WithStandardInput(int fd, Use use) {
  const int savedInput = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO);
  ::close(fd);
  use();
  ::dup2(savedInput, STDIN_FILENO);
  ::close(savedInput);
}

// Standard input from a pipe: read to its end into a temporary file at once, so that it starts
// again from its first line like a file, whatever its size.
TEST_F(BodyStreamTest, StandardInputFromAPipeIsKeptWholeAndStartsAgain) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const std::string bytes = "first\r\nsecond\nthird";
  ASSERT_EQ(::write(pipeEnds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(pipeEnds[1]);
  WithStandardInput(pipeEnds[0], [&] {
    auto stream = BodyStream::OpenStandardInput();
    EXPECT_EQ(AllLines(*stream), (Lines{"first", "second", "third"}));
    stream->Restart();
    EXPECT_EQ(AllLines(*stream), (Lines{"first", "second", "third"}));
  });
}

// A connection reset while standard input is read (a socket) fails with the system's reason.
TEST_F(BodyStreamTest, StandardInputResetMidwayFailsWithTheReason) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  // Closing the other end with bytes it never read resets the connection.
  ASSERT_EQ(::write(ends[0], "x", 1), 1);
  ASSERT_EQ(::write(ends[1], "partial\n", 8), 8);
  ::close(ends[1]);
  WithStandardInput(ends[0], [&] {
    try {
      BodyStream::OpenStandardInput();
      ADD_FAILURE() << "no error";
    } catch (const FileReadError& error) {
      EXPECT_STREQ(error.what(), "Impossible de lire l'entr\xE9" "e standard : connexion r\xE9initialis\xE9" "e par le correspondant");
    }
  });
}

// Standard input redirected from a file, already read from by someone else: it starts again
// where the body started, not at the file's beginning.
TEST_F(BodyStreamTest, StandardInputFromAFileStartsAgainWhereItStarted) {
  const std::string path = Write("skipped\nfirst\nsecond\n");
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char skipped[8];
  ASSERT_EQ(::read(fd, skipped, sizeof skipped), 8);
  WithStandardInput(fd, [&] {
    auto stream = BodyStream::OpenStandardInput();
    EXPECT_EQ(AllLines(*stream), (Lines{"first", "second"}));
    stream->Restart();
    EXPECT_EQ(AllLines(*stream), (Lines{"first", "second"}));
  });
}

}  // namespace
