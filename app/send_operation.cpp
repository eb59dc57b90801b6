#include "app/send_operation.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/body_stream.h"
#include "app/command_line.h"
#include "app/credentials.h"
#include "app/file_lines.h"
#include "app/server_address.h"
#include "app/streamed_body.h"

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

// The body: its text as the client's lines, or its file ("-f", or "-f-" for standard input in
// a batch run) streamed to the client. A body that a "-y" list sends more than once but that
// cannot be read again (a pipe) is held as lines, within the file size limit.
std::unique_ptr<StreamedBody> PrepareBody(const std::string& body, bool batch, bool sentMoreThanOnce,
                                          TSyncSmtpCli& client) {
  client.MailMessage().clear();
  const auto fileName = FileNameAfterPrefix(body, 'f');
  if (!fileName) {
    client.MailMessage() = SplitLines(body);
    return nullptr;
  }
  std::unique_ptr<BodyStream> stream =
      batch && *fileName == "-" ? BodyStream::OpenStandardInput() : BodyStream::OpenFile(*fileName);
  if (sentMoreThanOnce && !stream->CanRestart()) {
    client.MailMessage() = stream->RemainingLines(MaxFileBytes);
    return nullptr;
  }
  return std::make_unique<StreamedBody>(std::move(stream), client);
}

// The login of a batch run, from the environment; none when it gives no user or no secret.
void PrepareBatchLogin(const std::string& host, const std::string& user, TSyncSmtpCli& client,
                       SmtpTrace* trace) {
  std::optional<BatchLogin> login = FindBatchLogin(host, user);
  if (!login) {
    client.SetAuthType(smtpAuthNone);
    if (trace) trace->Note("sans authentification (pas d'utilisateur ou pas de secret)");
    return;
  }
  client.SetAuthType(login->mechanism);
  client.SetUsername(login->user);
  client.SetPassword(std::move(login->secret));
  if (trace) trace->Note("authentification de l'utilisateur " + login->user + " (secret : " + login->source + ")");
}

// Why the connection could not be opened, for the line under the failure text.
std::string OpenFailureReason(const TSyncSmtpCli& client) {
  std::string reason = client.ErrorMessage();
  // The automatic choice of a mechanism words a refused login so; the server's reply says more.
  if (reason == "500 Authentication Type could not be determined." && client.LastResponse() != reason)
    reason += "\r" + client.LastResponse();
  return reason;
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
  // Body lines go out as written: the indentation of a table, a code excerpt or a log is kept.
  client.SetTrimMessageLines(false);
  client.SetSendMode(smtpToSocket);
  client.SetShareMode(smtpShareDenyWrite);
  client.SetTimeout(15);
  client.SetMultiThreaded(false);
}

SendOutcome EnvoyerMessage(const MessageRequest& request, int parameterCount, TSyncSmtpCli& client,
                           TMessageBoxes& boxes, const BatchRun* batch) {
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
  SmtpTrace* const trace = batch ? batch->trace : nullptr;
  if (trace) trace->Attach(client);

  // The files are read (the body's first block) before anything goes out: an error here leaves
  // with no connection made.
  const bool oneMessageEach = FileNameAfterPrefix(request.recipient, 'y').has_value();
  const std::unique_ptr<StreamedBody> streamedBody =
      PrepareBody(request.body, batch != nullptr, oneMessageEach, client);
  client.RcptName().clear();
  Recipients recipients = RecipientsOf(request.recipient);
  if (!recipients.oneMessageEach) {
    client.SetRcptName(recipients.envelope);
    client.SetHdrTo(recipients.headerTo);
  }

  if (batch) {
    PrepareBatchLogin(server.host, request.userName, client, trace);
  } else if (request.authenticate) {
    client.SetAuthType(smtpAuthLogin);
    client.SetPassword(request.password);
  } else {
    client.SetAuthType(smtpAuthNone);
  }

  if (trace) trace->Note("connexion \xE0 " + server.host + " port " + server.port);
  try {
    if (!client.OpenBlocking()) {
      // A refused certificate must say so: a user would otherwise take it for a network fault.
      // A batch run gives its reason with every failure: the log of a job is all its user sees.
      if (server.tls == ServerTls::none && !batch)
        report.Failed(ConnectionFailedMessage);
      else
        report.Failed(ConnectionFailedMessage, OpenFailureReason(client));
    }
    else if (recipients.oneMessageEach)
      SendOneMessageEach(*recipients.oneMessageEach, client, report);
    else
      SendOneMessage(client, report);
  } catch (const std::exception& error) {
    if (batch)
      report.Failed(SendErrorMessage, error.what());
    else
      report.Failed(SendErrorMessage);
  } catch (...) {
    report.Failed(SendErrorMessage);
  }
  client.QuitBlocking();
  return report.Outcome();
}
