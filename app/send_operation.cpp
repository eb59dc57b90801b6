#include "app/send_operation.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/file_lines.h"
#include "app/server_address.h"

namespace {

constexpr std::size_t kMaxFileNameLength = 255;
constexpr char kLineBreak = '\r';

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The file name after "-<letter>" (any case) at the start of text: everything after the
// prefix, line breaks included, at most 255 characters. Nothing when text has no such prefix.
std::optional<std::string> FileNameAfterPrefix(const std::string& text, char letter) {
  if (text.size() < 2 || text[0] != '-' || AsciiLower(text[1]) != letter) return std::nullopt;
  return text.substr(2, kMaxFileNameLength);
}

std::vector<std::string> BodyLines(const std::string& body) {
  if (const auto fileName = FileNameAfterPrefix(body, 'f')) return ReadFileLines(*fileName);
  return SplitLines(body);
}

// The envelope and the To header, or the list of addresses that each get their own message.
struct Recipients {
  std::vector<std::string> envelope;
  std::string headerTo;
  std::optional<std::vector<std::string>> oneMessageEach;  // "-y"
};

Recipients RecipientsOf(const std::string& recipient) {
  if (const auto fileName = FileNameAfterPrefix(recipient, 'x')) {
    std::vector<std::string> lines = ReadFileLines(*fileName);
    if (lines.empty())
      throw std::runtime_error("Le fichier de destinataires \"" + *fileName + "\" ne contient aucune adresse");
    std::string first = lines.front();
    return {std::move(lines), std::move(first), std::nullopt};
  }
  if (const auto fileName = FileNameAfterPrefix(recipient, 'y')) return {{}, {}, ReadFileLines(*fileName)};
  return {{recipient}, recipient, std::nullopt};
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

void SendOneMessage(TSyncSmtpCli& client, OutcomeReport& report) {
  if (client.MailBlocking())
    report.Sent();
  else
    report.Failed(SendFailedMessage, client.ErrorMessage());
}

void SendOneMessageEach(const std::vector<std::string>& addresses, TSyncSmtpCli& client,
                        OutcomeReport& report) {
  bool previousFailed = false;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // A failed transaction may still be open at the server, which would refuse the next
    // MAIL FROM ("nested MAIL command"): end it first.
    if (previousFailed && client.Connected()) client.RsetBlocking();
    const std::string& address = addresses[i];
    client.SetHdrTo(address);
    client.SetRcptName(address.empty() ? std::vector<std::string>{} : std::vector<std::string>{address});
    previousFailed = !client.MailBlocking();
    if (previousFailed)
      report.Failed(std::string(NumberedSendFailedMessage) + std::to_string(i + 1), client.ErrorMessage());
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

  client.SetHdrFrom(request.sender);
  client.SetFromName(client.HdrFrom());
  const ServerAddress server = ParseServerAddress(request.server);
  if (!server.ok()) {
    report.Failed(ConnectionFailedMessage, server.error);
    return report.Outcome();
  }
  client.SetHost(server.host);
  client.SetPort(server.port);
  client.SetTlsMode(TlsModeFor(server.tls));
  client.SetCaFile(server.tls == ServerTls::none ? std::string() : CaFileFromEnvironment());
  client.SetUsername(request.userName);
  client.SetHdrSubject(request.subject);

  // The files are read before anything goes out: an error here leaves with no connection made.
  client.MailMessage() = BodyLines(request.body);  // moved in: a long body is held once
  client.RcptName().clear();
  Recipients recipients = RecipientsOf(request.recipient);
  if (!recipients.oneMessageEach) {
    client.SetRcptName(recipients.envelope);
    client.SetHdrTo(recipients.headerTo);
  }

  if (request.authenticate) {
    client.SetAuthType(smtpAuthLogin);
    client.SetPassword(request.password);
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
    else if (recipients.oneMessageEach)
      SendOneMessageEach(*recipients.oneMessageEach, client, report);
    else
      SendOneMessage(client, report);
  } catch (...) {
    report.Failed(SendErrorMessage);
  }
  client.QuitBlocking();
  return report.Outcome();
}
