/*
 * Runs the sendmail face. After the arguments are picked from argv and parsed, Run reads the
 * header from standard input, gathers recipients and, when the system configuration cannot be
 * read, drops the message for root. Otherwise it chooses an account, sets up an SMTP client, adds
 * Date, Message-ID and sender fields, and sends. Helpers end the run by throwing Stop, which
 * RunSendmail turns into a line on standard error and a status. A temporary failure through a
 * queuing account stores the message instead. QueuedDrop turns a dropped message into root's queue
 * envelope.
 */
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
#include "app/queue/drop_folder.h"
#include "app/queue/queue_store.h"
#include "app/send/session_settings.h"
#include "app/send/smtp_trace.h"
#include "app/sendmail/address_list.h"
#include "app/sendmail/message_header.h"
#include "app/sendmail/sendmail_account.h"
#include "app/sendmail/sendmail_send.h"

namespace {

// Installed by QuietQt so Qt's log messages never reach standard error.
void DiscardQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// A failure that ends the face before anything is sent.
struct Stop {
  SendmailFailure failure;
};

// Throwing lets helpers deep inside Run end it directly; RunSendmail catches the Stop.
[[noreturn]] void StopWith(int status, std::string reason) { throw Stop{{status, std::move(reason)}}; }

// This machine's fully qualified name, else its short name.
std::string HostName() {
  if (std::string qualified = FullyQualifiedHostName(); !qualified.empty()) return qualified;
  char name[256] = {};
  // The buffer starts zeroed and gethostname gets one byte less, so the name stays terminated even
  // when truncated; a failure or empty name gives "localhost".
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// The name of the user uid: the password database's, else "uid N".
std::string UserName(uid_t uid) {
  if (const passwd* entry = ::getpwuid(uid); entry != nullptr && entry->pw_name != nullptr) return entry->pw_name;
  return "uid " + std::to_string(uid);
}

// The user's login name: the password database's, else $LOGNAME or $USER.
std::string LoginName() {
  // The password entry for the real uid wins; the variables only serve when it has none, and
  // "nobody" when both are unset or empty.
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_name != nullptr) return entry->pw_name;
  for (const char* variable : {"LOGNAME", "USER"})
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return value;
  return "nobody";
}

// Plain means holding '@' and not starting with "*@": "me@x" is plain, while "*@x" and "me" are
// not.
bool IsPlainAddress(const std::string& from) { return from.find('@') != std::string::npos && !from.starts_with("*@"); }

// The first mailbox of the message's From, to choose the account by; empty when there is none.
std::string FromHeaderMailbox(const HeaderBlock& header) {
  for (const HeaderField& field : header.fields) {
    if (!field.Is("From")) continue;
    // A From that does not parse, or yields no mailbox, is skipped and the next From field is
    // tried.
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
  // The generator is seeded from two random_device draws, the first shifted 32 bits; the id is the
  // time in hex, a dot, and 16 hex digits of one draw.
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
    // StopWith never returns, so nothing follows the catch.
    StopWith(SendmailTryAgain, OneLine(error.what()));
  }
}

HeaderBlock ReadHeader(BodyStream& input) {
  try {
    // A malformed header is refused as a bad message, while a read failure is temporary.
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
      // With -t the header's recipients follow those of the command line, skipping exact
      // duplicates: argument a@x with To: a@x, b@x gives a@x, b@x.
      for (std::string& mailbox : HeaderRecipients(header))
        if (std::find(recipients.begin(), recipients.end(), mailbox) == recipients.end()) recipients.push_back(std::move(mailbox));
    } catch (const MessageHeaderError& error) {
      StopWith(SendmailBadMessage, std::string("message refusé : ") + error.what());
    }
  }
  // With no recipient the run stops before any account is loaded or connection made.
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
    // The failed send may already have read the message; Rewind lets Add read it from the start.
    message.Rewind();
    const std::string id =
        QueueFolder(DefaultQueueFolder()).Add(queued, [&](std::string_view& line) { return message.NextLine(line); });
    if (options.verbose) std::cerr << "sendmail : message " << id << " mis en file d'attente : " << failure.reason << std::endl;
  } catch (const QueueError& error) {
    // When the queue cannot take the message, the run still ends with the temporary status, and
    // the reason joins both causes.
    StopWith(SendmailTryAgain, failure.reason + " ; mise en file d'attente impossible : " + error.what());
  }
}

