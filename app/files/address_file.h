// Text files as lines, and the address files after "-x" and "-y": read as bytes, whatever they
// hold, and cut at their line ends as SplitLines cuts them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/files/regular_file.h"

// The file's lines, as SplitLines(ReadFileBytes(fileName)) gives them, cut while the file is
// read: its bytes are never held whole beside the lines. Throws FileReadError.
std::vector<std::string> ReadFileLines(const std::string& fileName);

// The most recipients one message may have: RFC 5321 lets a server refuse more than 100, and
// common servers refuse more than 1000 by default.
constexpr std::size_t MaxRecipientsPerMessage = 1000;

// Whether a line of an address file holds no address: nothing but spaces and tabs.
bool IsBlankLine(std::string_view line);

// An address file ("-x", "-y") read one address at a time as it is used, so that memory does
// not grow with the file: blank lines are skipped, and each address keeps the number of its
// line in the file (from 1). The file gets the checks of ReadFileBytes when it is opened.
// Throws FileReadError (the constructor when the file is refused, Next on a read error or when
// the file grows past MaxFileBytes).
class AddressFileReader {
 public:
  struct Address {
    std::string text;
    std::size_t lineNumber = 0;
  };

  explicit AddressFileReader(const std::string& fileName);
  ~AddressFileReader();
  AddressFileReader(const AddressFileReader&) = delete;
  AddressFileReader& operator=(const AddressFileReader&) = delete;

  // The next address; nothing at the end of the file.
  std::optional<Address> Next();
  // The address Next will give, left in place; nothing at the end of the file, or when reading
  // on fails (Next then throws that failure).
  const Address* Peek();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
