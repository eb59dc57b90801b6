#include "app/send/send_operation.h"

#include <QString>
#include <QUrl>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/files/body_stream.h"
#include "app/files/file_lines.h"
#include "app/login/credentials.h"
#include "app/report/console_messages.h"
#include "app/report/message_text.h"
#include "app/request/command_line.h"
#include "app/request/server_address.h"
#include "app/send/outgoing_address.h"
#include "app/send/streamed_body.h"
#include "app/send/time_limits.h"
#include "app/send/watchdog.h"
#include "app/text/outgoing_text.h"
#include "app/text/windows1252.h"
#include "mime/ascii_text.h"
#include "platform/application.h"
#include "smtp/smtp_address.h"

namespace {

constexpr char kLineBreak = '\r';

// The file name after "-<letter>" (any case) at the start of text: everything after the
// prefix, line breaks included, never cut. Nothing when text has no such prefix.
std::optional<std::string> FileNameAfterPrefix(const std::string& text, char letter) {
  if (text.size() < 2 || text[0] != '-' || ascii::Lower(text[1]) != letter) return std::nullopt;
  return text.substr(2);
}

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

// The body: its text as the client's lines, or its file ("-f", or "-f-" for standard input in
// a batch run) streamed to the client, with what its bytes are.
struct PreparedBody {
  std::unique_ptr<StreamedBody> streamed;
  std::string charset;
  bool eightBit = false;
  bool longLine = false;  // a line longer than the wire takes
};

// A body stream is read through once for what it holds, then from its start again.
TextSurvey SurveyStream(BodyStream& stream) {
  TextSurvey survey;
  stream.ReadRestLines([&survey](std::string_view line) { survey.Add(line); });
  stream.Restart();
  return survey;
}

// Standard input is read to its end here, before the send starts: the watchdog waits meanwhile.
std::unique_ptr<BodyStream> OpenBodyFile(const std::string& fileName, const BatchRun* batch) {
  if (!batch || fileName != "-") return BodyStream::OpenFile(fileName);
  std::optional<ProgressWatchdog::Pause> pause;
  if (batch->watchdog) pause.emplace(*batch->watchdog);
  return BodyStream::OpenStandardInput();
}

PreparedBody PrepareBody(const std::string& body, const BatchRun* batch, TSyncSmtpCli& client) {
  client.MailMessage().clear();
  PreparedBody prepared;
  TextSurvey survey;
  if (const auto fileName = FileNameAfterPrefix(body, 'f')) {
    std::unique_ptr<BodyStream> stream = OpenBodyFile(*fileName, batch);
    survey = SurveyStream(*stream);
    prepared.streamed = std::make_unique<StreamedBody>(std::move(stream), client);
    prepared.charset = survey.Charset();
  } else {
    LabelledText typed = TypedText(body);
    client.MailMessage() = SplitLines(typed.bytes);
    survey = SurveyOf(client.MailMessage());
    prepared.charset = std::move(typed.charset);
  }
  prepared.eightBit = survey.HoldsEightBit();
  prepared.longLine = survey.LongestLine() > MaxWireLineBytes;
  return prepared;
}

// An 8-bit body is always declared: as 8bit where the server offered 8BITMIME, else as
// quoted-printable. An ASCII body goes as it always has, unless a line is longer than the wire
// takes.
TSmtpDefaultEncoding BodyEncodingFor(const PreparedBody& body, const TSyncSmtpCli& client) {
  if (body.longLine) return smtpEncQuotedPrintable;
  if (!body.eightBit) return smtpEnc7bit;
  return client.ServerOffers("8BITMIME") ? smtpEnc8bit : smtpEncQuotedPrintable;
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
  const std::string& reason = client.ErrorMessage();
  MessageText shown = MessageText::Foreign(reason);
  // The automatic choice of a mechanism words a refused login so; the server's reply says more.
  if (reason == "500 Authentication Type could not be determined." && client.LastResponse() != reason)
    shown.AddLine(MessageText::Foreign(client.LastResponse()));
  return shown;
}

// Whether text, written without angle brackets or quotes, starts with an address and goes on
// with more: "a@b c@d", "bob@example.org NOTIFY=SUCCESS". The client would take the first word
// for a display name and send what follows as the mailbox, which is not what was meant.
bool HoldsMoreThanOneAddress(const std::string& text, const ParsedAddress& parsed) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos || text[start] == '"' || text[start] == '\'') return false;
  return text.find('<') == std::string::npos && parsed.displayName.find('@') != std::string::npos &&
         parsed.mailbox != parsed.displayName;
}

