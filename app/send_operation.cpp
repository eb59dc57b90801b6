#include "app/send_operation.h"

#include <QString>
#include <QUrl>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/file_lines.h"
#include "app/outgoing_address.h"
#include "app/outgoing_text.h"
#include "app/server_address.h"
#include "app/windows1252.h"

namespace {

constexpr std::size_t kMaxFileNameLength = 255;
constexpr char kLineBreak = '\r';

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The file name after "-<letter>" (any case) at the start of text: everything after the
// prefix, line breaks included, at most 255 characters. Nothing when text has no such prefix.
std::optional<std::string> FileNameAfterPrefix(const std::string& text, char letter) {
  if (text.size() < 2 || text[0] != '-' || AsciiLower(text[1]) != letter) return std::nullopt;
  return FirstUtf8Characters(std::string_view(text).substr(2), kMaxFileNameLength);
}

// The body lines and their charset: a typed text as TypedText makes it, a file as it is.
struct Body {
  std::vector<std::string> lines;
  std::string charset;
};

Body BodyOf(const std::string& body) {
  if (const auto fileName = FileNameAfterPrefix(body, 'f')) {
    Body fromFile{ReadFileLines(*fileName), {}};
    fromFile.charset = FileCharset(fromFile.lines);
    return fromFile;
  }
  LabelledText typed = TypedText(body);
  return {SplitLines(typed.bytes), std::move(typed.charset)};
}

bool HoldsEightBit(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return !IsAscii(line); });
}

// An 8-bit body is always declared: as 8bit where the server offered 8BITMIME, else as
// quoted-printable. An ASCII body goes as it always has.
TSmtpDefaultEncoding BodyEncodingFor(const std::vector<std::string>& lines, const TSyncSmtpCli& client) {
  if (!HoldsEightBit(lines)) return smtpEnc7bit;
  return client.ServerOffers("8BITMIME") ? smtpEnc8bit : smtpEncQuotedPrintable;
}

std::vector<OutgoingAddress> AddressesOfFileLines(const std::vector<std::string>& lines) {
  std::vector<OutgoingAddress> addresses;
  addresses.reserve(lines.size());
  for (const std::string& line : lines) addresses.push_back(OutgoingAddressOf(FileTextAsUtf8(line)));
  return addresses;
}

std::vector<std::string> TextsOf(const std::vector<OutgoingAddress>& addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const OutgoingAddress& address : addresses) texts.push_back(address.text);
  return texts;
}

bool AnyNeedsSmtpUtf8(const std::vector<OutgoingAddress>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(), [](const OutgoingAddress& a) { return a.needsSmtpUtf8; });
}

// The envelope and the To header, or the list of addresses that each get their own message.
struct Recipients {
  std::vector<OutgoingAddress> envelope;
  std::optional<std::vector<OutgoingAddress>> oneMessageEach;  // "-y"
};

Recipients RecipientsOf(const std::string& recipient) {
  if (const auto fileName = FileNameAfterPrefix(recipient, 'x')) {
    std::vector<OutgoingAddress> addresses = AddressesOfFileLines(ReadFileLines(*fileName));
    if (addresses.empty())
      throw std::runtime_error("Le fichier de destinataires \"" + Utf8ToWindows1252(*fileName).bytes +
                               "\" ne contient aucune adresse");
    return {std::move(addresses), std::nullopt};
  }
  if (const auto fileName = FileNameAfterPrefix(recipient, 'y'))
    return {{}, AddressesOfFileLines(ReadFileLines(*fileName))};
  return {{OutgoingAddressOf(recipient)}, std::nullopt};
}

// Shows the outcomes and counts them.
class OutcomeReport {
 public:
  OutcomeReport(TMessageBoxes& boxes, int parameterCount)
      : boxes_(boxes), showSuccess_(parameterCount != BatchParameterCount) {}

  void Sent() {
    ++outcome_.sent;
    if (showSuccess_) boxes_.ShowMessage(MessageSentMessage);
  }
  void Failed(std::string_view text) {
    ++outcome_.failed;
    boxes_.ShowMessage(text);
  }
  void Failed(std::string_view text, std::string_view reason) {
    Failed(std::string(text) + kLineBreak + std::string(reason));
  }
  const SendOutcome& Outcome() const { return outcome_; }

 private:
  TMessageBoxes& boxes_;
  bool showSuccess_;
  SendOutcome outcome_;
};

// A message whose envelope needs SMTPUTF8 goes only to a server that offered it; otherwise
// nothing of it is sent.
bool CanCarry(bool needsSmtpUtf8, const TSyncSmtpCli& client) {
  return !needsSmtpUtf8 || client.ServerOffers("SMTPUTF8");
}

void SendOneMessage(bool needsSmtpUtf8, TSyncSmtpCli& client, OutcomeReport& report) {
  if (!CanCarry(needsSmtpUtf8, client))
    report.Failed(SendFailedMessage, NoSmtpUtf8Message);
  else if (client.MailBlocking())
    report.Sent();
  else
    report.Failed(SendFailedMessage, client.ErrorMessage());
}

