/*
 * Turns clipboard text into message fields when it is a mailto link. Only the first line is kept,
 * and the scheme is matched in any case. Each %20 becomes a space, and ReadFields then splits
 * recipient, subject and body in that fixed order. A link whose recipient starts with -x or -y, or
 * whose body starts with -f (any case), is rejected before request is touched. Otherwise only the
 * fields the link gives overwrite request.
 */
#include "app/mailto_import.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace {

constexpr std::string_view kScheme = "mailto:";
constexpr std::string_view kSubjectName = "subject=";
constexpr std::string_view kBodyName = "body=";
constexpr std::string_view kEncodedSpace = "%20";

// ASCII only: bytes of other encodings are left as they are.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text starts with prefix (lower case), without regard to ASCII case.
bool StartsWithAnyCase(std::string_view text, std::string_view prefix) {
  // prefix must already be lower case, since only text's characters are lowered.
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix,
                            [](char a, char b) { return AsciiLower(a) == b; });
}

// Each "%20" becomes a space; the space cannot start a new "%20", so one pass finds them all.
void DecodeSpaces(std::string& link) {
  // The next search starts one past the new space, which sits where the %20 began. For example,
  // "a%20%20b" becomes "a  b".
  for (std::size_t at = link.find(kEncodedSpace); at != std::string::npos; at = link.find(kEncodedSpace, at + 1)) {
    link[at] = ' ';
    link.erase(at + 1, kEncodedSpace.size() - 1);
  }
}

struct MailtoFields {
  std::string recipient;
  std::optional<std::string> subject;
  std::optional<std::string> body;
};

// The fields a link gives, read from the front of rest (the link after its scheme).
MailtoFields ReadFields(std::string rest) {
  MailtoFields fields;
  const std::size_t question = rest.find('?');
  // With no '?', substr takes the whole rest as the recipient.
  fields.recipient = rest.substr(0, question);
  if (question == std::string::npos) return fields;
  rest.erase(0, question + 1);

  // A subject is read only directly after the '?'. A link that starts with body= or any other key
  // yields just the recipient.
  if (!StartsWithAnyCase(rest, kSubjectName)) return fields;
  rest.erase(0, kSubjectName.size());
  const std::size_t ampersand = rest.find('&');
  fields.subject = rest.substr(0, ampersand);
  if (ampersand == std::string::npos) return fields;
  rest.erase(0, ampersand + 1);

  // The body runs to the end of the link, so "subject=Hi&body=a&b" gives the body "a&b".
  if (StartsWithAnyCase(rest, kBodyName)) fields.body = rest.substr(kBodyName.size());
  return fields;
}

bool NamesLocalFile(const MailtoFields& fields) {
  const bool recipientFile = StartsWithAnyCase(fields.recipient, "-x") || StartsWithAnyCase(fields.recipient, "-y");
  const bool bodyFile = fields.body && StartsWithAnyCase(*fields.body, "-f");
  return recipientFile || bodyFile;
}

}  // namespace

// Cuts at the first CR or LF; text with neither is kept whole.
std::string OneLineFieldText(std::string_view text) { return std::string(text.substr(0, text.find_first_of("\r\n"))); }

MailtoImport ImportMailto(std::string_view clipboardText, MessageRequest& request) {
  std::string link = OneLineFieldText(clipboardText);
  if (!StartsWithAnyCase(link, kScheme)) return MailtoImport::notMailto;
  DecodeSpaces(link);

  MailtoFields fields = ReadFields(link.substr(kScheme.size()));
  if (NamesLocalFile(fields)) return MailtoImport::namesLocalFile;

  request.recipient = std::move(fields.recipient);
  // Fields the link lacks leave the request's current values.
  if (fields.subject) request.subject = std::move(*fields.subject);
  if (fields.body) request.body = std::move(*fields.body);
  return MailtoImport::accepted;
}
