#include "app/request/mailto_import.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/text/outgoing_text.h"
#include "mime/ascii_text.h"

namespace {

constexpr std::string_view kScheme = "mailto:";
constexpr std::string_view kSubjectName = "subject=";
constexpr std::string_view kBodyName = "body=";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii::Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Every "%XX" as the byte it stands for; a "%" without two hex digits stays as written. The
// bytes are UTF-8; a link whose bytes are not is read as Windows-1252, so no byte is lost.
std::string PercentDecoded(std::string_view field) {
  std::string bytes;
  bytes.reserve(field.size());
  for (std::size_t at = 0; at < field.size(); ++at) {
    const int high = at + 2 < field.size() && field[at] == '%' ? HexValue(field[at + 1]) : -1;
    const int low = high >= 0 ? HexValue(field[at + 2]) : -1;
    if (low < 0) {
      bytes += field[at];
      continue;
    }
    bytes += static_cast<char>(high * 16 + low);
    at += 2;
  }
  return FileTextAsUtf8(bytes);
}

// A one-line field's text: each line break (CR LF, CR or LF) becomes one space.
std::string OnOneLine(std::string text) {
  std::string line;
  line.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\r' || text[at] == '\n') {
      if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
      line += ' ';
      continue;
    }
    line += text[at];
  }
  return line;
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
  fields.recipient = OnOneLine(PercentDecoded(rest.substr(0, question)));
  if (question == std::string::npos) return fields;
  rest.erase(0, question + 1);

  if (!ascii::StartsWithIgnoringCase(rest, kSubjectName)) return fields;
  rest.erase(0, kSubjectName.size());
  const std::size_t ampersand = rest.find('&');
  fields.subject = OnOneLine(PercentDecoded(rest.substr(0, ampersand)));
  if (ampersand == std::string::npos) return fields;
  rest.erase(0, ampersand + 1);

  // "%0D%0A" in the body is a line break, which the body keeps.
  if (ascii::StartsWithIgnoringCase(rest, kBodyName)) fields.body = PercentDecoded(rest.substr(kBodyName.size()));
  return fields;
}

bool NamesLocalFile(const MailtoFields& fields) {
  const bool recipientFile = ascii::StartsWithIgnoringCase(fields.recipient, "-x") || ascii::StartsWithIgnoringCase(fields.recipient, "-y");
  const bool bodyFile = fields.body && ascii::StartsWithIgnoringCase(*fields.body, "-f");
  return recipientFile || bodyFile;
}

}  // namespace

std::string OneLineFieldText(std::string_view text) { return std::string(text.substr(0, text.find_first_of("\r\n"))); }

MailtoImport ImportMailto(std::string_view clipboardText, MessageRequest& request) {
  std::string link = OneLineFieldText(clipboardText);
  if (!ascii::StartsWithIgnoringCase(link, kScheme)) return MailtoImport::notMailto;

  MailtoFields fields = ReadFields(link.substr(kScheme.size()));
  if (NamesLocalFile(fields)) return MailtoImport::namesLocalFile;

  request.recipient = std::move(fields.recipient);
  if (fields.subject) request.subject = std::move(*fields.subject);
  if (fields.body) request.body = std::move(*fields.body);
  return MailtoImport::accepted;
}
