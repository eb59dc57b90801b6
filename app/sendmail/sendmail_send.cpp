#include "app/sendmail/sendmail_send.h"

#include <cstdio>

#include "app/report/console_messages.h"
#include "app/text/windows1252.h"

namespace {

constexpr std::string_view kMailFrom = "MAIL FROM:";
constexpr std::string_view kRcptTo = "RCPT TO:";

}  // namespace

std::string XText(std::string_view text) {
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126 || c == '+' || c == '=') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "+%02X", byte);
      encoded += hex;
    } else {
      encoded += c;
    }
  }
  return encoded;
}

// The parameters go after those the client chose (BODY, SMTPUTF8). A command changed so no
// longer matches the one planned for pipelining: the client then sends the transaction one
// command at a time, which only costs round trips.
void SendmailClient::SendCommand(const std::string& command, std::optional<std::string_view> shownAs) {
  if (dsn_.Empty() || !ServerOffers("DSN")) {
    TSyncSmtpCli::SendCommand(command, shownAs);
    return;
  }
  std::string extended = command;
  if (command.starts_with(kMailFrom)) {
    if (!dsn_.ret.empty()) extended += " RET=" + dsn_.ret;
    if (!dsn_.envelopeId.empty()) extended += " ENVID=" + XText(dsn_.envelopeId);
  } else if (command.starts_with(kRcptTo) && !dsn_.notify.empty()) {
    extended += " NOTIFY=" + dsn_.notify;
  }
  TSyncSmtpCli::SendCommand(extended, shownAs);
}

int StatusOfFailure(TSmtpFailureKind kind, TSmtpStep step) {
  switch (kind) {
    case smtpFailureNone:
    case smtpFailureServerTemporary:
    case smtpFailureNetwork:
    case smtpFailureTimeout:
    case smtpFailureAborted:
      return SendmailTryAgain;
    case smtpFailureServerPermanent:
      return step == smtpStepAuth ? SendmailSecretRefused : SendmailRefused;
    case smtpFailureTls:
      return SendmailRefused;
    case smtpFailureLocal:
      switch (step) {
        case smtpStepAuth: return SendmailConfigError;  // no mechanism the settings allow
        case smtpStepMailFrom:
        case smtpStepRcptTo:
        case smtpStepData: return SendmailBadMessage;  // an address or a line that cannot go
        default: return SendmailConfigError;
      }
  }
  return SendmailTryAgain;
}

std::string OneLine(std::string_view text) {
  const std::string utf8 = IsValidUtf8(text) ? std::string(text) : Windows1252ToUtf8(text);
  std::string line;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n') {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else if (byte < 32 || byte == 127) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      line += hex;
    } else {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::optional<SendmailFailure> SendOutgoing(TSyncSmtpCli& client, const Envelope& envelope, OutgoingMessage& message) {
  client.SetOpenWithEhlo(true);  // what the server offers decides BODY, SMTPUTF8, DSN
  client.SetOwnHeaders(true);
  client.SetTrimMessageLines(false);
  client.SetWrapMessageText(false);
  client.MailMessage().clear();
  client.SetDefaultEncoding(message.HoldsEightBit() ? smtpEnc8bit : smtpEnc7bit);
  client.SetFromName(envelope.sender);
  client.SetRcptName(envelope.recipients);
  message.Feed(client);
  struct TakeHandlerBack {
    TSyncSmtpCli& client;
    ~TakeHandlerBack() { client.OnGetData = nullptr; }
  } takeBack{client};

  const bool sent = (client.Connected() || client.OpenBlocking()) && client.MailBlocking();
  if (!sent) {
    const SendmailFailure failure{StatusOfFailure(client.FailureKind(), client.LastStep()), OneLine(client.ErrorMessage())};
    // A refusal leaves the session in order: it ends politely. After a loss or a time-out there
    // is nothing to wait for.
    const bool refused = client.FailureKind() == smtpFailureServerTemporary ||
                         client.FailureKind() == smtpFailureServerPermanent;
    if (client.Connected()) refused ? void(client.QuitBlocking()) : void(client.AbortBlocking());
    return failure;
  }
  client.QuitBlocking();  // the message is accepted: how the session ends changes nothing
  return std::nullopt;
}
