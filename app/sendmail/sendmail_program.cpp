#include "app/sendmail/sendmail_program.h"

#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QtGlobal>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <random>

#include "app/files/regular_file.h"
#include "app/login/accounts.h"
#include "app/queue/queue_store.h"
#include "app/send/session_settings.h"
#include "app/send/smtp_trace.h"
#include "app/sendmail/address_list.h"
#include "app/sendmail/message_header.h"
#include "app/sendmail/sendmail_account.h"
#include "app/sendmail/sendmail_send.h"

namespace {

void DiscardQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// A failure that ends the face before anything is sent.
struct Stop {
  SendmailFailure failure;
};

[[noreturn]] void StopWith(int status, std::string reason) { throw Stop{{status, std::move(reason)}}; }

// This machine's fully qualified name, else its short name.
std::string HostName() {
  if (std::string qualified = FullyQualifiedHostName(); !qualified.empty()) return qualified;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// The user's login name: the password database's, else $LOGNAME or $USER.
std::string LoginName() {
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_name != nullptr) return entry->pw_name;
  for (const char* variable : {"LOGNAME", "USER"})
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return value;
  return "nobody";
}

bool IsPlainAddress(const std::string& from) { return from.find('@') != std::string::npos && !from.starts_with("*@"); }

// The first mailbox of the message's From, to choose the account by; empty when there is none.
std::string FromHeaderMailbox(const HeaderBlock& header) {
  for (const HeaderField& field : header.fields) {
    if (!field.Is("From")) continue;
    try {
      const auto mailboxes = MailboxesOfAddressList(field.Value());
      if (!mailboxes.empty()) return mailboxes.front();
    } catch (const AddressListError&) {
    }
  }
  return {};
}

std::string NewMessageId(const std::string& domain) {
  std::random_device entropy;
  std::mt19937_64 random((static_cast<std::uint64_t>(entropy()) << 32) ^ entropy());
  char id[96];
  std::snprintf(id, sizeof id, "%llx.%016llx",
                static_cast<unsigned long long>(std::time(nullptr)), static_cast<unsigned long long>(random()));
  return "<" + std::string(id) + "@" + domain + ">";
}

int LocalUtcOffset(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<int>(local.tm_gmtoff);
}

std::unique_ptr<BodyStream> ReadStandardInput(const SendmailOptions& options) {
  try {
    return options.dotEndsInput ? BodyStream::OpenStandardInputToDotLine() : BodyStream::OpenStandardInput();
  } catch (const FileReadError& error) {
    StopWith(SendmailTryAgain, OneLine(error.what()));
  }
}

HeaderBlock ReadHeader(BodyStream& input) {
  try {
    return ReadHeaderBlock([&](std::string& line) { return input.NextLine(line); });
  } catch (const MessageHeaderError& error) {
    StopWith(SendmailBadMessage, std::string("message refusé : ") + error.what());
  } catch (const FileReadError& error) {
    StopWith(SendmailTryAgain, OneLine(error.what()));
  }
}

std::vector<std::string> Recipients(const SendmailOptions& options, const HeaderBlock& header) {
  std::vector<std::string> recipients = options.recipients;
  if (options.recipientsFromHeader) {
    try {
      for (std::string& mailbox : HeaderRecipients(header))
        if (std::find(recipients.begin(), recipients.end(), mailbox) == recipients.end()) recipients.push_back(std::move(mailbox));
    } catch (const MessageHeaderError& error) {
      StopWith(SendmailBadMessage, std::string("message refusé : ") + error.what());
    }
  }
  if (recipients.empty())
    StopWith(SendmailBadMessage, options.recipientsFromHeader ? "aucun destinataire (ni en argument, ni dans To, Cc, Bcc)"
                                                              : "aucun destinataire (en argument, ou -t)");
  return recipients;
}

LoadedAccount ChosenAccount(const SendmailOptions& options, const std::string& senderHint) {
  auto loaded = LoadAccount(options.account, senderHint);
  if (auto* failure = std::get_if<SendmailFailure>(&loaded)) throw Stop{std::move(*failure)};
  return std::get<LoadedAccount>(std::move(loaded));
}

// Keeps message for a flush to send: accepted for later delivery, as sendmail promises. A queue
// that cannot take it leaves the failure to the caller, with both reasons.
void QueueForLater(OutgoingMessage& message, const Envelope& envelope, const SendmailOptions& options,
                   const std::string& accountName, const SendmailFailure& failure) {
  try {
    const std::time_t now = std::time(nullptr);
    QueueEnvelope queued{envelope.sender, envelope.recipients, accountName, options.dsn.notify, options.dsn.ret,
                         options.dsn.envelopeId, 1, failure.reason, now, now};
    message.Rewind();
    const std::string id =
        QueueFolder(DefaultQueueFolder()).Add(queued, [&](std::string_view& line) { return message.NextLine(line); });
    if (options.verbose) std::cerr << "sendmail : message " << id << " mis en file d'attente : " << failure.reason << std::endl;
  } catch (const QueueError& error) {
    StopWith(SendmailTryAgain, failure.reason + " ; mise en file d'attente impossible : " + error.what());
  }
}

int Run(char* programName, const SendmailOptions& options) {
  std::unique_ptr<BodyStream> input = ReadStandardInput(options);
  const HeaderBlock header = ReadHeader(*input);
  const std::vector<std::string> recipients = Recipients(options, header);
  const bool nullSender = options.envelopeSender == "<>";
  const LoadedAccount loaded =
      ChosenAccount(options, options.envelopeSender && !nullSender ? *options.envelopeSender : FromHeaderMailbox(header));
  const Account& account = loaded.account;
  const std::string hostName = HostName();
  const std::string userAddress = LoginName() + "@" + hostName;
  const std::string sender =
      options.envelopeSender ? *options.envelopeSender : IsPlainAddress(account.from) ? account.from : userAddress;

  int qtArgc = 1;
  QCoreApplication application(qtArgc, &programName);
  SendmailClient client;
  std::optional<SmtpTrace> trace;
  if (const auto failure = SetUpClient(client, account, options.dsn, options.verbose, trace)) throw Stop{*failure};

  const std::time_t now = std::time(nullptr);
  const HeaderAdditions additions{DateFieldValue(now, LocalUtcOffset(now)),
                                  NewMessageId(client.SignOn().empty() ? hostName : client.SignOn()),
                                  nullSender ? userAddress : sender, options.fullName};
  try {
    OutgoingMessage message(OutgoingHeaderLines(header, additions), std::move(input), header.linesTaken);
    const Envelope envelope{sender, recipients};
    if (const auto failure = SendOutgoing(client, envelope, message)) {
      if (failure->status != SendmailTryAgain || !loaded.queues) throw Stop{*failure};
      QueueForLater(message, envelope, options, account.name, *failure);
    }
  } catch (const FileReadError& error) {
    StopWith(SendmailTryAgain, OneLine(error.what()));
  }
  return SendmailSent;
}

}  // namespace

std::optional<std::vector<std::string>> SendmailArguments(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return std::nullopt;
  int first = 0;
  if (std::filesystem::path(argv[0]).filename() == "sendmail")
    first = 1;
  else if (argc >= 2 && std::strcmp(argv[1], "--sendmail") == 0)
    first = 2;
  else
    return std::nullopt;
  return std::vector<std::string>(argv + first, argv + argc);
}

std::variant<SendmailOptions, int> SendmailCommand(const std::vector<std::string>& arguments) {
  QuietQt();
  auto parsed = ParseSendmailOptions(arguments);
  if (const auto* fault = std::get_if<UsageFault>(&parsed)) {
    std::cerr << "sendmail : " << fault->reason << " ; " << SendmailUsageLine() << std::endl;
    return SendmailUsage;
  }
  return std::get<SendmailOptions>(std::move(parsed));
}

void QuietQt() {
  qInstallMessageHandler(DiscardQtMessage);
  qputenv("QT_NO_GLIB", "1");
}

int RunSendmail(char* programName, const SendmailOptions& options) {
  try {
    return Run(programName, options);
  } catch (const Stop& stop) {
    std::cerr << "sendmail : " << stop.failure.reason << std::endl;
    return stop.failure.status;
  }
}
