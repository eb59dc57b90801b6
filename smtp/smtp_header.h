// Composition of the message header block: the header lines written from the client's header
// properties, the RFC 822 date with the local zone, and the message identifier.
#pragma once

#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/smtp_client.h"

// Everything the composed header block depends on, taken once when the DATA request starts.
struct HeaderInput {
  std::string replyTo, returnPath, from, to, cc, subject, sender;  // properties as set
  TSmtpPriority priority = smtpPriorityNone;
  bool confirmReceipt = false;
  std::string charSet;
  std::string contentTypeText;  // "text/plain" or "text/html"
  char encLetter = 'Q';         // letter of encoded words: 'B' or 'Q'
  bool allow8bitChars = true;
  bool foldHeaders = false;
  std::string date;       // the Date value
  std::string messageId;  // without the angle brackets
};

// The composed header lines in sending order, before the application's hook and without the
// closing empty line. A line break inside a property value comes out as a fold, never as the
// start of a new header line. Every line is folded before a blank to at most 78 characters
// where the words allow, and never goes over 998 (RFC 5322 2.1.1): a longer word of the subject
// goes as encoded words (RFC 2047), one of any other field is cut into pieces on lines of their
// own; runs of more than 8 blanks are shortened to 8.
std::vector<std::string> ComposeHeaderLines(const HeaderInput& input);

// Appends the line (or the folded lines) of one address-list header to list. name is the field
// name with its colon ("To:"); encLetter is 'B' or 'Q'.
void AddAddressHeader(std::vector<std::string>& list, std::string_view name, std::string_view value,
                      char encLetter, std::string_view charSet, bool allow8bitChars,
                      bool foldHeaders);

// entry with every line break inside it (CR LF, a lone CR or a lone LF) turned into a fold: CR LF
// followed by the blank that starts the continuation, or by a space when it starts with none.
// Continuations that would be blank are dropped; existing folds stay as they are.
std::string FoldLineBreaks(std::string_view entry);

// "Sat, 7 Apr 2007 13:15:00 +0200": the local date and time in local, and the zone of its UTC
// offset (tm_gmtoff); "-0000" (RFC 5322: zone unknown) when zoneKnown is false. Names are
// English and fields are separated by ":" whatever the locale.
std::string Rfc822DateTime(const std::tm& local, bool zoneKnown = true);
// The zone text for a UTC offset in seconds, east positive: "+0200", "-0500"; "+0000" at UTC.
std::string ZoneSuffix(long utcOffsetSeconds);
// The zone text of the current local time; "-0000" when the zone cannot be determined.
std::string TimeZoneSuffix();
// The offset of the current local time from UTC as a fraction of a day, positive west of
// Greenwich (what to add to local time to obtain UTC); 0 when the zone cannot be determined.
double TimeZoneBias();

// A new message identifier: the UTC date and time with milliseconds ("yyyymmddhhnnsszzz"), ".",
// four pseudo-random groups of four upper-case hex digits, "@" and the local host name.
std::string GenerateMessageId(std::minstd_rand& random);
// The same with domain after the "@".
std::string GenerateMessageId(std::minstd_rand& random, std::string_view domain);
