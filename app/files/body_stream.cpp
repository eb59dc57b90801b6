#include "app/files/body_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "app/files/regular_file.h"
#include "app/files/system_reason.h"
#include "app/files/write_all.h"
#include "app/report/message_text.h"
#include "app/text/windows1252.h"
#include "mime/ascii_text.h"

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

// The folder of temporary files: $TMPDIR, else /tmp.
std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// A new file of folder that has no name, open for reading and writing: it goes with its last
// descriptor, however the program ends. -1 with errno when it cannot be made.
int OpenNamelessFile(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // A file system without O_TMPFILE: a named file, unlinked at once.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  std::string name = folder + "/quillpost-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

// Whether a failure to move bytes from standard input to the file is the file's (the disk).
bool IsWriteFailure(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS || error == EIO;
}

// Moves standard input to fd while it is a pipe, without a copy through this process; a larger
// pipe lets the writer run further ahead between two moves. True at its end; false when
// standard input is no pipe, to be read and written instead. Throws through fail(error, reading).
template <typename Fail>
bool SpliceStandardInput(int fd, Fail fail) {
  ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1024 * 1024);
  for (;;) {
    const ssize_t moved = ::splice(STDIN_FILENO, nullptr, fd, nullptr, 1024 * 1024, SPLICE_F_MOVE);
    if (moved == 0) return true;
    if (moved > 0 || errno == EINTR) continue;
    if (errno == EINVAL) return false;
    fail(errno, !IsWriteFailure(errno));
  }
}

// Closes the spool file fd (when open) and throws why standard input cannot be kept in it:
// "Impossible de lire l'entrée standard" for a read error, else "Impossible d'écrire l'entrée
// standard dans un fichier temporaire (dossier "x") : reason".
[[noreturn]] void FailSpooling(int fd, const std::string& folder, int error, bool reading) {
  if (fd >= 0) ::close(fd);
  if (reading) ThrowCannotRead(std::string(StandardInputName), SystemReason(error));
  throw FileReadError(std::string("Impossible d'\xE9" "crire ").append(StandardInputName) +
                      " dans un fichier temporaire (dossier \"" + Utf8ToWindows1252(folder).bytes +
                      "\") : " + SystemReason(error));
}

// Standard input copied to its end into a nameless file of the temporary folder: its
// descriptor, at the file's start. Throws FileReadError: "Impossible de lire l'entrée standard"
// for a read error, "Impossible d'écrire l'entrée standard dans un fichier temporaire" when the
// file cannot be made or written.
int CopyStandardInputToNamelessFile() {
  const std::string folder = TemporaryFolder();
  const int fd = OpenNamelessFile(folder);
  const auto fail = [fd, &folder](int error, bool reading) { FailSpooling(fd, folder, error, reading); };
  if (fd < 0) fail(errno, false);
  if (!SpliceStandardInput(fd, fail)) {
    std::vector<char> block(64 * 1024);
    for (;;) {
      const ssize_t count = ::read(STDIN_FILENO, block.data(), block.size());
      if (count == 0) break;
      if (count < 0 && errno != EINTR) fail(errno, true);
      if (count > 0 && !WriteAll(fd, std::string_view(block.data(), static_cast<std::size_t>(count)))) fail(errno, false);
    }
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) fail(errno, false);
  return fd;
}

// Standard input up to its first line of a single ".", written line by line (each ended by LF)
// into a nameless file: its descriptor, at the file's start. Nothing is read past the block that
// holds the "." line, so that a writer that keeps its end open is not waited for. Throws as
// CopyStandardInputToNamelessFile, and FileReadError for a line longer than MaxLineBytes.
int CopyStandardInputToDotLine() {
  const std::string folder = TemporaryFolder();
  const int fd = OpenNamelessFile(folder);
  const auto fail = [fd, &folder](int error, bool reading) { FailSpooling(fd, folder, error, reading); };
  if (fd < 0) fail(errno, false);
  std::string pending;  // lines written in blocks rather than one write each
  bool dotLineSeen = false;
  const auto flush = [&] {
    if (!WriteAll(fd, pending)) fail(errno, false);
    pending.clear();
  };
  LineSplitter splitter([&](std::string_view line) {
    if (dotLineSeen) return;
    if (line == ".") {
      dotLineSeen = true;
      return;
    }
    pending.append(line).push_back('\n');
    if (pending.size() >= 64 * 1024) flush();
  });
  std::vector<char> block(64 * 1024);
  while (!dotLineSeen) {
    const ssize_t count = ::read(STDIN_FILENO, block.data(), block.size());
    if (count == 0) break;
    if (count < 0) {
      if (errno != EINTR) fail(errno, true);
      continue;
    }
    splitter.Add(std::string_view(block.data(), static_cast<std::size_t>(count)));
    if (splitter.PendingBytes() > BodyStream::MaxLineBytes) {
      ::close(fd);
      ThrowCannotRead(std::string(StandardInputName),
                      "ligne de plus de " + std::to_string(BodyStream::MaxLineBytes / (1024 * 1024)) + " Mo");
    }
  }
  if (!dotLineSeen) splitter.Finish();
  flush();
  if (::lseek(fd, 0, SEEK_SET) != 0) fail(errno, false);
  return fd;
}

