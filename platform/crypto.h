// Message digests for the authentication mechanisms.
#pragma once

#include <string>
#include <string_view>

// HMAC-MD5 (RFC 2104) of message under key: the 16 raw digest bytes. A key longer than the
// 64-byte block is hashed first, as the RFC says.
std::string HmacMd5(std::string_view key, std::string_view message);