// "500 Mailbox "..." refused: <why>" when text's mailbox cannot go into the envelope, as the
// client itself would refuse it, or when the text holds more than one address; nothing when
// it can go.
std::optional<std::string> EnvelopeFault(const std::string& text) {
  const ParsedAddress parsed = ParseAddress(text);
  std::string fault = EnvelopeMailboxFault(parsed.mailbox);
  if (fault.empty() && HoldsMoreThanOneAddress(text, parsed))
    fault = "the text \"" + text + "\" holds more than an address";
  if (fault.empty()) return std::nullopt;
  return "500 Mailbox \"" + parsed.mailbox + "\" refused: " + fault;
}

// "(ligne N du fichier "name")"
std::string FileLineText(std::size_t lineNumber, const std::string& fileName) {
  return " (ligne " + std::to_string(lineNumber) + " du fichier \"" + fileName + "\")";
}

[[noreturn]] void ThrowNoAddress(const std::string& fileName) {
  throw std::runtime_error("Le fichier de destinataires \"" + ShownParameter(fileName) +
                           "\" ne contient aucune adresse");
}

// The envelope and the To header, or the file of addresses that each get their own message.
struct Recipients {
  std::vector<OutgoingAddress> envelope;
  std::string fileName;
  std::unique_ptr<AddressFileReader> oneMessageEach;  // "-y", read as the messages go
  std::optional<AddressFileReader::Address> firstEach;
  bool eachNeedsSmtpUtf8 = false;  // an address of the "-y" file needs SMTPUTF8
  std::optional<std::string> fault;  // why the envelope cannot be sent

  bool NeedSmtpUtf8() const {
    return eachNeedsSmtpUtf8 || std::any_of(envelope.begin(), envelope.end(),
                                            [](const OutgoingAddress& a) { return a.needsSmtpUtf8; });
  }
};

// A line of an address file (its bytes, UTF-8 or Windows-1252) as it goes out.
OutgoingAddress AddressOfFileLine(const std::string& line) { return OutgoingAddressOf(FileTextAsUtf8(line)); }

// A "-x" file: every address, at most MaxRecipientsPerMessage, each checked.
Recipients AllOfFile(const std::string& fileName) {
  Recipients recipients;
  recipients.fileName = fileName;
  const std::string shownName = ShownParameter(fileName);
  AddressFileReader reader(fileName);
  while (auto line = reader.Next()) {
    if (recipients.envelope.size() == MaxRecipientsPerMessage)
      throw std::runtime_error("Le fichier de destinataires \"" + shownName + "\" contient plus de " +
                               std::to_string(MaxRecipientsPerMessage) +
                               " adresses : un message en a " + std::to_string(MaxRecipientsPerMessage) +
                               " au plus (-y envoie un message par adresse)");
    OutgoingAddress address = AddressOfFileLine(line->text);
    if (!recipients.fault) {
      if (auto fault = EnvelopeFault(address.text))
        recipients.fault = *fault + FileLineText(line->lineNumber, shownName);
    }
    recipients.envelope.push_back(std::move(address));
  }
  if (recipients.envelope.empty()) ThrowNoAddress(fileName);
  return recipients;
}

// Whether an address of the file needs SMTPUTF8, so that the session must open with EHLO.
// Reading the file through costs little beside a message; an address without an A-label fails
// its own message later.
bool AnyAddressOfFileNeedsSmtpUtf8(const std::string& fileName) {
  AddressFileReader reader(fileName);
  while (const auto line = reader.Next()) {
    try {
      if (AddressOfFileLine(line->text).needsSmtpUtf8) return true;
    } catch (const AddressError&) {
    }
  }
  return false;
}

