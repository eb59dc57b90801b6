// The header block of a message given to the sendmail face: read from the message's first
// lines (bounded), the recipients of -t taken from it, Bcc removed, and only a missing Date,
// Message-ID or From added. The body is never read here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A message whose header cannot be sent as it is; what() says why (UTF-8, French).
class MessageHeaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One field: its first line and its continuation lines, as read (without line ends).
struct HeaderField {
  std::vector<std::string> lines;

  // The name before the colon, as written.
  std::string Name() const;
  // Whether the name is name, in any case.
  bool Is(std::string_view name) const;
  // The value: what follows the colon, the continuation lines joined with CR LF (unfolding is
  // the address parser's business).
  std::string Value() const;
};

struct HeaderBlock {
  // The most header bytes held.
  static constexpr std::size_t MaxBytes = 1024 * 1024;

  std::vector<HeaderField> fields;
  // The input lines the header is made of, the empty line that ends it included: the body is
  // what comes after them. 0 when the message starts with a line that is no field (it is all
  // body then).
  std::size_t linesTaken = 0;
};

// Reads the header from next (which puts the next line, without its line end, into its
// argument and returns false at the end of the message). Throws MessageHeaderError for a header
// larger than MaxBytes, or for a line among the fields that is neither a field nor the
// continuation of one.
HeaderBlock ReadHeaderBlock(const std::function<bool(std::string&)>& next);

// What the face adds when the message lacks it.
struct HeaderAdditions {
  std::string date;        // "Mon, 02 Jan 2006 15:04:05 +0100"
  std::string messageId;   // "<...@...>"
  std::string fromAddress; // the envelope sender, for a missing From
  std::optional<std::string> fullName;  // -F (UTF-8): the display name of the From added
};

// The mailboxes that To, Cc and Bcc name, in order, each once (compared in any case). Throws
// MessageHeaderError naming the field that is no address list.
std::vector<std::string> HeaderRecipients(const HeaderBlock& header);

// The lines to send before the body: the fields without Bcc, then the missing ones among From,
// Date and Message-ID, then the empty line that ends the header.
std::vector<std::string> OutgoingHeaderLines(const HeaderBlock& header, const HeaderAdditions& additions);

// The From field's value for address and an optional display name (UTF-8): the name quoted, or
// as an encoded word when it is not ASCII.
std::string FromFieldValue(const std::string& address, const std::optional<std::string>& fullName);

// A date as the Date field writes it, for a moment and its local offset from UTC in seconds.
std::string DateFieldValue(std::int64_t unixSeconds, int utcOffsetSeconds);
