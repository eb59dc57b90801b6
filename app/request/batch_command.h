// The batch command line that the window writes into the clipboard: the program's name, the
// five fields of the request each quoted for a POSIX shell, and NoTest:
//   Quillpost 'sender' 'server' 'subject' 'body' 'recipient' NoTest
// Run by a POSIX shell (sh, bash, an interactive bash with history expansion), it performs the
// batch send with exactly these five texts: nothing in them is expanded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/request/message_request.h"

// Message texts of the window's command (Windows-1252).
// "Il manque au moins un paramètre"
inline constexpr std::string_view BatchMissingFieldMessage = "Il manque au moins un param\xE8tre";
// "La commande a été créée dans le presse-papier", CR, "et peut être collée où bon vous semble"
inline constexpr std::string_view BatchCommandCreatedMessage =
    "La commande a \xE9t\xE9 cr\xE9\xE9" "e dans le presse-papier\r"
    "et peut \xEAtre coll\xE9" "e o\xF9 bon vous semble";

// The command line for request's sender, server, subject, body and recipient, or nothing when
// one of these five is empty. When the authenticate box is ticked, the server is followed by
// "/" and the user name; the password never goes into the line.
// Each text goes between single quotes, inside which a shell gives no character a meaning; a
// single quote in the text ends the quoted stretch, comes escaped and opens a new one
// (It's gives 'It'\''s'); a "^" that starts a line of the text comes after '' (an empty
// stretch), so that an interactive bash does not take the line for a history substitution.
// Every other byte, line breaks included, is copied as it is.
std::optional<std::string> BuildBatchCommand(const MessageRequest& request);