Recipients RecipientsOf(const std::string& recipient) {
  if (const auto fileName = FileNameAfterPrefix(recipient, 'x')) return AllOfFile(*fileName);
  Recipients recipients;
  if (const auto fileName = FileNameAfterPrefix(recipient, 'y')) {
    recipients.fileName = *fileName;
    recipients.oneMessageEach = std::make_unique<AddressFileReader>(*fileName);
    recipients.firstEach = recipients.oneMessageEach->Next();
    if (!recipients.firstEach) ThrowNoAddress(*fileName);
    recipients.eachNeedsSmtpUtf8 = AnyAddressOfFileNeedsSmtpUtf8(*fileName);
    return recipients;
  }
  recipients.envelope = {OutgoingAddressOf(recipient)};
  recipients.fault = EnvelopeFault(recipients.envelope.front().text);
  return recipients;
}

// Shows the outcomes and counts them. A reason comes from the server or the client: it is
// shown on the line under the text, as what its bytes are, its control characters escaped.
class OutcomeReport {
 public:
  OutcomeReport(MessageBoxes& boxes, int parameterCount)
      : boxes_(boxes), showSuccess_(parameterCount != BatchParameterCount) {}

  void Sent() {
    ++outcome_.sent;
    if (showSuccess_) boxes_.ShowMessage(MessageSentMessage);
  }
  void Failed(const MessageText& text, FailureKind kind, int count = 1) {
    outcome_.failed += count;
    if (kind == FailureKind::permanent) outcome_.permanent += count;
    boxes_.ShowMessage(text);
  }
  // The kind follows from the reason (the client's ErrorMessage).
  void Failed(std::string_view text, std::string_view reason) {
    Failed(text, reason, ClassifyFailure(reason));
  }
  void Failed(std::string_view text, std::string_view reason, FailureKind kind, int count = 1) {
    Failed(MessageText(text).AddLine(MessageText::Foreign(reason)), kind, count);
  }
  const SendOutcome& Outcome() const { return outcome_; }

 private:
  MessageBoxes& boxes_;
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
    report.Failed(SendFailedMessage, NoSmtpUtf8Message, FailureKind::permanent);
  else if (client.MailBlocking())
    report.Sent();
  else
    report.Failed(SendFailedMessage, client.ErrorMessage());
}

// One message per address of a "-y" file, over one connection. A lost connection is opened
// again once; when that fails, or the connection is lost again, or the run is ending (the
// watchdog), one message names the messages not sent instead of one failure per address.
class OneMessageEach {
 public:
  OneMessageEach(AddressFileReader& reader, bool senderNeedsSmtpUtf8, TSyncSmtpCli& client, OutcomeReport& report)
      : reader_(reader), senderNeedsSmtpUtf8_(senderNeedsSmtpUtf8), client_(client), report_(report) {}

  void Send(AddressFileReader::Address first) {
    std::optional<AddressFileReader::Address> current = std::move(first);
    while (current) {
      if (Application().Terminated()) return ReportNotSent(current->lineNumber);
      const Outgoing address = OutgoingOf(current->text);
      if (address.fault) {
        report_.Failed(Numbered(current->lineNumber), *address.fault, FailureKind::permanent);
      } else if (!CanCarry(senderNeedsSmtpUtf8_ || address.needsSmtpUtf8, client_)) {
        report_.Failed(Numbered(current->lineNumber), NoSmtpUtf8Message, FailureKind::permanent);
      } else if (!SendTo(address.text)) {
        if (!client_.Connected()) {
          if (!reconnected_ && !Application().Terminated()) {
            reconnected_ = true;
            if (client_.OpenBlocking()) {
              previousFailed_ = false;  // a new session has no transaction to end
              continue;                 // the same address again
            }
          }
          return ReportNotSent(current->lineNumber);
        }
        report_.Failed(Numbered(current->lineNumber), client_.ErrorMessage());
      }
      current = reader_.Next();
    }
  }

 private:
  // A line of the file as it goes out, or why it cannot.
  struct Outgoing {
    std::string text;
    bool needsSmtpUtf8 = false;
    std::optional<std::string> fault;
  };
  static Outgoing OutgoingOf(const std::string& line) {
    try {
      OutgoingAddress address = AddressOfFileLine(line);
      std::optional<std::string> fault = EnvelopeFault(address.text);
      return {std::move(address.text), address.needsSmtpUtf8, std::move(fault)};
    } catch (const AddressError& error) {
      return {{}, false, std::string(error.what())};
    }
  }

