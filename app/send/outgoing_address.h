// Address texts as they go into the envelope and the header. A text of ASCII only goes out as
// typed, except that a display name before "<" that holds an RFC 5322 special character
// ("Dupont, Jean <jean@example.org>") is quoted, its quotes and backslashes escaped; a name
// quoted already stays as it is. Any other is rewritten from its display name and its mailbox:
// the display name as
// encoded words in its own charset, the domain as its IDNA A-label ("bücher.example" ->
// "xn--bcher-kva.example"), the local part as UTF-8, which only a server that offers SMTPUTF8
// accepts.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

struct OutgoingAddress {
  std::string text;            // for the header and the envelope alike
  bool needsSmtpUtf8 = false;  // the local part of its mailbox is not ASCII
};

// A domain that has no A-label. what() names it (Windows-1252, for a message box).
class AddressError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// utf8: an address text as typed ("Name <box@domain>", "box@domain", ...). Throws AddressError.
OutgoingAddress OutgoingAddressOf(std::string_view utf8);