void SendOneMessageEach(const std::vector<OutgoingAddress>& addresses, bool senderNeedsSmtpUtf8,
                        TSyncSmtpCli& client, OutcomeReport& report) {
  bool previousFailed = false;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string failedText = std::string(NumberedSendFailedMessage) + std::to_string(i + 1);
    if (!CanCarry(senderNeedsSmtpUtf8 || addresses[i].needsSmtpUtf8, client)) {
      report.Failed(failedText, NoSmtpUtf8Message);
      continue;
    }
    // A failed transaction may still be open at the server, which would refuse the next
    // MAIL FROM ("nested MAIL command"): end it first.
    if (previousFailed && client.Connected()) client.RsetBlocking();
    const std::string& address = addresses[i].text;
    client.SetHdrTo(address);
    client.SetRcptName(address.empty() ? std::vector<std::string>{} : std::vector<std::string>{address});
    previousFailed = !client.MailBlocking();
    if (previousFailed)
      report.Failed(failedText, client.ErrorMessage());
    else
      report.Sent();
  }
}

TSmtpTlsMode TlsModeFor(ServerTls tls) {
  switch (tls) {
    case ServerTls::startTls: return smtpTlsStartTls;
    case ServerTls::implicit: return smtpTlsImplicit;
    case ServerTls::none: break;
  }
  return smtpTlsNone;
}

// A host name as the name lookup takes it: a name with non-ASCII characters as its A-label.
std::string HostForLookup(const std::string& host) {
  if (IsAscii(host)) return host;
  const QByteArray ace = QUrl::toAce(QString::fromUtf8(host.data(), static_cast<qsizetype>(host.size())));
  return ace.isEmpty() ? host : ace.toStdString();
}

// A PEM file of certificates to trust beside the system's store (a private CA).
std::string CaFileFromEnvironment() {
  const char* value = std::getenv(CaFileVariable);
  return value ? value : "";
}

}  // namespace

void ApplyDesignTimeSettings(TSyncSmtpCli& client) {
  client.SetPort("smtp");
  client.SetLocalAddr("0.0.0.0");
  client.SetSignOn("");
  client.SetAuthType(smtpAuthNone);
  client.SetConfirmReceipt(false);
  client.SetHdrPriority(smtpPriorityNone);
  client.SetCharSet("iso-8859-1");
  client.SetContentType(smtpPlainText);
  client.SetOwnHeaders(false);
  client.SetFoldHeaders(false);
  client.SetDefaultEncoding(smtpEnc7bit);
  client.SetAllow8bitChars(true);
  client.SetWrapMessageText(false);
  client.SetSendMode(smtpToSocket);
  client.SetShareMode(smtpShareDenyWrite);
  client.SetTimeout(15);
  client.SetMultiThreaded(false);
}

SendOutcome EnvoyerMessage(const MessageRequest& request, int parameterCount, TSyncSmtpCli& client,
                           TMessageBoxes& boxes) {
  OutcomeReport report(boxes, parameterCount);

  const OutgoingAddress sender = OutgoingAddressOf(request.sender);
  client.SetHdrFrom(sender.text);
  client.SetFromName(client.HdrFrom());
  const ServerAddress server = ParseServerAddress(request.server);
  if (!server.ok()) {
    report.Failed(ConnectionFailedMessage, server.error);
    return report.Outcome();
  }
  client.SetHost(HostForLookup(server.host));
  client.SetPort(server.port);
  client.SetTlsMode(TlsModeFor(server.tls));
  client.SetCaFile(server.tls == ServerTls::none ? std::string() : CaFileFromEnvironment());
  client.SetUsername(TypedText(request.userName).bytes);
  client.SetHdrSubject(HeaderText(TypedText(request.subject)));

  // The files are read before anything goes out: an error here leaves with no connection made.
  Body body = BodyOf(request.body);
  client.MailMessage() = std::move(body.lines);  // moved in: a long body is held once
  client.SetCharSet(body.charset);
  client.RcptName().clear();
  const Recipients recipients = RecipientsOf(request.recipient);
  if (!recipients.oneMessageEach) {
    client.SetRcptName(TextsOf(recipients.envelope));
    client.SetHdrTo(recipients.envelope.front().text);
  }
  const bool envelopeNeedsSmtpUtf8 = sender.needsSmtpUtf8 || AnyNeedsSmtpUtf8(recipients.envelope);
  client.SetOpenWithEhlo(envelopeNeedsSmtpUtf8 ||
                         (recipients.oneMessageEach && AnyNeedsSmtpUtf8(*recipients.oneMessageEach)));

  if (request.authenticate) {
    client.SetAuthType(smtpAuthLogin);
    client.SetPassword(TypedText(request.password).bytes);
  } else {
    client.SetAuthType(smtpAuthNone);
  }

  try {
    if (!client.OpenBlocking()) {
      // A refused certificate must say so: a user would otherwise take it for a network fault.
      if (server.tls == ServerTls::none)
        report.Failed(ConnectionFailedMessage);
      else
        report.Failed(ConnectionFailedMessage, client.ErrorMessage());
    }
    else {
      client.SetDefaultEncoding(BodyEncodingFor(client.MailMessage(), client));
      if (recipients.oneMessageEach)
        SendOneMessageEach(*recipients.oneMessageEach, sender.needsSmtpUtf8, client, report);
      else
        SendOneMessage(envelopeNeedsSmtpUtf8, client, report);
    }
  } catch (...) {
    report.Failed(SendErrorMessage);
  }
  client.QuitBlocking();
  return report.Outcome();
}
