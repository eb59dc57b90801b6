#include "app/files/file_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "app/files/line_splitter.h"
#include "app/files/system_reason.h"
#include "app/report/message_text.h"
#include "app/text/windows1252.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// "Impossible de lire le fichier "name" : reason".
[[noreturn]] void ThrowReadError(const std::string& fileName, const std::string& reason) {
  throw FileReadError("Impossible de lire le fichier \"" + ShownParameter(fileName) + "\" : " + reason);
}

[[noreturn]] void ThrowReadError(const std::string& fileName, int error) {
  ThrowReadError(fileName, SystemReason(error));
}

// A guess of the bytes per line of a text file, to reserve the list of lines once for the
// common case instead of letting it grow step by step.
constexpr std::size_t kTypicalLineBytes = 64;

std::string TooLargeReason() {
  return "fichier trop volumineux (plus de " + std::to_string(MaxFileBytes / (1024 * 1024)) + " Mo)";
}

// Why a file of this kind and size is not read; empty when it is.
std::string RefusalOf(const struct stat& info, std::size_t maxBytes = MaxFileBytes) {
  if (S_ISDIR(info.st_mode)) return SystemReason(EISDIR);
  if (!S_ISREG(info.st_mode)) return "ce n'est pas un fichier ordinaire";
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) return TooLargeReason();
  return {};
}

// A regular file of acceptable size as a stream, with its size.
struct OpenedFile {
  FileHandle handle;
  std::size_t size;
};

OpenedFile OpenFileStream(const std::string& fileName) {
  const RegularFile file = OpenRegularFile(fileName);
  if (std::FILE* stream = ::fdopen(file.fd, "rb")) return {FileHandle(stream), file.size};
  const std::string reason = SystemReason(errno);
  ::close(file.fd);
  ThrowReadError(fileName, reason);
}

// Reads the file block by block, handing each block to take(block) and the expected size to
// start(size) first. Throws FileReadError, also when the file grows past the limit meanwhile.
template <typename Start, typename Take>
void ReadBlocks(const std::string& fileName, Start start, Take take) {
  OpenedFile file = OpenFileStream(fileName);
  start(file.size);
  std::array<char, 64 * 1024> block;
  std::size_t total = 0;
  for (;;) {
    const std::size_t count = std::fread(block.data(), 1, block.size(), file.handle.get());
    total += count;
    if (total > MaxFileBytes) ThrowReadError(fileName, TooLargeReason());
    take(std::string_view(block.data(), count));
    if (count < block.size()) break;
  }
  if (std::ferror(file.handle.get())) ThrowReadError(fileName, errno != 0 ? errno : EIO);
}

// A sink that appends each line to a list.
auto AppendTo(std::vector<std::string>& lines) {
  return [&lines](std::string_view line) { lines.emplace_back(line); };
}

}  // namespace

std::vector<std::string> SplitLines(std::string_view bytes) {
  std::vector<std::string> lines;
  LineSplitter splitter(AppendTo(lines));
  splitter.Add(bytes);
  splitter.Finish();
  return lines;
}

std::string ReadFileBytes(const std::string& fileName) {
  std::string bytes;
  ReadBlocks(
      fileName, [&](std::size_t size) { bytes.reserve(size); },
      [&](std::string_view block) { bytes.append(block); });
  return bytes;
}

std::string RefusalOfOpenFile(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Utf8ToWindows1252(std::strerror(errno)).bytes;
  return RefusalOf(info);
}

void ThrowFileReadError(const std::string& fileName, const std::string& reason) { ThrowReadError(fileName, reason); }

RegularFile OpenRegularFile(const std::string& fileName, std::size_t maxBytes) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) ThrowReadError(fileName, errno);
  struct stat info {};
  std::string refusal;
  if (::fstat(fd, &info) != 0)
    refusal = SystemReason(errno);
  else
    refusal = RefusalOf(info, maxBytes);
  if (refusal.empty() && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
    return {fd, static_cast<std::size_t>(info.st_size)};
  if (refusal.empty()) refusal = SystemReason(errno);
  ::close(fd);
  ThrowReadError(fileName, refusal);
}

void CheckReadableFile(const std::string& fileName) { ::close(OpenRegularFile(fileName).fd); }

// The lines are cut while the file is read, so that its bytes are never held whole beside them.
std::vector<std::string> ReadFileLines(const std::string& fileName) {
  std::vector<std::string> lines;
  LineSplitter splitter(AppendTo(lines));
  ReadBlocks(
      fileName, [&](std::size_t size) { lines.reserve(size / kTypicalLineBytes); },
      [&](std::string_view block) { splitter.Add(block); });
  splitter.Finish();
  return lines;
}

bool IsBlankLine(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// The file's lines go through a splitter into the queue of addresses not yet taken; blank
// lines are only counted, so that a file of empty lines costs no memory.
class AddressFileReader::Impl {
 public:
  explicit Impl(const std::string& fileName)
      : fileName_(fileName),
        file_(OpenFileStream(fileName)),
        splitter_([this](std::string_view line) {
          ++lineCount_;
          if (!IsBlankLine(line)) pending_.push_back({std::string(line), lineCount_});
        }) {}

  std::optional<Address> Next() {
    while (pending_.empty() && !ended_) ReadBlock();
    if (pending_.empty()) return std::nullopt;
    Address next = std::move(pending_.front());
    pending_.pop_front();
    return next;
  }

 private:
  void ReadBlock() {
    const std::size_t count = std::fread(block_.data(), 1, block_.size(), file_.handle.get());
    total_ += count;
    if (total_ > MaxFileBytes) ThrowReadError(fileName_, TooLargeReason());
    splitter_.Add(std::string_view(block_.data(), count));
    if (count < block_.size()) {
      if (std::ferror(file_.handle.get())) ThrowReadError(fileName_, errno != 0 ? errno : EIO);
      splitter_.Finish();
      ended_ = true;
    }
  }

  using Sink = std::function<void(std::string_view)>;
  std::string fileName_;
  OpenedFile file_;
  std::size_t lineCount_ = 0;
  std::deque<Address> pending_;
  LineSplitter<Sink> splitter_;
  std::array<char, 64 * 1024> block_{};
  std::size_t total_ = 0;
  bool ended_ = false;
};

AddressFileReader::AddressFileReader(const std::string& fileName) : impl_(std::make_unique<Impl>(fileName)) {}
AddressFileReader::~AddressFileReader() = default;
std::optional<AddressFileReader::Address> AddressFileReader::Next() { return impl_->Next(); }
