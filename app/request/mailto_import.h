// Import of a "mailto:" link into the request's recipient, subject and body. Understood:
//   mailto:ADDRESS[?subject=SUBJECT[&body=BODY]]
// with the scheme and the two names in any case. Each field is decoded once it is cut out:
// every "%XX" is a byte of UTF-8 text (a link whose bytes are not UTF-8 is read as
// Windows-1252); a line break in the body ("%0D%0A") stays one, in the recipient or the subject
// it becomes a space. Other or reordered parameters are left in the text where they stand.
#pragma once

#include <string>
#include <string_view>

#include "app/request/message_request.h"

enum class MailtoImport {
  accepted,        // the recipient, and the subject and body when given, were replaced
  notMailto,       // the text does not start with "mailto:"; nothing changed
  namesLocalFile,  // the link would make the send read a local file; nothing changed
};

// Message texts of the window's command (Windows-1252).
inline constexpr std::string_view MailtoInvalidMessage = "Pas de commande mailto valide dans le presse-papier";
// "Commande mailto refusée : elle ferait lire un fichier local (préfixe -F, -X ou -Y)"
inline constexpr std::string_view MailtoLocalFileMessage =
    "Commande mailto refus\xE9" "e : elle ferait lire un fichier local (pr\xE9" "fixe -F, -X ou -Y)";

// The text that a one-line field holds once text is pasted into it: text up to its first line
// break (CR or LF).
std::string OneLineFieldText(std::string_view text);

// Reads the link in clipboardText (its first line, as the one-line field holds it; UTF-8) and
// fills request's recipient, subject and body from it (UTF-8). The sender, server, user name, password and
// authenticate flag never change.
//
// A body starting with "-f" or a recipient starting with "-x" or "-y" (any case) would make the
// send read a local file and mail its content or its lines; such a link, which a web page can
// supply, is refused, so that a link only ever supplies text.
MailtoImport ImportMailto(std::string_view clipboardText, MessageRequest& request);
