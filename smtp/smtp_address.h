// Splitting a free-form address text ("Name <box@host>", "\"Name\" <box@host>", a bare
// box@host, "box@host (Comment)") into its display name and its mailbox.
#pragma once

#include <string>
#include <string_view>

// Not installed: exported from the shared library for the program alone, which must share the
// library's one copy; no promise is made about these names.
#pragma GCC visibility push(default)

struct ParsedAddress {
  std::string displayName;
  std::string mailbox;
};

// Never fails; a text without any recognisable mailbox gives an empty mailbox.
ParsedAddress ParseAddress(std::string_view text);

// Why mailbox cannot stand between the angle brackets of MAIL FROM or RCPT TO; empty when it
// can. Refused: the empty mailbox, and one holding a space, "<", ">", NUL or another control
// character, any of which would let the text add parameters to the command or change it.
std::string EnvelopeMailboxFault(std::string_view mailbox);

// Whether text, blanks around it aside, is "<>": the null reverse-path that a bounce or an
// automatic reply is sent from (MAIL FROM:<>). Only as a sender: no recipient is "<>".
bool IsNullReversePath(std::string_view text);

// Whether host names this machine's loopback interface: "localhost", an IPv4 address in
// 127.0.0.0/8, or the IPv6 address ::1 (also as [::1] or ::ffff:127.x.y.z). A name that merely
// resolves to a loopback address does not count.
bool IsLoopbackHost(std::string_view host);

#pragma GCC visibility pop
