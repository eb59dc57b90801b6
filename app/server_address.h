// The SMTP server as the user writes it: a host name or address, optionally with a port:
//   mail.example.org         host, port "smtp" (25)
//   mail.example.org:587     host and port
//   [2001:db8::1]:587        IPv6 address and port
//   [2001:db8::1]            IPv6 address, port "smtp"
//   2001:db8::1              more than one colon and no brackets: an IPv6 address, port "smtp"
#pragma once

#include <string>
#include <string_view>

struct ServerAddress {
  std::string host;   // without the brackets of an IPv6 address
  std::string port;   // decimal 1..65535, or "smtp" when the text names none
  std::string error;  // why the text is malformed (Windows-1252, French); empty when it is not
  bool ok() const { return error.empty(); }
};

// Splits server into host and port. An empty text gives an empty host and the port "smtp" (the
// connection then fails as for any unknown host); a malformed form gives an error instead.
ServerAddress ParseServerAddress(std::string_view server);
