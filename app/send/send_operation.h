// SendRequest: the program's one send operation. It copies the message request into the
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

#include "app/report/message_boxes.h"
#include "app/request/message_request.h"
#include "app/send/batch_run.h"
#include "app/send/outcome_report.h"
#include "app/send/smtp_trace.h"
#include "smtp/smtp_blocking_client.h"

// The environment variable naming a PEM file of certificates that a TLS server's certificate
// may be signed by, beside the system's trust store.
inline constexpr const char* CaFileVariable = "QUILLPOST_CA_FILE";
// Set to 1, allows AUTH PLAIN and LOGIN over an unencrypted connection to a host other than
// loopback (an old internal relay); otherwise such a send is refused before connecting.
inline constexpr const char* AllowPlaintextAuthVariable = "QUILLPOST_ALLOW_PLAINTEXT_AUTH";

// The client settings the program sends with: port "smtp", local address "0.0.0.0", the local
// host name in HELO, no authentication, plain text in "iso-8859-1" with 8-bit characters as
// they are, no folding or wrapping, no receipt or priority, straight to the socket, 15 s
// time-out (10 minutes for the reply to a message's final "."; both shortened by
// QUILLPOST_TIME_SCALE), the application's message pump. Each send then labels its own texts.
void ApplyDesignTimeSettings(TSyncSmtpCli& client);

// Sends the request through client (which has the design-time settings) and shows each
// outcome in boxes: a failure always, a success only when parameterCount is not the batch
// count. A connection that cannot be opened is shown with its reason on the next line (the
// system's error, the refused certificate, the server's reply; a refused login says so). A
// malformed server is shown as a connection failure too, with the reason on the next line; so
// is a login that would send the password in clear to a host other than loopback (unless
// QUILLPOST_ALLOW_PLAINTEXT_AUTH=1). A sender or recipient whose mailbox cannot go
// into the envelope (empty, or holding a space, an angle bracket or a control character) fails
// the send before any connection; in a "-y" file it fails its own message only.
//
// The texts go out labelled with what their bytes are (outgoing_text.h): the body in its
// charset, declared quoted-printable when it holds 8-bit bytes (8bit where the server offered
// 8BITMIME); the subject and display names as encoded words; domains as A-labels. An address
// whose local part is not ASCII needs SMTPUTF8: the session then opens with EHLO, and a
// server that does not offer it gets nothing of that message (NoSmtpUtf8Message).
//
// Address files: blank lines are skipped; a "-x" file holds at most MaxRecipientsPerMessage
// addresses; a "-y" file is read as its messages go, each numbered by its line in the file.
// After a failed message of a "-y" list the transaction is reset (RSET) before the next one
// while the connection is open, so that one refused address does not fail the rest; a lost
// connection is opened again once, and when that does not hold, one message names the
// messages not sent.
//
// A file that cannot be read (also QUILLPOST_CA_FILE's), an address file without any address
// or with too many, or a domain (of the sender, the recipient or a "-x" file) without an
// A-label throws before any connection is made (FileReadError, AddressError or
// std::runtime_error naming the file or the domain); nothing is shown for it here: the
// caller's error box does. In a "-y" file such an address fails its own message only.
//
// A body file ("-f") is read while the message goes out, never held whole: it is read through
// once before connecting, to learn its charset and longest line, and a read error later fails
// the message before its final ".". Standard input ("-f-") is first read to its end
// (BodyStream::OpenStandardInput), the watchdog paused meanwhile, then goes as a file does.
//
// In a batch run, a login that cannot be prepared (CredentialsError, NetrcError) also throws
// before any connection.
SendOutcome SendRequest(const MessageRequest& request, int parameterCount, TSyncSmtpCli& client,
                           MessageBoxes& boxes, const BatchRun* batch = nullptr);
