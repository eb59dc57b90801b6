#include "app/files/address_file.h"

#include <deque>
#include <exception>
#include <functional>
#include <utility>

#include "app/files/line_splitter.h"

namespace {

// A guess of the bytes per line of a text file, to reserve the list of lines once for the
// common case instead of letting it grow step by step.
constexpr std::size_t kTypicalLineBytes = 64;

}  // namespace

// The lines are cut while the file is read, so that its bytes are never held whole beside them.
std::vector<std::string> ReadFileLines(const std::string& fileName) {
  RegularFileBlocks file(fileName);
  std::vector<std::string> lines;
  lines.reserve(file.Size() / kTypicalLineBytes);
  LineSplitter splitter([&lines](std::string_view line) { lines.emplace_back(line); });
  for (std::string_view block = file.Next(); !block.empty(); block = file.Next()) splitter.Add(block);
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
      : file_(fileName), splitter_([this](std::string_view line) {
          ++lineCount_;
          if (!IsBlankLine(line)) pending_.push_back({std::string(line), lineCount_});
        }) {}

  std::optional<Address> Next() {
    FillPending();
    if (pending_.empty()) {
      if (readError_) std::rethrow_exception(std::exchange(readError_, nullptr));
      return std::nullopt;
    }
    Address next = std::move(pending_.front());
    pending_.pop_front();
    return next;
  }

  const Address* Peek() {
    try {
      FillPending();
    } catch (const FileReadError&) {
      readError_ = std::current_exception();  // for Next, after the lines before it
    }
    return pending_.empty() ? nullptr : &pending_.front();
  }

 private:
  void FillPending() {
    while (pending_.empty() && !ended_ && !readError_) ReadBlock();
  }

  void ReadBlock() {
    const std::string_view block = file_.Next();
    splitter_.Add(block);
    if (block.empty()) {
      splitter_.Finish();
      ended_ = true;
    }
  }

  using Sink = std::function<void(std::string_view)>;
  RegularFileBlocks file_;
  std::size_t lineCount_ = 0;
  std::deque<Address> pending_;
  LineSplitter<Sink> splitter_;
  bool ended_ = false;
  std::exception_ptr readError_;  // met while peeking
};

AddressFileReader::AddressFileReader(const std::string& fileName) : impl_(std::make_unique<Impl>(fileName)) {}
AddressFileReader::~AddressFileReader() = default;
std::optional<AddressFileReader::Address> AddressFileReader::Next() { return impl_->Next(); }
const AddressFileReader::Address* AddressFileReader::Peek() { return impl_->Peek(); }
