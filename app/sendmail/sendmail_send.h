// The send of the sendmail face on a client that is set up already (server, TLS, login): the
// envelope, then the message as it was given, through the client's streaming path, and the exit
// status its outcome means.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sendmail/outgoing_message.h"
#include "app/sendmail/sendmail_options.h"
#include "app/sendmail/sendmail_status.h"
#include "smtp/smtp_blocking_client.h"

// The client of the face: the blocking client that also asks for delivery status notifications
// when the server offers DSN (RFC 3461): RET and ENVID after MAIL FROM, NOTIFY after each RCPT
// TO. A server that does not offer it gets the commands as they are.
class SendmailClient : public TSyncSmtpCli {
 public:
  void SetDsn(DsnRequest dsn) { dsn_ = std::move(dsn); }
  const DsnRequest& Dsn() const { return dsn_; }

 protected:
  void SendCommand(const std::string& command, std::optional<std::string_view> shownAs = std::nullopt) override;

 private:
  DsnRequest dsn_;
};

// text as xtext (RFC 3461): "+" and "=", controls, space and bytes above 126 as "+XX".
std::string XText(std::string_view text);

struct Envelope {
  std::string sender;  // an address, or "<>"
  std::vector<std::string> recipients;
};

// Sends message to the envelope's recipients over client (connecting and logging in first when
// it is not connected), then ends the session. The body goes out as given, line ends CR LF,
// dot-stuffed; BODY=8BITMIME when it holds 8-bit bytes and the server offers it. Nothing when
// the message was accepted, else why not and the status that tells it.
std::optional<SendmailFailure> SendOutgoing(TSyncSmtpCli& client, const Envelope& envelope, OutgoingMessage& message);

// The status of client's recorded failure, from its kind and the step it failed at.
int StatusOfFailure(TSmtpFailureKind kind, TSmtpStep step);

// text (bytes from the server or the library: UTF-8 when valid, else Windows-1252) as one line
// of UTF-8, control characters escaped.
std::string OneLine(std::string_view text);