// The position of the last CR or LF of text, or npos.
std::size_t LastLineEnd(std::string_view text) {
  const auto* lf = static_cast<const char*>(::memrchr(text.data(), '\n', text.size()));
  const auto* cr = static_cast<const char*>(::memrchr(text.data(), '\r', text.size()));
  const char* last = lf == nullptr ? cr : cr == nullptr ? lf : std::max(lf, cr);
  return last == nullptr ? std::string_view::npos : static_cast<std::size_t>(last - text.data());
}

bool IsRegularFile(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

BodyStream::BodyStream(int fd, std::string shownName, bool ownsFd)
    : fd_(fd), shownName_(std::move(shownName)), ownsFd_(ownsFd),
      block_(std::make_unique<std::array<char, 64 * 1024>>()), startOffset_(::lseek(fd, 0, SEEK_CUR)) {}

BodyStream::~BodyStream() {
  if (ownsFd_) ::close(fd_);
}

std::unique_ptr<BodyStream> BodyStream::OpenFile(const std::string& fileName) {
  const int fd = OpenRegularFile(fileName, kAnySize).fd;
  std::unique_ptr<BodyStream> stream(new BodyStream(fd, FileShownName(fileName), true));
  stream->Fill();
  return stream;
}

std::unique_ptr<BodyStream> BodyStream::OpenStandardInput() {
  std::unique_ptr<BodyStream> stream;
  if (IsRegularFile(STDIN_FILENO))
    stream.reset(new BodyStream(STDIN_FILENO, std::string(StandardInputName), false));
  else
    stream.reset(new BodyStream(CopyStandardInputToNamelessFile(), std::string(StandardInputName), true));
  stream->Fill();
  return stream;
}

std::unique_ptr<BodyStream> BodyStream::OpenStandardInputToDotLine() {
  std::unique_ptr<BodyStream> stream(new BodyStream(CopyStandardInputToDotLine(), std::string(StandardInputName), true));
  stream->Fill();
  return stream;
}

void BodyStream::ThrowReadError(int error) const { ThrowCannotRead(shownName_, SystemReason(error)); }

void BodyStream::ThrowReadError(const std::string& reason) const { ThrowCannotRead(shownName_, reason); }

void BodyStream::ThrowLineTooLong() const {
  ThrowReadError("ligne de plus de " + std::to_string(MaxLineBytes / (1024 * 1024)) + " Mo");
}

// Reads the next block: a full one, or the rest of the body. At the end of the body the block
// stays empty.
void BodyStream::Fill() {
  filled_ = 0;
  while (!ended_ && filled_ < block_->size()) {
    const ssize_t count = ::read(fd_, block_->data() + filled_, block_->size() - filled_);
    if (count > 0) filled_ += static_cast<std::size_t>(count);
    else if (count == 0) ended_ = true;
    else if (errno != EINTR) ThrowReadError(errno);
  }
  at_ = lineEnds_.StartPiece(std::string_view(block_->data(), filled_));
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
    const std::size_t end = lineEnds_.LineEnd(at_);
    if (line.size() + (end - at_) > MaxLineBytes) ThrowLineTooLong();
    line.append(block_->data() + at_, end - at_);
    started_ = true;
    if (end == filled_) {
      taken = true;
      at_ = filled_;
      continue;
    }
    at_ = lineEnds_.NextLineStart(end);
    return true;
  }
}

// A line is a run of bytes without CR or LF (an empty line, none): the longest line is the
// longest such run, wherever the blocks cut it. From each position, the next window that a run
// longer than longest would fill is searched for its last line end; only a window without any
// makes the run that fills it longer, and then its end is looked for.
std::optional<std::size_t> BodyStream::LongestAsciiLine(std::size_t floor) {
  std::size_t longest = floor;
  std::size_t run = 0;  // bytes since the last line end
  bool ascii = true;
  ReadRest([&](std::string_view block) {
    ascii = ascii && ascii::IsAscii(block);
    if (!ascii) return;
    for (std::size_t at = 0; at < block.size();) {
      const std::size_t window = std::min(block.size() - at, longest + 1 - run);
      if (const std::size_t lastEnd = LastLineEnd(block.substr(at, window)); lastEnd != std::string_view::npos) {
        at += lastEnd + 1;
        run = 0;
        continue;
      }
      at += window;
      run += window;
      if (run <= longest) continue;  // the block ended first
      const std::size_t end = std::min(block.find_first_of("\r\n", at), block.size());
      run += end - at;
      at = end;
      longest = run;
      if (run > MaxLineBytes) ThrowLineTooLong();
    }
  });
  if (!ascii) return std::nullopt;
  return longest;
}

// The whole lines left in the block end at its last CR or LF; past it, a line that goes on in
// the next block (or ends the body without a line end).
bool BodyStream::NextLines(std::string_view& lines) {
  if (at_ == filled_ && !ended_) Fill();
  const std::string_view rest = Buffered();
  const std::size_t lastEnd = LastLineEnd(rest);
  if (lastEnd == std::string_view::npos) {
    if (!NextLine(line_)) return false;
    lines = line_;
    return true;
  }
  std::size_t end = at_ + lastEnd;
  // The line ends at the CR of a CR LF.
  if (rest[lastEnd] == '\n' && lastEnd > 0 && rest[lastEnd - 1] == '\r') --end;
  lines = std::string_view(block_->data() + at_, end - at_);
  started_ = true;
  at_ = lineEnds_.NextLineStart(end);
  return true;
}

void BodyStream::Restart() {
  if (::lseek(fd_, startOffset_, SEEK_SET) < 0) ThrowReadError(errno);
  ended_ = false;
  lineEnds_.Restart();
  started_ = false;
  Fill();
}
