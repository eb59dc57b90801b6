// The codes a request of the SMTP client can end with, besides the server's own reply codes and
// the Winsock codes of the socket (10061 connection refused, 11001 host not found, ...).
#pragma once

#include <cstdint>

namespace smtp_code {
// A failure found by the client itself (a value that cannot be sent, a network or TLS failure,
// a message that cannot be produced); also the StatusCode of every such failure.
inline constexpr std::uint16_t LocalFailure = 500;
// An abort, or a blocking wait that timed out ("426 Timeout").
inline constexpr std::uint16_t Aborted = 426;
// The server does not know the AUTH mechanism tried.
inline constexpr std::uint16_t MechanismRejected = 504;
// The connection closed under a request.
inline constexpr std::uint16_t ConnectionLost = 10004;
// A reply line without a number (or with one that reads as 0 in 16 bits).
inline constexpr std::uint16_t ReplyWithoutNumber = 20600;
}  // namespace smtp_code
