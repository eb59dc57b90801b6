/*
 * Works on the header block of a message without ever touching its body. ReadHeaderBlock pulls
 * lines from a callback, grouping each field with its continuation lines, and stops at the empty
 * line, at the first line that is no field, or at the size cap. HeaderRecipients runs each To, Cc
 * and Bcc value through MailboxesOfAddressList and drops repeated addresses. OutgoingHeaderLines
 * copies every field except Bcc and appends From, built by FromFieldValue, along with Date and
 * Message-ID when the message lacks them; the caller supplies the date and message ID texts.
 */
#include "app/sendmail/message_header.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "app/sendmail/address_list.h"
#include "app/text/outgoing_text.h"

namespace {

bool IsContinuation(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// "Name:" with a name of printable ASCII other than the colon; white space may come before the
// colon (the obsolete syntax).
bool IsFieldLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::size_t nameEnd = colon;
  while (nameEnd > 0 && (line[nameEnd - 1] == ' ' || line[nameEnd - 1] == '\t')) --nameEnd;
  if (nameEnd == 0) return false;
  // Name bytes must lie between 33 and 126, so a line that starts with white space is never a
  // field line.
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(nameEnd),
                     [](char c) { return c > 32 && c < 127; });
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII letters are folded; bytes above 127 must match exactly.
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

bool HasField(const HeaderBlock& header, std::string_view name) {
  return std::any_of(header.fields.begin(), header.fields.end(), [&](const HeaderField& f) { return f.Is(name); });
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string HeaderField::Name() const {
  const std::string& first = lines.front();
  // The first line always holds a colon, because ReadHeaderBlock only starts a field on a line
  // that IsFieldLine accepted.
  std::size_t end = first.find(':');
  while (end > 0 && (first[end - 1] == ' ' || first[end - 1] == '\t')) --end;
  return first.substr(0, end);
}

bool HeaderField::Is(std::string_view name) const { return EqualsIgnoringCase(Name(), name); }

std::string HeaderField::Value() const {
  // Keeps the white space after the colon; the address parser skips it.
  std::string value = lines.front().substr(lines.front().find(':') + 1);
  for (std::size_t at = 1; at < lines.size(); ++at) value.append("\r\n").append(lines[at]);
  return value;
}

HeaderBlock ReadHeaderBlock(const std::function<bool(std::string&)>& next) {
  HeaderBlock header;
  std::size_t bytes = 0;
  std::string line;
  while (next(line)) {
    // The empty line counts in linesTaken, so the body starts just after it.
    if (line.empty()) {  // the end of the header
      ++header.linesTaken;
      return header;
    }
    // Each line is counted with its CR LF; past 1 MiB this throws, and the message reports 1 Mo.
    bytes += line.size() + 2;
    if (bytes > HeaderBlock::MaxBytes)
      throw MessageHeaderError("en-tête de plus de " + std::to_string(HeaderBlock::MaxBytes / (1024 * 1024)) + " Mo");
    if (IsFieldLine(line) && !IsContinuation(line)) {
      header.fields.push_back({{line}});
    } else if (IsContinuation(line) && !header.fields.empty()) {
      header.fields.back().lines.push_back(line);
    } else if (header.fields.empty()) {
      // Only reached on the first line, whether it is a continuation or no field, so linesTaken
      // stays 0.
      return header;  // no header at all: the message is all body
    } else {
      throw MessageHeaderError("ligne d'en-tête invalide après « " + header.fields.back().Name() + " »");
    }
    ++header.linesTaken;
  }
  // Every line read was header, so linesTaken counts them all.
  return header;  // the message ends inside its header: it has no body
}

std::vector<std::string> HeaderRecipients(const HeaderBlock& header) {
  std::vector<std::string> recipients;
  for (const HeaderField& field : header.fields) {
    // Bcc is read so that its mailboxes are sent to, even though OutgoingHeaderLines leaves the
    // field out.
    if (!field.Is("To") && !field.Is("Cc") && !field.Is("Bcc")) continue;
    std::vector<std::string> mailboxes;
    try {
      mailboxes = MailboxesOfAddressList(field.Value());
    } catch (const AddressListError& error) {
      throw MessageHeaderError("en-tête " + field.Name() + " illisible : " + error.what());
    }
    for (std::string& mailbox : mailboxes) {
      const bool known = std::any_of(recipients.begin(), recipients.end(),
                                     [&](const std::string& r) { return EqualsIgnoringCase(r, mailbox); });
      if (!known) recipients.push_back(std::move(mailbox));
    }
  }
  return recipients;
}

std::string FromFieldValue(const std::string& address, const std::optional<std::string>& fullName) {
  // With no name, or an empty one, the bare address is used with no angle brackets.
  if (!fullName || fullName->empty()) return address;
  std::string name;
  if (IsAscii(*fullName)) {
    name = "\"";
    for (const char c : *fullName) {
      // CR and LF are dropped so that the name cannot break the field onto a new line.
      if (c == '\r' || c == '\n') continue;
      if (c == '"' || c == '\\') name += '\\';
      name += c;
    }
    name += "\"";
  } else {
    name = DisplayNameWord(TypedText(*fullName));
  }
  return name + " <" + address + ">";
}

std::string DateFieldValue(std::int64_t unixSeconds, int utcOffsetSeconds) {
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Shifting the moment by the offset and reading it as UTC gives the local clock fields without
  // using the system's time zone. For example, 0 with 3600 gives "Thu, 01 Jan 1970 01:00:00
  // +0100".
  const std::time_t local = static_cast<std::time_t>(unixSeconds + utcOffsetSeconds);
  std::tm parts{};
  gmtime_r(&local, &parts);
  // For example, -19800 gives 330 minutes and then "-0530"; any seconds below a whole minute are
  // dropped.
  const int offsetMinutes = (utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d", kDays[parts.tm_wday], parts.tm_mday,
                kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec,
                utcOffsetSeconds < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
  return text;
}

std::vector<std::string> OutgoingHeaderLines(const HeaderBlock& header, const HeaderAdditions& additions) {
  std::vector<std::string> lines;
  for (const HeaderField& field : header.fields)
    if (!field.Is("Bcc")) lines.insert(lines.end(), field.lines.begin(), field.lines.end());
  if (!HasField(header, "From")) lines.push_back("From: " + FromFieldValue(additions.fromAddress, additions.fullName));
  if (!HasField(header, "Date")) lines.push_back("Date: " + additions.date);
  if (!HasField(header, "Message-ID")) lines.push_back("Message-ID: " + additions.messageId);
  lines.emplace_back();
  return lines;
}
