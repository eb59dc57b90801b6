#include "app/request/server_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdint>
#include <string>

#include "app/report/message_text.h"

namespace {

// A missing port is recorded as this service name instead of a number, which ParseServerAddress
// tests for to apply the scheme's port.
constexpr std::string_view kDefaultPort = "smtp";

struct Scheme {
  std::string_view prefix;
  ServerTls tls;
  std::string_view defaultPort;
};
// The prefixes are lower case because StartsWithIgnoringCase lowers only the text side.
constexpr Scheme kSchemes[] = {
    {"smtps://", ServerTls::implicit, "465"},
    {"smtp+starttls://", ServerTls::startTls, "587"},
};
constexpr std::string_view kSchemeSeparator = "://";
constexpr std::uint32_t kHighestPort = 65535;

// Error texts (Windows-1252).
constexpr std::string_view kErrorPrefix = "Serveur SMTP invalide : ";
constexpr std::string_view kUnclosedBracket = "il manque le crochet fermant de l'adresse IPv6";
constexpr std::string_view kTextAfterBracket = "seul \":port\" peut suivre l'adresse IPv6 entre crochets";
constexpr std::string_view kEmptyHost = "le nom du serveur manque avant le port";
constexpr std::string_view kEmptyPort = "le port est vide";
constexpr std::string_view kPortNotNumeric = "le port doit \xEAtre un nombre";
constexpr std::string_view kPortOutOfRange = "le port doit \xEAtre compris entre 1 et 65535";
constexpr std::string_view kUnknownScheme =
    "seuls \"smtps://\" et \"smtp+starttls://\" peuvent pr\xE9" "c\xE9" "der le nom du serveur";

// Only the error is filled; host and port stay empty.
ServerAddress Malformed(std::string_view reason) {
  ServerAddress address;
  address.error = std::string(kErrorPrefix) + std::string(reason);
  return address;
}

ServerAddress WithPort(std::string_view host, std::string_view port) {
  if (host.empty()) return Malformed(kEmptyHost);
  if (port.empty()) return Malformed(kEmptyPort);
  // The digit check comes first, so "25a" or "-1" gets the not-a-number text instead of the range
  // one.
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return Malformed(kPortNotNumeric);

  std::uint32_t number = 0;
  const auto [end, status] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars reports an overflow for a value like "99999999999"; that case, as well as 0 and
  // anything above 65535, gets the range text.
  if (status != std::errc() || end != port.data() + port.size() || number == 0 || number > kHighestPort)
    return Malformed(kPortOutOfRange);
  // to_string normalises the port, so "0025" is stored as "25".
  return {std::string(host), std::to_string(number), ServerTls::none, {}};
}

ServerAddress WithoutPort(std::string_view host) { return {std::string(host), std::string(kDefaultPort), ServerTls::none, {}}; }

ServerAddress ParseBracketed(std::string_view server) {
  const std::size_t close = server.find(']');
  if (close == std::string_view::npos) return Malformed(kUnclosedBracket);
  // For "[::1]:2525", host is "::1" and rest is ":2525"; "[]" gives an empty host.
  const std::string_view host = server.substr(1, close - 1);
  const std::string_view rest = server.substr(close + 1);
  // "[::1]" keeps the default service name as its port.
  if (rest.empty()) return host.empty() ? Malformed(kEmptyHost) : WithoutPort(host);
  if (rest.front() != ':') return Malformed(kTextAfterBracket);
  return WithPort(host, rest.substr(1));
}

// An IPv6 address, with a zone ("fe80::1%eth0") or without.
bool IsIpv6Address(std::string_view text) {
  // inet_pton does not take a zone, so only the part before "%" is checked; the caller still keeps
  // the whole text as the host.
  const std::string address(text.substr(0, text.find('%')));
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// More than one colon, but no IPv6 address: most likely an address with a port ("::1:47007"),
// which only the bracketed form can say.
ServerAddress AmbiguousIpv6(std::string_view server) {
  // For "::1:47007" the suggestion reads "[::1]:47007", split at the last colon; ShownParameter
  // escapes any control characters.
  const std::size_t lastColon = server.rfind(':');
  return Malformed("\"" + ShownParameter(server) + "\" n'est pas une adresse IPv6 ; avec un port, l'adresse s'\xE9" "crit entre crochets : \"[" +
                   ShownParameter(server.substr(0, lastColon)) + "]" + ShownParameter(server.substr(lastColon)) + "\"");
}

// Only ASCII letters are lowered, and only on the text side.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) return false;
  }
  return true;
}

const Scheme* SchemeOf(std::string_view server) {
  for (const Scheme& scheme : kSchemes)
    if (StartsWithIgnoringCase(server, scheme.prefix)) return &scheme;
  return nullptr;
}

ServerAddress ParseHostAndPort(std::string_view server) {
  if (server.starts_with('[')) return ParseBracketed(server);

  const std::size_t colon = server.find(':');
  if (colon == std::string_view::npos) return WithoutPort(server);
  // Two or more colons mean either a bare IPv6 address without a port or a form that only brackets
  // could settle.
  if (server.find(':', colon + 1) != std::string_view::npos) {
    if (IsIpv6Address(server)) return WithoutPort(server);
    return AmbiguousIpv6(server);
  }
  // A single colon: "host:25" splits into "host" and "25".
  return WithPort(server.substr(0, colon), server.substr(colon + 1));
}

}  // namespace

std::size_t ServerSchemeLength(std::string_view server) {
  const Scheme* scheme = SchemeOf(server);
  // 0 when there is no scheme, so the caller's slash search starts at the beginning.
  return scheme ? scheme->prefix.size() : 0;
}

ServerAddress ParseServerAddress(std::string_view server) {
  const Scheme* scheme = SchemeOf(server);
  if (scheme == nullptr) {
    if (server.find(kSchemeSeparator) != std::string_view::npos) return Malformed(kUnknownScheme);
    return ParseHostAndPort(server);
  }
  ServerAddress address = ParseHostAndPort(server.substr(scheme->prefix.size()));
  if (!address.ok()) return address;
  if (address.host.empty()) return Malformed(kEmptyHost);
  if (address.port == kDefaultPort) address.port = std::string(scheme->defaultPort);
  // ParseHostAndPort always returns none, so the scheme's mode is set afterwards.
  address.tls = scheme->tls;
  return address;
}