// The account asked for: -a, else $QUILLPOST_ACCOUNT; empty when none.
std::string AccountAsked(const SendmailOptions& options) {
  if (!options.account.empty()) return options.account;
  const char* variable = std::getenv(AccountVariable);
  // Taken from the user's environment now, since root's flush will run with its own.
  return variable != nullptr ? variable : "";
}

// Hands the message to root's flush through the drop folder, completed as it would be sent:
// for a user whose run finds the system's configuration file and may not read it.
int DropForRoot(const SendmailOptions& options, const HeaderBlock& header, std::unique_ptr<BodyStream> input,
                const std::vector<std::string>& recipients, const std::string& systemFile) {
  const std::filesystem::path folder = DropFolderPath();
  const std::string unreadable = "le fichier de configuration du système " + OneLine(systemFile) +
                                 " ne peut être lu (permission refusée)";
  std::error_code error;
  // The error_code form does not throw: a missing or unreachable folder gives false and the
  // configuration status.
  if (!std::filesystem::is_directory(folder, error))
    StopWith(SendmailConfigError, unreadable + " et le dossier de dépôt " + OneLine(folder.string()) + " n'existe pas");
  const std::string hostName = HostName();
  const std::string userAddress = LoginName() + "@" + hostName;
  // "<>" is the null reverse-path, not a sender for the header, so the user's address is used
  // there.
  const bool senderGiven = options.envelopeSender && *options.envelopeSender != "<>";
  // An absent -f is recorded as an empty sender, which QueuedDrop later fills from the account.
  const DropEnvelope drop{options.envelopeSender.value_or(""), FromHeaderMailbox(header), recipients,
                          AccountAsked(options), options.dsn.notify, options.dsn.ret, options.dsn.envelopeId};
  try {
    // Root's flush reads it as strictly: what it would refuse is refused here, where it is seen.
    ReadDropEnvelopeText(WriteDropEnvelopeText(drop));
  } catch (const QueueError& refused) {
    StopWith(SendmailBadMessage, std::string("message refusé : ") + refused.what());
  }
  const std::time_t now = std::time(nullptr);
  // No client exists on this path, so the Message-ID takes this host's name.
  const HeaderAdditions additions{DateFieldValue(now, LocalUtcOffset(now)), NewMessageId(hostName),
                                  senderGiven ? *options.envelopeSender : userAddress, options.fullName};
  try {
    OutgoingMessage message(OutgoingHeaderLines(header, additions), std::move(input), header.linesTaken);
    const std::string name = DropMessage(folder, drop, [&](std::string_view& line) { return message.NextLine(line); });
    if (options.verbose)
      std::cerr << "sendmail : message déposé (" << OneLine((folder / name).string())
                << ") ; le compte du système l'enverra" << std::endl;
  } catch (const DropTooLarge& refused) {
    StopWith(SendmailBadMessage, std::string("message refusé : ") + refused.what());
  } catch (const QueueError& failure) {
    StopWith(SendmailTryAgain, unreadable + " ; dépôt impossible : " + failure.what());
  } catch (const FileReadError& failure) {
    StopWith(SendmailTryAgain, OneLine(failure.what()));
  }
  return SendmailSent;
}

