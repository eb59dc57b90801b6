// The SMTP server as the user writes it: a host name or address, optionally with a port:
//   mail.example.org         host, port "smtp" (25)
//   mail.example.org:587     host and port
//   [2001:db8::1]:587        IPv6 address and port
//   [2001:db8::1]            IPv6 address, port "smtp"
//   2001:db8::1              more than one colon and no brackets: an IPv6 address, port "smtp"
// Each form may follow a scheme that asks for TLS (any case):
//   smtps://mail.example.org           TLS from the first byte, port 465 unless one is given
//   smtp+starttls://mail.example.org   STARTTLS after the greeting, port 587 unless one is given
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class ServerTls { none, startTls, implicit };

struct ServerAddress {
  std::string host;   // without the brackets of an IPv6 address
  std::string port;   // decimal 1..65535, or the scheme's default port when the text names none
  ServerTls tls = ServerTls::none;
  std::string error;  // why the text is malformed (Windows-1252, French); empty when it is not
  bool ok() const { return error.empty(); }
};

// The length of the scheme ("smtps://", "smtp+starttls://") server starts with; 0 when none.
std::size_t ServerSchemeLength(std::string_view server);

// Splits server into host and port. An empty text gives an empty host and the port "smtp" (the
// connection then fails as for any unknown host); a malformed form gives an error instead.
ServerAddress ParseServerAddress(std::string_view server);
