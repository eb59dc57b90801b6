/*
 * Turns the socket's text settings into what Qt takes: 8-bit text as QString, trimmed values,
 * literal IPv4 or IPv6 addresses, and port numbers. PortNumber tries a whole decimal number first,
 * then the table below, then the system's TCP services database.
 */
#include "platform/socket_addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <QAbstractSocket>
#include <charconv>

namespace {

// Service names a mail client meets, so that no services database is needed for them.
struct KnownService {
  const char* name;
  std::uint16_t port;
};
// Checked before getservbyname and case-insensitively, so these names resolve even where the
// system database lacks them.
constexpr KnownService kKnownServices[] = {
    {"smtp", 25}, {"submission", 587}, {"smtps", 465}, {"ssmtp", 465}};

}  // namespace

QString SettingToQString(std::string_view text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

std::string TrimmedSetting(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Empty or all-blank text gives an empty string. Example: " \t25 " gives first 2 and last 3, so
  // the result is substr(2, 2), "25".
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

std::optional<QHostAddress> ParseLiteralAddress(std::string_view text) {
  QHostAddress address;
  if (text.empty() || !address.setAddress(SettingToQString(text))) return std::nullopt;
  // Anything that parses but is neither IPv4 nor IPv6 counts as no address.
  if (address.protocol() != QAbstractSocket::IPv4Protocol &&
      address.protocol() != QAbstractSocket::IPv6Protocol)
    return std::nullopt;
  return address;
}

std::optional<std::uint16_t> PortNumber(const std::string& port) {
  unsigned value = 0;
  const char* end = port.data() + port.size();
  const auto [next, error] = std::from_chars(port.data(), end, value);
  // Only a whole decimal string counts as a number: "25x" falls through to the names, and "0" or
  // "70000" give nothing. A number too large for unsigned is an error here, so it is looked up as
  // a name.
  if (!port.empty() && error == std::errc() && next == end)
    return value >= 1 && value <= 65535 ? std::optional<std::uint16_t>(value) : std::nullopt;
  for (const auto& service : kKnownServices)
    if (strcasecmp(service.name, port.c_str()) == 0) return service.port;
  // s_port is in network byte order.
  if (const servent* entry = getservbyname(port.c_str(), "tcp"))
    return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(entry->s_port)));
  return std::nullopt;
}
