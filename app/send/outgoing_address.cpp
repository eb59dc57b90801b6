#include "app/send/outgoing_address.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <algorithm>

#include "app/report/message_text.h"
#include "app/text/outgoing_text.h"
#include "app/text/windows1252.h"
#include "mime/ascii_text.h"
#include "mime/mime_utils.h"
#include "smtp/smtp_address.h"

namespace {

// "Adresse invalide : le domaine « ... » n'a pas de forme IDNA"
std::string InvalidDomainMessage(std::string_view domain) {
  return "Adresse invalide : le domaine \xAB " + ShownParameter(domain) + " \xBB n'a pas de forme IDNA";
}

// Whether a label of the domain starts or ends with a hyphen, which no host name may (the
// ideographic and full-width full stops separate labels as "." does).
bool HasLabelWithEdgeHyphen(const QString& domain) {
  QString dotted = domain;
  for (const char16_t stop : {u'\u3002', u'\uFF0E', u'\uFF61'}) dotted.replace(QChar(stop), QLatin1Char('.'));
  const QStringList labels = dotted.split(QLatin1Char('.'));
  return std::any_of(labels.begin(), labels.end(), [](const QString& label) {
    return label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-'));
  });
}

std::string AceDomain(std::string_view domain) {
  if (ascii::IsAscii(domain)) return std::string(domain);
  const QString unicode = QString::fromUtf8(domain.data(), static_cast<qsizetype>(domain.size()));
  if (HasLabelWithEdgeHyphen(unicode))
    throw AddressError(InvalidDomainMessage(domain) + " (une partie commence ou finit par un tiret)");
  const QByteArray ace = QUrl::toAce(unicode);
  if (ace.isEmpty()) throw AddressError(InvalidDomainMessage(domain));
  return ace.toStdString();
}

// The mailbox with its domain (after the last "@") as an A-label.
std::string AceMailbox(std::string_view mailbox) {
  const std::size_t at = mailbox.rfind('@');
  if (at == std::string_view::npos) return std::string(mailbox);
  return std::string(mailbox.substr(0, at + 1)) + AceDomain(mailbox.substr(at + 1));
}

bool NeedsQuotes(std::string_view name) {
  for (const char c : name) {
    if (MailSpecials.test(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// name as an RFC 5322 quoted string, its quotes and backslashes escaped.
std::string QuotedName(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// A display name of printable ASCII as it is, or quoted when it holds a special character;
// any other as encoded words.
std::string DisplayNameText(std::string_view utf8) {
  const std::string encoded = DisplayNameWord(TypedText(utf8));
  if (encoded != utf8 || !NeedsQuotes(utf8)) return encoded;
  return QuotedName(utf8);
}

// An ASCII "Name <box@domain>" whose name holds a special character (a comma would make two
// addresses of it) with the name quoted; a name quoted already, or any other form, as typed.
std::string AsciiAddressText(std::string_view text) {
  const std::size_t open = text.find('<');
  if (open == std::string_view::npos) return std::string(text);
  const std::string_view name = ascii::Trim(text.substr(0, open));
  if (name.empty() || name.front() == '"' || !NeedsQuotes(name)) return std::string(text);
  return QuotedName(name) + " " + std::string(ascii::Trim(text.substr(open)));
}

}  // namespace

OutgoingAddress OutgoingAddressOf(std::string_view utf8) {
  if (ascii::IsAscii(utf8)) return {AsciiAddressText(utf8), false};
  const ParsedAddress parsed = ParseAddress(utf8);
  const std::string mailbox = AceMailbox(parsed.mailbox);
  const std::string_view localPart = std::string_view(mailbox).substr(0, mailbox.rfind('@'));
  OutgoingAddress address;
  address.needsSmtpUtf8 = !ascii::IsAscii(localPart);
  address.text = parsed.displayName.empty() ? mailbox : DisplayNameText(parsed.displayName) + " <" + mailbox + ">";
  return address;
}
