#include "app/send/send_operation.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/login/credentials.h"
#include "app/report/message_text.h"
#include "app/request/command_line.h"
#include "app/request/server_address.h"
#include "app/send/account_session.h"
#include "app/send/later_delivery.h"
#include "app/send/one_message_each.h"
#include "app/send/outgoing_address.h"
#include "app/send/prepared_body.h"
#include "app/send/recipients.h"
#include "app/send/session_settings.h"
#include "app/send/time_limits.h"
#include "app/text/outgoing_text.h"
#include "app/text/windows1252.h"
#include "smtp/smtp_address.h"

namespace {

constexpr char kLineBreak = '\r';

const std::string kServerPlaintextRemedy = std::string("Utiliser smtp+starttls:// ou smtps:// (ou ") +
                                           AllowPlaintextAuthVariable + "=1 pour un ancien relais interne).";

std::size_t Utf8Length(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// "Identifiant trop long : N caractères, 255 au plus" when the user name does not fit its field.
std::optional<std::string> UserNameFault(const std::string& userName) {
  const std::size_t length = Utf8Length(userName);
  if (length <= MaxUserNameLength) return std::nullopt;
  return "Identifiant trop long : " + std::to_string(length) + " caract\xE8res, " +
         std::to_string(MaxUserNameLength) + " au plus";
}

std::vector<std::string> TextsOf(const std::vector<OutgoingAddress>& addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const OutgoingAddress& address : addresses) texts.push_back(address.text);
  return texts;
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
  client.SetUsername(TypedText(login->user).bytes);
  client.SetPassword(std::move(login->secret));
  if (trace)
    trace->Note("authentification de l'utilisateur " + Utf8ToWindows1252(login->user).bytes + " (secret : " +
                login->source + ")");
}

// Why the connection could not be opened, for the lines under the failure text.
MessageText OpenFailureReason(const TSyncSmtpCli& client) {
  MessageText shown = MessageText::Foreign(client.ErrorMessage());
  // The automatic choice of a mechanism words a refused login its own way; the server's reply
  // says more.
  if (client.AuthMechanismUndetermined() && client.LastResponse() != client.ErrorMessage())
    shown.AddLine(MessageText::Foreign(client.LastResponse()));
  return shown;
}

void SendOneMessage(bool needsSmtpUtf8, TSyncSmtpCli& client, OutcomeReport& report) {
  if (!CanCarry(needsSmtpUtf8, client))
    report.Failed(SendFailedMessage, NoSmtpUtf8Message, FailureClass::permanent);
  else if (client.MailBlocking())
    report.Sent();
  else
    report.Failed(SendFailedMessage, client);
}

std::string CaFileFromEnvironment() {
  const char* value = std::getenv(CaFileVariable);
  return CheckedCaFile(value == nullptr ? "" : value);
}

bool PlaintextAuthAllowedByEnvironment() {
  const char* value = std::getenv(AllowPlaintextAuthVariable);
  return value != nullptr && std::string_view(value) == "1";
}

// Whether the open failed on a reply to the login (the server's, or the client's own refusal).
bool LoginRefused(const TSyncSmtpCli& client) {
  if (client.LastStep() != smtpStepAuth) return false;
  switch (client.FailureKind()) {
    case smtpFailureServerTemporary:
    case smtpFailureServerPermanent:
    case smtpFailureLocal:
      return true;
    default:
      return false;
  }
}

// The lines under the failure text when the connection could not be opened: a refused login
// says so before the reply.
MessageText OpenFailureLines(const TSyncSmtpCli& client) {
  if (!LoginRefused(client)) return OpenFailureReason(client);
  // "Authentification refusée : 535 ..."
  return MessageText("Authentification refus\xE9" "e : ").Add(OpenFailureReason(client));
}


// The sender, the server, the subject and the trace set on client; a malformed server or a
// user name too long fails the send (with nothing).
std::optional<MessageText> ClientSettingsFault(const MessageRequest& request, const ServerAddress& server,
                                                SmtpTrace* trace, TSyncSmtpCli& client) {
  if (!server.ok()) return MessageText(ConnectionFailedMessage).AddLine(MessageText::Foreign(server.error));
  if (const auto fault = UserNameFault(request.userName))
    return MessageText(ConnectionFailedMessage).AddLine(MessageText::Foreign(*fault));
  const std::string host = HostForLookup(server.host);
  client.SetHost(host);
  client.SetPort(server.port);
  client.SetTlsMode(TlsModeFor(server.tls));
  client.SetCaFile(server.tls == ServerTls::none ? std::string() : CaFileFromEnvironment());
  client.SetAllowPlaintextAuth(PlaintextAuthAllowedByEnvironment());
  client.SetUsername(TypedText(request.userName).bytes);
  client.SetHdrSubject(HeaderText(TypedText(request.subject)));
  if (trace) trace->Attach(client);
  return std::nullopt;
}

// Where an account of the configuration file sends: its host, port and TLS form.
ServerAddress ServerOf(const Account& account) { return {account.host, account.port, account.tls, {}}; }

void SetLogin(const MessageRequest& request, const ServerAddress& server, const BatchRun* batch,
              const std::optional<Account>& account, TSyncSmtpCli& client) {
  if (account) {
    // The account's settings, its CA file else the environment's.
    Account withCaFile = *account;
    if (withCaFile.caFile.empty()) withCaFile.caFile = client.CaFile();
    ApplyAccount(withCaFile, client, batch->trace);
  } else if (batch) {
    PrepareBatchLogin(server.host, request.userName, client, batch->trace);
  } else if (request.authenticate) {
    client.SetAuthType(smtpAuthLogin);
    client.SetPassword(TypedText(request.password).bytes);
  } else {
    client.SetAuthType(smtpAuthNone);
  }
}

// What the server would be told wrongly, or the password in clear, is refused before any
// connection is made.
std::optional<MessageText> RefusalBeforeConnecting(const Recipients& recipients, const ServerAddress& server,
                                                   const TSyncSmtpCli& client) {
  if (const auto senderFault = EnvelopeFault(client.FromName()))
    return MessageText(SendFailedMessage).AddLine(MessageText::Foreign(*senderFault));
  if (recipients.fault) return MessageText(SendFailedMessage).AddLine(MessageText::Foreign(*recipients.fault));
  if (const auto inClear = SecretInClearRefusal(client, server.tls, kServerPlaintextRemedy))
    return MessageText(std::string(ConnectionFailedMessage) + kLineBreak + *inClear);
  return std::nullopt;
}

// A connection that could not be opened, with its reason on the line under the text: a closed
// port, an unknown host, a refused certificate and a refused login each need their own remedy.
void ReportOpenFailure(const TSyncSmtpCli& client, OutcomeReport& report) {
  report.Failed(MessageText(ConnectionFailedMessage).AddLine(OpenFailureLines(client)),
                ClassifyFailure(client.FailureKind()));
}

// The queue of a "-y" run through an account that queues; none otherwise, nor for a line that
// names its own user ("@work/user"): the flush logs in as the account says.
std::optional<LaterDelivery> LaterDeliveryOf(const MessageRequest& request, const std::optional<Account>& account,
                                             const Recipients& recipients, const BatchRun* batch,
                                             TSyncSmtpCli& client) {
  if (!account || !account->queue.value_or(false) || !recipients.oneMessageEach || !request.userName.empty())
    return std::nullopt;
  return std::optional<LaterDelivery>(std::in_place, client, account->name, QueueFolder(DefaultQueueFolder()),
                                      batch ? batch->watchdog : nullptr);
}

// Opens the connection and sends the message, or one per address of a "-y" file (queueing what
// a lost connection leaves unsent when there is a queue).
void Deliver(const PreparedBody& body, const Recipients& recipients, const OutgoingAddress& sender,
             TSyncSmtpCli& client, OutcomeReport& report, LaterDelivery* later) {
  if (!client.OpenBlocking()) return ReportOpenFailure(client, report);
  client.SetDefaultEncoding(BodyEncodingFor(body, client));
  if (recipients.oneMessageEach)
    OneMessageEach(*recipients.oneMessageEach, sender.needsSmtpUtf8, client, report, later)
        .Send(*recipients.firstEach);
  else
    SendOneMessage(sender.needsSmtpUtf8 || recipients.NeedSmtpUtf8(), client, report);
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
  const TimeLimits limits = ProgramTimeLimits();
  client.SetTimeout(limits.replySeconds);
  client.SetDataEndTimeout(limits.dataEndSeconds);
  client.SetMultiThreaded(false);
}

SendOutcome SendRequest(const MessageRequest& request, int parameterCount, TSyncSmtpCli& client,
                        MessageBoxes& boxes, const BatchRun* batch) {
  OutcomeReport report(boxes, parameterCount);
  const OutgoingAddress sender = OutgoingAddressOf(request.sender);
  client.SetHdrFrom(sender.text);
  client.SetFromName(client.HdrFrom());
  // A batch line may name an account of the configuration file ("@work") in place of the server.
  const std::optional<Account> account =
      batch ? AccountOfBatchServer(request.server, request.userName, request.sender) : std::nullopt;
  const ServerAddress server = account ? ServerOf(*account) : ParseServerAddress(request.server);
  SmtpTrace* const trace = batch ? batch->trace : nullptr;
  if (const auto fault = ClientSettingsFault(request, server, trace, client)) {
    report.Failed(*fault, FailureClass::permanent);
    return report.Outcome();
  }

  // The files are read (the body through once, for what it holds) before anything goes out: an
  // error here leaves with no connection made.
  const PreparedBody body = PrepareBody(request.body, batch, client);
  client.SetCharSet(body.charset);
  client.RcptName().clear();
  const Recipients recipients = RecipientsOf(request.recipient);
  if (!recipients.oneMessageEach) {
    client.SetRcptName(TextsOf(recipients.envelope));
    client.SetHdrTo(recipients.envelope.front().text);
  }
  client.SetOpenWithEhlo(sender.needsSmtpUtf8 || recipients.NeedSmtpUtf8());
  SetLogin(request, server, batch, account, client);
  if (const auto refusal = RefusalBeforeConnecting(recipients, server, client)) {
    report.Failed(*refusal, FailureClass::permanent);
    return report.Outcome();
  }

  if (trace) trace->Note("connexion \xE0 " + client.Host() + " port " + server.port);
  std::optional<LaterDelivery> later = LaterDeliveryOf(request, account, recipients, batch, client);
  try {
    Deliver(body, recipients, sender, client, report, later ? &*later : nullptr);
  } catch (const std::exception& error) {
    report.Failed(SendErrorMessage, error.what(), FailureClass::permanent);
  } catch (...) {
    report.Failed(SendErrorMessage, FailureClass::permanent);
  }
  client.QuitBlocking();
  return report.Outcome();
}
