// Splitting a free-form address text ("Name <box@host>", "\"Name\" <box@host>", a bare
// box@host, "box@host (Comment)") into its display name and its mailbox.
#pragma once

#include <string>
#include <string_view>

struct ParsedAddress {
  std::string displayName;
  std::string mailbox;
};

// Never fails; a text without any recognisable mailbox gives an empty mailbox.
ParsedAddress ParseAddress(std::string_view text);
