/*
 * Translates the errors Qt reports for a socket into the Winsock-style codes of winsock_codes.h.
 * WinsockCode maps most errors one to one. Only NetworkError is resolved by searching Qt's error
 * text. PeerCloseCode looks at the errno left at the signal only for RemoteHostClosedError, to
 * tell a reset from an orderly close.
 */
#include "platform/socket_error_codes.h"

#include <cerrno>

#include "platform/winsock_codes.h"

namespace {

using SocketError = QAbstractSocket::SocketError;

// Scans the table in order and returns the code of the first phrase found anywhere in text,
// ignoring case: "Network unreachable" gives kNetworkUnreachable, and text matching no phrase
// gives kNetworkDown, the same fallback as WinsockCode.
std::uint16_t NetworkErrorCode(const QString& text) {
  struct TextCode {
    const char* text;
    std::uint16_t code;
  };
  static constexpr TextCode kByText[] = {
      {"Connection timed out", wsa::kTimedOut},
      {"Host unreachable", wsa::kHostUnreachable},
      {"Network unreachable", wsa::kNetworkUnreachable},
      {"Address already in use", wsa::kAddressInUse},
      {"Address not available", wsa::kAddressNotAvailable},
  };
  for (const auto& entry : kByText)
    if (text.contains(QLatin1String(entry.text), Qt::CaseInsensitive)) return entry.code;
  return wsa::kNetworkDown;
}

}  // namespace

std::uint16_t WinsockCode(SocketError error, const QString& text) {
  switch (error) {
    case SocketError::ConnectionRefusedError: return wsa::kConnectionRefused;
    case SocketError::RemoteHostClosedError: return wsa::kConnectionReset;
    case SocketError::HostNotFoundError: return wsa::kHostNotFound;
    case SocketError::SocketAccessError: return wsa::kAccessDenied;
    case SocketError::SocketResourceError: return wsa::kNoBufferSpace;
    case SocketError::SocketTimeoutError: return wsa::kTimedOut;
    case SocketError::DatagramTooLargeError: return wsa::kMessageTooLong;
    case SocketError::NetworkError: return NetworkErrorCode(text);
    case SocketError::AddressInUseError: return wsa::kAddressInUse;
    case SocketError::SocketAddressNotAvailableError: return wsa::kAddressNotAvailable;
    case SocketError::UnsupportedSocketOperationError: return wsa::kOperationNotSupported;
    case SocketError::UnfinishedSocketOperationError: return wsa::kAlreadyInProgress;
    case SocketError::TemporaryError: return wsa::kWouldBlock;
    case SocketError::OperationError: return wsa::kInvalidArgument;
    // Any error not listed above, such as UnknownSocketError, also becomes kNetworkDown.
    default: return wsa::kNetworkDown;
  }
}

std::uint16_t PeerCloseCode(SocketError error, int errnoAtSignal, const QString& text) {
  if (error != SocketError::RemoteHostClosedError) return WinsockCode(error, text);
  // ECONNRESET or EPIPE gives kConnectionReset; any other errno, 0 included, gives 0, the orderly
  // close.
  return errnoAtSignal == ECONNRESET || errnoAtSignal == EPIPE ? wsa::kConnectionReset : 0;
}
