// The socket's address settings (async_socket.h) as Qt takes them: host names and literal
// addresses, local addresses, port numbers and service names.
#pragma once

#include <QHostAddress>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Host names and addresses are 8-bit text; the bytes map one to one onto QString.
QString SettingToQString(std::string_view text);

// The setting without the blanks and tabs around it.
std::string TrimmedSetting(std::string_view text);

// A literal IPv4 or IPv6 address; nothing for a name or anything else.
std::optional<QHostAddress> ParseLiteralAddress(std::string_view text);

// A decimal port from 1 to 65535, or a TCP service name; nothing for an unknown one.
std::optional<std::uint16_t> PortNumber(const std::string& port);
