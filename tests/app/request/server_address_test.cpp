/*
 * Checks how ParseServerAddress splits a server text into host, port and TLS mode, and how it
 * reports a malformed one. Three tables hold well-formed plain forms, forms with a TLS scheme, and
 * faulty forms, each faulty form paired with a fragment the error must contain.
 */
#include "app/request/server_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct AddressCase {
  const char* server;
  const char* host;
  const char* port;
};

// Without a written port the port is the service name "smtp", and a written port loses its leading
// zeros. A colon-bearing text that forms an IPv6 address is taken whole as the host, zone suffix
// included. Brackets are stripped, and an empty text is accepted with an empty host.
const AddressCase kWellFormed[] = {
    {"mail.example.org", "mail.example.org", "smtp"},
    {"mail.example.org:587", "mail.example.org", "587"},
    {"127.0.0.1:2525", "127.0.0.1", "2525"},
    {"relay:1", "relay", "1"},
    {"relay:65535", "relay", "65535"},
    {"relay:0025", "relay", "25"},
    {"[::1]:2525", "::1", "2525"},
    {"[2001:db8::1]", "2001:db8::1", "smtp"},
    {"::1", "::1", "smtp"},
    {"2001:db8::25", "2001:db8::25", "smtp"},
    {"fe80::1%eth0", "fe80::1%eth0", "smtp"},
    {"", "", "smtp"},
};

TEST(ParseServerAddress, SplitsHostAndPort) {
  for (const AddressCase& c : kWellFormed) {
    SCOPED_TRACE(c.server);
    const ServerAddress address = ParseServerAddress(c.server);
    EXPECT_TRUE(address.ok()) << address.error;
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

struct MalformedCase {
  const char* server;
  const char* reasonPart;  // a part of the error that names the fault
};

// A non-digit, sign or space in the port gives the number error, while a 20-digit all-digit port
// gives the range error. "smtps:/relay" has a single slash, so it is no scheme and reads as host
// smtps with port "/relay". The literal is split after \xE9 so that the escape cannot take the
// following c as a further hex digit.
const MalformedCase kMalformed[] = {
    {"[::1", "crochet fermant"},
    {"[::1:25", "crochet fermant"},
    {"[::1]25", "\":port\""},
    {"[::1]x:25", "\":port\""},
    {"[]:25", "nom du serveur manque"},
    {"[]", "nom du serveur manque"},
    {":25", "nom du serveur manque"},
    {"relay:", "port est vide"},
    {"[::1]:", "port est vide"},
    {"relay:smtp", "un nombre"},
    {"relay:25a", "un nombre"},
    {"relay:-25", "un nombre"},
    {"relay: 25", "un nombre"},
    {"relay:+25", "un nombre"},
    {"relay:65536", "entre 1 et 65535"},
    {"relay:0", "entre 1 et 65535"},
    {"relay:99999999999999999999", "entre 1 et 65535"},
    {"[::1]:70000", "entre 1 et 65535"},
    {"smtps://", "nom du serveur manque"},
    {"smtp+starttls://:25", "nom du serveur manque"},
    {"smtps://relay:x", "un nombre"},
    {"smtp://relay", "smtps://"},          // a scheme that asks for nothing known
    // Colons that make no IPv6 address: an address with a port, written without its brackets.
    {"::1:47007", "\"::1:47007\" n'est pas une adresse IPv6 ; avec un port, l'adresse s'\xE9" "crit entre crochets : \"[::1]:47007\""},
    {"2001:db8::1:65536", "\"[2001:db8::1]:65536\""},
    {"smtps://::1:44650", "\"[::1]:44650\""},
    {"relay:25:26", "n'est pas une adresse IPv6"},
    {"smtp+tls://relay", "smtps://"},
    {"smtps:/relay", "un nombre"},
};

struct TlsCase {
  const char* server;
  const char* host;
  const char* port;
  ServerTls tls;
};

const TlsCase kTlsForms[] = {
    {"smtps://mail.example.org", "mail.example.org", "465", ServerTls::implicit},
    {"SMTPS://mail.example.org:2465", "mail.example.org", "2465", ServerTls::implicit},
    {"smtp+starttls://mail.example.org", "mail.example.org", "587", ServerTls::startTls},
    {"Smtp+StartTls://[::1]:2525", "::1", "2525", ServerTls::startTls},
    {"smtps://[2001:db8::1]", "2001:db8::1", "465", ServerTls::implicit},
    {"mail.example.org", "mail.example.org", "smtp", ServerTls::none},
};

TEST(ParseServerAddress, SchemesAskForTlsAndGiveTheirDefaultPort) {
  for (const TlsCase& c : kTlsForms) {
    SCOPED_TRACE(c.server);
    const ServerAddress address = ParseServerAddress(c.server);
    EXPECT_TRUE(address.ok()) << address.error;
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.tls, c.tls);
  }
}

TEST(ParseServerAddress, ReportsMalformedForms) {
  for (const MalformedCase& c : kMalformed) {
    SCOPED_TRACE(c.server);
    const ServerAddress address = ParseServerAddress(c.server);
    EXPECT_FALSE(address.ok());
    // Every error starts with the same prefix, and in each of these rows the host is left empty.
    EXPECT_TRUE(address.error.starts_with("Serveur SMTP invalide : ")) << address.error;
    EXPECT_NE(address.error.find(c.reasonPart), std::string::npos) << address.error;
    EXPECT_TRUE(address.host.empty());
  }
}

}  // namespace