int Run(char* programName, const SendmailOptions& options) {
  std::unique_ptr<BodyStream> input = ReadStandardInput(options);
  const HeaderBlock header = ReadHeader(*input);
  const std::vector<std::string> recipients = Recipients(options, header);
  // This check comes after the header and recipients, so a message without recipients is refused
  // before the drop folder or any account is tried.
  if (const auto systemFile = UnreadableSystemConfig())
    return DropForRoot(options, header, std::move(input), recipients, *systemFile);
  const bool nullSender = options.envelopeSender == "<>";
  const LoadedAccount loaded =
      ChosenAccount(options, options.envelopeSender && !nullSender ? *options.envelopeSender : FromHeaderMailbox(header));
  const Account& account = loaded.account;
  const std::string hostName = HostName();
  const std::string userAddress = LoginName() + "@" + hostName;
  // The envelope sender is -f as given (even "<>"), else the account's from when plain, else
  // login@host; an account from "*@x" gives login@host.
  const std::string sender =
      options.envelopeSender ? *options.envelopeSender : IsPlainAddress(account.from) ? account.from : userAddress;

  // QCoreApplication keeps references to argc and argv, so qtArgc must outlive it; only the
  // program name is passed.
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
      // Only a temporary failure through a queuing account is kept; any other failure ends the run
      // with its own status.
      if (failure->status != SendmailTryAgain || !loaded.queues) throw Stop{*failure};
      // Once queued, the run still ends with SendmailSent.
      QueueForLater(message, envelope, options, account.name, *failure);
    }
  } catch (const FileReadError& error) {
    StopWith(SendmailTryAgain, OneLine(error.what()));
  }
  return SendmailSent;
}

}  // namespace

std::optional<std::vector<std::string>> SendmailArguments(int argc, char** argv) {
  // "/usr/sbin/sendmail -t" gives ["-t"], "quillpost --sendmail -t" also gives ["-t"], and any
  // other start is not the face.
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
  // Qt is quietened first, so no Qt message can come before the face's own.
  QuietQt();
  auto parsed = ParseSendmailOptions(arguments);
  if (const auto* fault = std::get_if<UsageFault>(&parsed)) {
    std::cerr << "sendmail : " << fault->reason << " ; " << SendmailUsageLine() << std::endl;
    // The reason and the usage go out on one line, and the usage status is returned.
    return SendmailUsage;
  }
  return std::get<SendmailOptions>(std::move(parsed));
}

void QuietQt() {
  qInstallMessageHandler(DiscardQtMessage);
  // QT_NO_GLIB makes Qt run its own event loop rather than GLib's.
  qputenv("QT_NO_GLIB", "1");
}

QueueEnvelope QueuedDrop(const DroppedMessage& drop) {
  const DropEnvelope& dropped = drop.envelope;
  const std::string owner = UserName(drop.owner);
  const std::time_t now = std::time(nullptr);
  QueueEnvelope queued{dropped.sender, dropped.recipients, dropped.account, dropped.notify, dropped.ret,
                       dropped.envelopeId, 0, {}, now, 0, owner + " (uid " + std::to_string(drop.owner) + ")"};
  // A sender given with the drop, "<>" included, is kept as it is.
  if (!queued.sender.empty()) return queued;
  // The sender the user's own run would have taken, had it read the file.
  const std::string ownerAddress = owner + "@" + HostName();
  // Root can read the file, so it loads the account the user asked for with the From hint; when
  // none fits, the owner at this host becomes the sender and the account stays as dropped.
  auto loaded = LoadAccount(dropped.account, dropped.fromHint);
  if (const auto* chosen = std::get_if<LoadedAccount>(&loaded)) {
    queued.account = chosen->account.name;
    queued.sender = IsPlainAddress(chosen->account.from) ? chosen->account.from : ownerAddress;
  } else {
    queued.sender = ownerAddress;
  }
  return queued;
}

int RunSendmail(char* programName, const SendmailOptions& options) {
  try {
    return Run(programName, options);
  } catch (const Stop& stop) {
    // Every Stop ends here: its reason after the "sendmail : " prefix, then its status.
    std::cerr << "sendmail : " << stop.failure.reason << std::endl;
    return stop.failure.status;
  }
}
