// What a send through a server parameter and a send through an account of the configuration
// file both set up on the client: the host to look up, the TLS mode, the CA file, the name the
// session gives itself, and the refusal of a login that would cross the network in clear.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/request/server_address.h"
#include "smtp/smtp_client.h"

TSmtpTlsMode TlsModeFor(ServerTls tls);

// A host name as the name lookup takes it: a name with non-ASCII characters as its A-label.
std::string HostForLookup(const std::string& host);

// A PEM file of certificates to trust beside the system's store (a private CA), given the
// checks of the "-f" files: an ordinary file within the size limit, opened without waiting.
// Throws FileReadError; "" stays "".
std::string CheckedCaFile(const std::string& path);

// This host's fully qualified name (a name with a dot: the host name itself, else its canonical
// name as the resolver gives it); "" when none is known. Hardened relays refuse a short name in
// EHLO.
std::string FullyQualifiedHostName();

// The message that refuses the login set on client when its mechanism would send the password
// or token in clear (no TLS, a host other than loopback, plaintext not allowed); nothing when it
// may go. remedy ends the message: how the user turns TLS on, or allows the old relay.
std::optional<std::string> SecretInClearRefusal(const TCustomSmtpClient& client, ServerTls tls,
                                                std::string_view remedy);
