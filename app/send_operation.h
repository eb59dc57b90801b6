// EnvoyerMessage: the program's one send operation. It copies the message request into the
// SMTP client, reads the body or the recipients from the files the request names, opens one
// connection, sends one message (or one per line of a "-y" file) and always ends the
// connection, reporting every outcome as a message box.
//
// The request's body may be "-f" followed by a file name; its recipient "-x" (one message to
// every address of the file) or "-y" (one message per address, over the one connection)
// followed by a file name; the prefixes in any case. The server may carry a port:
// "host:port" or "[ipv6]:port".
#pragma once

#include <string_view>

#include "app/message_boxes.h"
#include "app/smtp_trace.h"
#include "app/message_request.h"
#include "smtp/smtp_blocking_client.h"

// The environment variable naming a PEM file of certificates that a TLS server's certificate
// may be signed by, beside the system's trust store.
inline constexpr const char* CaFileVariable = "QUILLPOST_CA_FILE";

// Outcome texts (Windows-1252).
inline constexpr std::string_view ConnectionFailedMessage = "Impossible d'ouvrir une connexion avec ce serveur";
inline constexpr std::string_view SendFailedMessage = "Echec lors de l'envoi du message";
// "Echec lors de l'envoi du message N° " and the message's number.
inline constexpr std::string_view NumberedSendFailedMessage = "Echec lors de l'envoi du message N\xB0 ";
// "Le message a été envoyé"
inline constexpr std::string_view MessageSentMessage = "Le message a \xE9t\xE9 envoy\xE9";
inline constexpr std::string_view SendErrorMessage = "Erreur lors de l'envoi";

// What a send did; a caller that must tell a scheduler (the exit status) reads it.
struct SendOutcome {
  int sent = 0;    // messages the server accepted
  int failed = 0;  // failure messages shown
  bool Failed() const { return failed > 0; }
};

// The client settings the program sends with: port "smtp", local address "0.0.0.0", the local
// host name in HELO, no authentication, plain text in "iso-8859-1" with 8-bit characters as
// they are, no folding or wrapping, no receipt or priority, straight to the socket, 15 s
// time-out, the application's message pump.
void ApplyDesignTimeSettings(TSyncSmtpCli& client);

// What a batch run adds to a send (none for the window's): the login from the environment,
// "-f-" for the body from standard input, the reason under every failure, and the trace.
struct BatchRun {
  SmtpTrace* trace = nullptr;  // none without QUILLPOST_TRACE
};

// Sends the request through client (which has the design-time settings) and shows each
// outcome in boxes: a failure always, a success only when parameterCount is not the batch
// count. A malformed server is shown as a connection failure, with the reason on the next
// line. After a failed message of a "-y" list the transaction is reset (RSET) before the next
// one while the connection is open, so that one refused address does not fail the rest.
//
// A body file ("-f") is read while the message goes out, never held whole: its first block is
// read before connecting, and a read error later fails the message before its final ".".
//
// A file that cannot be read, or a "-x" file without any address, throws before any
// connection is made (FileReadError or std::runtime_error naming the file); so does, in a
// batch run, a login that cannot be prepared (CredentialsError, NetrcError). Nothing is shown
// for it here: the caller's error box does.
SendOutcome EnvoyerMessage(const MessageRequest& request, int parameterCount, TSyncSmtpCli& client,
                           TMessageBoxes& boxes, const BatchRun* batch = nullptr);