  static std::string Numbered(std::size_t lineNumber) {
    return std::string(NumberedSendFailedMessage) + std::to_string(lineNumber);
  }

  bool SendTo(const std::string& address) {
    // A failed transaction may still be open at the server, which would refuse the next
    // MAIL FROM ("nested MAIL command"): end it first.
    if (previousFailed_ && client_.Connected()) client_.RsetBlocking();
    client_.SetHdrTo(address);
    client_.SetRcptName({address});
    previousFailed_ = !client_.MailBlocking();
    if (!previousFailed_) report_.Sent();
    return !previousFailed_;
  }

  // The message of line firstNumber and every one after it were not sent.
  void ReportNotSent(std::size_t firstNumber) {
    // The client says why; when it has nothing to say, the connection went away between two
    // messages or the run is ending: both are temporary.
    std::string reason = client_.ErrorMessage();
    const FailureKind kind = reason.empty() ? FailureKind::temporary : ClassifyFailure(reason);
    if (reason.empty()) reason = Application().Terminated() ? "426 Timeout" : "connexion perdue";
    std::size_t lastNumber = firstNumber;
    int count = 1;
    while (const auto rest = reader_.Next()) {
      lastNumber = rest->lineNumber;
      ++count;
    }
    std::string text = "Echec lors de l'envoi des messages N\xB0 " + std::to_string(firstNumber);
    if (count > 1) text += " \xE0 " + std::to_string(lastNumber);
    text += " : " + std::to_string(count) + (count > 1 ? " messages non envoy\xE9s" : " message non envoy\xE9");
    report_.Failed(text, reason, kind, count);
  }

  AddressFileReader& reader_;
  bool senderNeedsSmtpUtf8_;
  TSyncSmtpCli& client_;
  OutcomeReport& report_;
  bool reconnected_ = false;
  bool previousFailed_ = false;
};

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
  if (ascii::IsAscii(host)) return host;
  const QByteArray ace = QUrl::toAce(QString::fromUtf8(host.data(), static_cast<qsizetype>(host.size())));
  return ace.isEmpty() ? host : ace.toStdString();
}

// A PEM file of certificates to trust beside the system's store (a private CA). It gets the
// checks of the "-f" files: an ordinary file within the size limit, opened without waiting.
std::string CaFileFromEnvironment() {
  const char* value = std::getenv(CaFileVariable);
  if (value == nullptr || *value == '\0') return "";
  CheckReadableFile(value);
  return value;
}

bool PlaintextAuthAllowedByEnvironment() {
  const char* value = std::getenv(AllowPlaintextAuthVariable);
  return value != nullptr && std::string_view(value) == "1";
}

struct ClearMechanism {
  TSmtpAuthType type;
  const char* name;
  const char* secret;  // what would cross the network in clear
};
constexpr ClearMechanism kMechanismsInClear[] = {
    {smtpAuthPlain, "PLAIN", "le mot de passe"},
    {smtpAuthLogin, "LOGIN", "le mot de passe"},
    {smtpAuthXOAuth2, "XOAUTH2", "le jeton d'acc\xE8s"},
    {smtpAuthOAuthBearer, "OAUTHBEARER", "le jeton d'acc\xE8s"},
};

// The mechanism that sends its secret as it is, whatever the server offers; nothing for none,
// CRAM-MD5 (a keyed digest) and the automatic choice (known only from the server's offer).
const ClearMechanism* MechanismInClear(TSmtpAuthType type) {
  for (const ClearMechanism& mechanism : kMechanismsInClear)
    if (mechanism.type == type) return &mechanism;
  return nullptr;
}

// "Authentification refusée : le mot de passe passerait en clair vers <host> (AUTH LOGIN) ..."
std::string SecretInClearMessage(const ClearMechanism& mechanism, const std::string& host) {
  return "Authentification refus\xE9" "e : " + std::string(mechanism.secret) + " passerait en clair vers " +
         ShownParameter(host) + " (AUTH " + mechanism.name + "). Utiliser smtp+starttls:// ou smtps:// (ou " +
         AllowPlaintextAuthVariable + "=1 pour un ancien relais interne).";
}

