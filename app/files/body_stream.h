// A message body read while the message goes out: the file after "-f", or standard input for
// "-f-". It is read in 64 KiB blocks and cut into lines as SplitLines cuts them (at CR LF, a
// lone LF and a lone CR; a line end at the very end adds no empty line), so that a body of any
// size costs one block and one line of memory.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>

#include "app/files/line_splitter.h"

// How messages name standard input: "l'entrée standard" (Windows-1252).
inline constexpr std::string_view StandardInputName = "l'entr\xE9" "e standard";

class BodyStream {
 public:
  // The longest line taken (32 MiB): a longer one, which no mail server takes anyway, fails
  // the send instead of growing the memory without end.
  static constexpr std::size_t MaxLineBytes = 32 * 1024 * 1024;

  // Opens the file (fileName in UTF-8, as Linux names files) and reads its first
  // block, so that a file that cannot be read fails before any connection is made. Only a
  // regular file is read: a folder, a FIFO or a device throws, and nothing waits for a FIFO's
  // writer. Throws FileReadError.
  static std::unique_ptr<BodyStream> OpenFile(const std::string& fileName);
  // Standard input, read to its end before this returns: a regular file is read where it is,
  // anything else (a pipe, a socket, a terminal) is first copied to its end into a temporary
  // file without a name in $TMPDIR (else /tmp), which goes when the stream does. Either way the
  // body can be read through, and again, as a body file is, at flat memory whatever its size.
  // Throws FileReadError when standard input cannot be read or the temporary file cannot be
  // made or written (a full disk).
  static std::unique_ptr<BodyStream> OpenStandardInput();
  // Standard input up to a line that holds a single "." (the end of a message typed at a
  // terminal or written by a program that keeps its end open), or to its end when no such line
  // comes: read line by line into a temporary file without a name, the "." line and anything
  // after it left unread. The lines keep their bytes; each ends with LF in the file. Throws
  // FileReadError as OpenStandardInput does, and for a line longer than MaxLineBytes.
  static std::unique_ptr<BodyStream> OpenStandardInputToDotLine();

  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // The next line, without its line end, into line; false when the body is over. A read error
  // or a line longer than MaxLineBytes throws FileReadError.
  bool NextLine(std::string& line);

  // The next lines, at least one, into lines: as many whole lines as the block read holds, the
  // line ends between them as they are in the body and none after the last (as
  // TCustomSmtpClient::SetDataLines takes them); a line that the block does not hold whole
  // comes alone, as NextLine gives it. false when the body is over. lines stays valid until
  // the next call. Throws as NextLine.
  bool NextLines(std::string_view& lines);

  // Starts again from the first line (each message of a "-y" list needs the whole body).
  // Throws FileReadError.
  void Restart();
  // Some line has been taken since the start.
  bool Started() const { return started_; }

  // Hands every byte not taken yet to take(std::string_view), block by block, to the end of the
  // body; no line is taken afterwards until Restart. Throws FileReadError.
  template <typename Take>
  void ReadRest(Take take) {
    do {
      take(Buffered());
      at_ = filled_;
      if (!ended_) Fill();
    } while (at_ < filled_);
  }

  // Hands every line not taken yet to sink(std::string_view), to the end of the body, with the
  // limit and the errors of NextLine; no line is taken afterwards until Restart.
  template <typename Sink>
  void ReadRestLines(Sink sink) {
    LineSplitter splitter([&](std::string_view line) {
      if (line.size() > MaxLineBytes) ThrowLineTooLong();
      sink(line);
    });
    ReadRest([&](std::string_view block) {
      splitter.Add(block);
      if (splitter.PendingBytes() > MaxLineBytes) ThrowLineTooLong();
    });
    splitter.Finish();
  }

  // Reads the rest of the body for the length of its longest line, or floor when no line is
  // longer (what a caller that only asks whether a line passes floor needs: each block is then
  // searched about once per floor bytes, not once per line); nothing when it holds a byte
  // outside ASCII (read to its end all the same). No line is taken afterwards until Restart. A
  // line longer than MaxLineBytes or a read error throws FileReadError.
  std::optional<std::size_t> LongestAsciiLine(std::size_t floor = 0);

  // The bytes read but not taken yet (after opening: the first block).
  std::string_view Buffered() const { return {block_->data() + at_, filled_ - at_}; }

 private:
  BodyStream(int fd, std::string shownName, bool ownsFd);

  void Fill();
  [[noreturn]] void ThrowReadError(int error) const;
  [[noreturn]] void ThrowReadError(const std::string& reason) const;
  [[noreturn]] void ThrowLineTooLong() const;

  int fd_;
  std::string shownName_;  // "le fichier "x"" or "l'entrée standard" (Windows-1252)
  bool ownsFd_;
  std::unique_ptr<std::array<char, 64 * 1024>> block_;
  std::string line_;        // a line of NextLines that the block did not hold whole
  std::size_t at_ = 0;      // next byte of the block to take
  std::size_t filled_ = 0;  // bytes in the block
  LineEnds lineEnds_;       // the line ends of the block
  bool ended_ = false;      // the end of the body was read
  bool started_ = false;
  // Where the body starts (standard input may have been read from before).
  off_t startOffset_;
};
