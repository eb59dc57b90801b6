// The mailboxes of an address-list header value (To, Cc, Bcc): display names, quoted strings,
// comments, groups, angle addresses (with an obsolete route) and plain addr-specs.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A value that is no address list; what() says why (UTF-8, French).
class AddressListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// value: the field's value, unfolded or not (a CR LF or LF before white space is white space).
// The addr-specs in order, as "local@domain" (a local part that needs quotes keeps them); an
// empty group gives none. Throws AddressListError.
std::vector<std::string> MailboxesOfAddressList(std::string_view value);
