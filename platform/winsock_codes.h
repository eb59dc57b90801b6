// The Winsock-style error codes the socket layer reports (their texts: WSocketErrorDesc).
#pragma once

#include <cstdint>

namespace wsa {
constexpr std::uint16_t kInterrupted = 10004;
constexpr std::uint16_t kAccessDenied = 10013;
constexpr std::uint16_t kInvalidArgument = 10022;
constexpr std::uint16_t kWouldBlock = 10035;
constexpr std::uint16_t kInProgress = 10036;
constexpr std::uint16_t kAlreadyInProgress = 10037;
constexpr std::uint16_t kMessageTooLong = 10040;
constexpr std::uint16_t kProtocolNotSupported = 10043;
constexpr std::uint16_t kOperationNotSupported = 10045;
constexpr std::uint16_t kAddressFamilyNotSupported = 10047;
constexpr std::uint16_t kAddressInUse = 10048;
constexpr std::uint16_t kAddressNotAvailable = 10049;
// The fallback of WinsockCode and NetworkErrorCode for any error they do not name.
constexpr std::uint16_t kNetworkDown = 10050;
constexpr std::uint16_t kNetworkUnreachable = 10051;
constexpr std::uint16_t kConnectionAborted = 10053;
// PeerCloseCode's answer for a remote close whose errno was ECONNRESET or EPIPE, and WinsockCode's
// answer for RemoteHostClosedError.
constexpr std::uint16_t kConnectionReset = 10054;
constexpr std::uint16_t kNoBufferSpace = 10055;
constexpr std::uint16_t kAlreadyConnected = 10056;
// Set as the last error by Receive, Send and PutDataInSendBuffer when no connection is
// established.
constexpr std::uint16_t kNotConnected = 10057;
// Reached both from SocketTimeoutError and from a NetworkError whose text says "Connection timed
// out".
constexpr std::uint16_t kTimedOut = 10060;
constexpr std::uint16_t kConnectionRefused = 10061;
constexpr std::uint16_t kHostUnreachable = 10065;
constexpr std::uint16_t kHostNotFound = 11001;
constexpr std::uint16_t kTryAgain = 11002;
constexpr std::uint16_t kNoRecovery = 11003;
constexpr std::uint16_t kNoData = 11004;
}  // namespace wsa