// Whether the open failed on a reply to the login (the server's, or the client's own refusal).
bool LoginRefused(const TSyncSmtpCli& client) {
  const std::string& reason = client.ErrorMessage();
  return client.LastStep() == smtpStepAuth && reason.size() >= 3 &&
         std::all_of(reason.begin(), reason.begin() + 3, [](char c) { return c >= '0' && c <= '9'; });
}

// The lines under the failure text when the connection could not be opened: a refused login
// says so before the reply.
MessageText OpenFailureLines(const TSyncSmtpCli& client) {
  if (!LoginRefused(client)) return OpenFailureReason(client);
  // "Authentification refusée : 535 ..."
  return MessageText("Authentification refus\xE9" "e : ").Add(OpenFailureReason(client));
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
  const ServerAddress server = ParseServerAddress(request.server);
  if (!server.ok()) {
    report.Failed(ConnectionFailedMessage, server.error, FailureKind::permanent);
    return report.Outcome();
  }
  if (const auto fault = UserNameFault(request.userName)) {
    report.Failed(ConnectionFailedMessage, *fault, FailureKind::permanent);
    return report.Outcome();
  }
  const std::string host = HostForLookup(server.host);
  client.SetHost(host);
  client.SetPort(server.port);
  client.SetTlsMode(TlsModeFor(server.tls));
  client.SetCaFile(server.tls == ServerTls::none ? std::string() : CaFileFromEnvironment());
  client.SetAllowPlaintextAuth(PlaintextAuthAllowedByEnvironment());
  client.SetUsername(TypedText(request.userName).bytes);
  client.SetHdrSubject(HeaderText(TypedText(request.subject)));
  SmtpTrace* const trace = batch ? batch->trace : nullptr;
  if (trace) trace->Attach(client);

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

  if (batch) {
    PrepareBatchLogin(server.host, request.userName, client, trace);
  } else if (request.authenticate) {
    client.SetAuthType(smtpAuthLogin);
    client.SetPassword(TypedText(request.password).bytes);
  } else {
    client.SetAuthType(smtpAuthNone);
  }

  // What the server would be told wrongly, or the password in clear, is refused before any
  // connection is made.
  if (const auto senderFault = EnvelopeFault(client.FromName())) {
    report.Failed(SendFailedMessage, *senderFault, FailureKind::permanent);
    return report.Outcome();
  }
  if (recipients.fault) {
    report.Failed(SendFailedMessage, *recipients.fault, FailureKind::permanent);
    return report.Outcome();
  }
  const ClearMechanism* inClear = MechanismInClear(client.AuthType());
  if (inClear && server.tls == ServerTls::none && !IsLoopbackHost(server.host) && !client.AllowPlaintextAuth()) {
    report.Failed(std::string(ConnectionFailedMessage) + kLineBreak + SecretInClearMessage(*inClear, host),
                  FailureKind::permanent);
    return report.Outcome();
  }

  if (trace) trace->Note("connexion \xE0 " + host + " port " + server.port);
  try {
    if (!client.OpenBlocking()) {
      // A refused certificate must say so: a user would otherwise take it for a network fault.
      // A batch run gives its reason with every failure: the log of a job is all its user sees.
      if (server.tls == ServerTls::none && !batch && !LoginRefused(client))
        report.Failed(ConnectionFailedMessage, ClassifyFailure(client.ErrorMessage()));
      else
        report.Failed(MessageText(ConnectionFailedMessage).AddLine(OpenFailureLines(client)),
                      ClassifyFailure(client.ErrorMessage()));
    }
    else {
      client.SetDefaultEncoding(BodyEncodingFor(body, client));
      if (recipients.oneMessageEach)
        OneMessageEach(*recipients.oneMessageEach, sender.needsSmtpUtf8, client, report)
            .Send(std::move(*recipients.firstEach));
      else
        SendOneMessage(sender.needsSmtpUtf8 || recipients.NeedSmtpUtf8(), client, report);
    }
  } catch (const std::exception& error) {
    report.Failed(SendErrorMessage, error.what(), FailureKind::permanent);
  } catch (...) {
    report.Failed(SendErrorMessage, FailureKind::permanent);
  }
  client.QuitBlocking();
  return report.Outcome();
}
