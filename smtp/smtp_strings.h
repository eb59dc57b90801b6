// The byte-string helpers the SMTP client's sources use, under the names they use them by.
#pragma once

#include <string>
#include <string_view>

#include "mime/ascii_text.h"

namespace smtp_strings {

using ascii::ByteSetOf;
using ascii::EqualsIgnoringCase;
using ascii::QuotedStringContent;
using ascii::StartsWithIgnoringCase;
using ascii::Trim;

// ASCII letters in upper case; every other byte unchanged.
inline std::string AsciiUpper(std::string_view text) { return ascii::Upper(text); }

}  // namespace smtp_strings
