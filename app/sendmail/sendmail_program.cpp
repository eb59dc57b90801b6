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
#include "app/login/credentials.h"
#include "app/send/account_session.h"
#include "app/send/session_settings.h"
#include "app/send/smtp_trace.h"
#include "app/send/time_limits.h"
#include "app/sendmail/address_list.h"
#include "app/sendmail/message_header.h"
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

Account ChosenAccount(const SendmailOptions& options, const std::string& senderHint) {
  const std::optional<std::string> path = FindConfigFile();
  if (!path)
    StopWith(SendmailConfigError, std::string("aucun fichier de configuration ($") + ConfigFileVariable +
                                      ", ~/.config/quillpost/config, /etc/quillpost.conf)");
  try {
    const AccountsFile file = ReadAccountsFile(*path);
    std::string name = options.account;
    if (name.empty())
      if (const char* variable = std::getenv(AccountVariable); variable != nullptr) name = variable;
    const Account* account = ChooseAccount(file, name, senderHint);
    if (account == nullptr)
      StopWith(SendmailConfigError, "aucun compte de " + OneLine(*path) + " ne convient (ni -a, ni from, ni default)");
    return *account;
  } catch (const ConfigError& error) {
    StopWith(SendmailConfigError, OneLine(error.what()));
  }
}

int Run(char* programName, const SendmailOptions& options) {
  std::unique_ptr<BodyStream> input = ReadStandardInput(options);
  const HeaderBlock header = ReadHeader(*input);
  const std::vector<std::string> recipients = Recipients(options, header);
  const bool nullSender = options.envelopeSender == "<>";
  const Account account =
      ChosenAccount(options, options.envelopeSender && !nullSender ? *options.envelopeSender : FromHeaderMailbox(header));
  const std::string hostName = HostName();
  const std::string userAddress = LoginName() + "@" + hostName;
  const std::string sender =
      options.envelopeSender ? *options.envelopeSender : IsPlainAddress(account.from) ? account.from : userAddress;

  int qtArgc = 1;
  QCoreApplication application(qtArgc, &programName);
  SendmailClient client;
  client.SetDsn(options.dsn);
  const TimeLimits limits = ProgramTimeLimits();
  client.SetTimeout(limits.replySeconds);
  client.SetDataEndTimeout(limits.dataEndSeconds);
  std::optional<SmtpTrace> trace;
  if (options.verbose || TraceRequested()) trace.emplace(std::cerr).Attach(client);
  try {
    ApplyAccount(account, client, trace ? &*trace : nullptr);
  } catch (const CredentialsError& error) {
    StopWith(SendmailSecretRefused, OneLine(error.what()));
  } catch (const std::exception& error) {
    StopWith(SendmailConfigError, OneLine(error.what()));
  }

  const std::time_t now = std::time(nullptr);
  const HeaderAdditions additions{DateFieldValue(now, LocalUtcOffset(now)),
                                  NewMessageId(client.SignOn().empty() ? hostName : client.SignOn()),
                                  nullSender ? userAddress : sender, options.fullName};
  try {
    OutgoingMessage message(OutgoingHeaderLines(header, additions), std::move(input), header.linesTaken);
    if (const auto failure = SendOutgoing(client, Envelope{sender, recipients}, message)) throw Stop{*failure};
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

int RunSendmail(char* programName, const std::vector<std::string>& arguments) {
  qInstallMessageHandler(DiscardQtMessage);
  qputenv("QT_NO_GLIB", "1");
  const auto parsed = ParseSendmailOptions(arguments);
  if (const auto* fault = std::get_if<UsageFault>(&parsed)) {
    std::cerr << "sendmail : " << fault->reason << " ; " << SendmailUsageLine() << std::endl;
    return SendmailUsage;
  }
  try {
    return Run(programName, std::get<SendmailOptions>(parsed));
  } catch (const Stop& stop) {
    std::cerr << "sendmail : " << stop.failure.reason << std::endl;
    return stop.failure.status;
  }
}
