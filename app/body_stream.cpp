/*
 * Streams a message body from a file or from standard input as lines, reading one 64 KiB block at
 * a time so that the body is never held whole. Each Open function builds the stream and reads its
 * first block. NextLine walks that block and refills it through Fill, and RemainingLines gathers
 * what is left of the body under a byte cap. A line ends at CR, LF or CR LF, even when the CR and
 * the LF fall in two different blocks. Restart seeks back to the offset the stream started at,
 * which only a seekable descriptor has.
 */
#include "app/body_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "app/file_lines.h"
#include "app/message_text.h"
#include "app/system_reason.h"
#include "app/windows1252.h"

namespace {

// "Impossible de lire <what> : reason"
[[noreturn]] void ThrowCannotRead(const std::string& shownName, const std::string& reason) {
  throw FileReadError("Impossible de lire " + shownName + " : " + reason);
}

// A body is streamed, never held whole: its file may be of any size.
constexpr std::size_t kAnySize = std::numeric_limits<std::size_t>::max();

std::string FileShownName(const std::string& fileName) {
  return "le fichier \"" + ShownParameter(fileName) + "\"";
}

}  // namespace

// startOffset_ is the descriptor's position when the stream is built, not the start of the file;
// lseek gives -1 on a pipe, and CanRestart reads that as no restart.
BodyStream::BodyStream(int fd, std::string shownName, bool ownsFd)
    : fd_(fd), shownName_(std::move(shownName)), ownsFd_(ownsFd),
      block_(std::make_unique<std::array<char, 64 * 1024>>()), startOffset_(::lseek(fd, 0, SEEK_CUR)) {}

BodyStream::~BodyStream() {
  // Standard input is built with ownsFd false, so it is never closed here.
  if (ownsFd_) ::close(fd_);
}

std::unique_ptr<BodyStream> BodyStream::OpenFile(const std::string& fileName) {
  const int fd = OpenRegularFile(fileName, kAnySize).fd;
  std::unique_ptr<BodyStream> stream(new BodyStream(fd, FileShownName(fileName), true));
  stream->Fill();
  return stream;
}

std::unique_ptr<BodyStream> BodyStream::OpenStandardInput() {
  // "l'entrée standard"
  std::unique_ptr<BodyStream> stream(new BodyStream(STDIN_FILENO, "l'entr\xE9" "e standard", false));
  stream->Fill();
  return stream;
}

void BodyStream::ThrowReadError(int error) const { ThrowCannotRead(shownName_, SystemReason(error)); }

void BodyStream::ThrowReadError(const std::string& reason) const { ThrowCannotRead(shownName_, reason); }

void BodyStream::ThrowLineTooLong() const {
  ThrowReadError("ligne de plus de " + std::to_string(MaxLineBytes / (1024 * 1024)) + " Mo");
}

// Reads the next block: a full one, or the rest of the body, so that a pipe's first block tells
// whether it holds the whole body. At the end of the body the block stays empty.
void BodyStream::Fill() {
  at_ = 0;
  filled_ = 0;
  // The cached CR and LF positions belong to the old block's bytes, so they are forgotten.
  nextCr_ = nextLf_ = Unknown;
  while (!ended_ && filled_ < block_->size()) {
    const ssize_t count = ::read(fd_, block_->data() + filled_, block_->size() - filled_);
    if (count > 0) filled_ += static_cast<std::size_t>(count);
    else if (count == 0) ended_ = true;
    else if (errno != EINTR) ThrowReadError(errno);
  }
}

std::size_t BodyStream::NextOf(char c, std::size_t& cached) {
  // A cached position is reused while it is at or past at_. filled_ stands for none in the rest of
  // this block, and it stays valid until the next Fill.
  if (cached == Unknown || cached < at_) {
    const void* found = std::memchr(block_->data() + at_, c, filled_ - at_);
    cached = found ? static_cast<std::size_t>(static_cast<const char*>(found) - block_->data()) : filled_;
  }
  return cached;
}

bool BodyStream::NextLine(std::string& line) {
  line.clear();
  bool taken = false;  // bytes of this line have been taken: it exists even without its line end
  for (;;) {
    if (at_ == filled_) {
      if (ended_) return taken;
      Fill();
      continue;
    }
    // The previous line ended at a CR. An LF right after it, even at the start of a new block, is
    // the second half of a CR LF, so it is skipped rather than read as an empty line.
    if (afterCr_) {
      afterCr_ = false;
      if ((*block_)[at_] == '\n') {
        ++at_;
        continue;
      }
    }
    // Example, with "ab\r\ncd" and then the end of the body: the first call gives "ab" and leaves
    // at_ at 3. The next call skips the LF, takes "cd" to the end of the block, finds the body
    // ended and returns true.
    const std::size_t end = std::min(NextOf('\r', nextCr_), NextOf('\n', nextLf_));
    if (line.size() + (end - at_) > MaxLineBytes) ThrowLineTooLong();
    line.append(block_->data() + at_, end - at_);
    started_ = true;
    // There is no line end in the rest of the block, so the bytes are kept and the line goes on in
    // the next block.
    if (end == filled_) {
      taken = true;
      at_ = filled_;
      continue;
    }
    afterCr_ = (*block_)[end] == '\r';
    at_ = end + 1;
    return true;
  }
}

std::vector<std::string> BodyStream::RemainingLines(std::size_t maxBytes) {
  std::vector<std::string> lines;
  std::size_t total = 0;
  std::string line;
  while (NextLine(line)) {
    // Only the bytes of lines count toward maxBytes; line ends and the vector's own overhead do
    // not.
    total += line.size();
    if (total > maxBytes)
      ThrowReadError("trop volumineux pour être gardé en mémoire (plus de " +
                     std::to_string(maxBytes / (1024 * 1024)) + " Mo)");
    lines.push_back(line);
  }
  return lines;
}

bool BodyStream::CanRestart() const { return startOffset_ >= 0; }

void BodyStream::Restart() {
  // Without CanRestart, startOffset_ is -1, so lseek fails and this throws.
  if (::lseek(fd_, startOffset_, SEEK_SET) < 0) ThrowReadError(errno);
  ended_ = false;
  afterCr_ = false;
  started_ = false;
  Fill();
}
