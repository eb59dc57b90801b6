// The body of a request as the client sends it: its text as the client's lines, or its file
// streamed to the client, with what its bytes are and how they are declared.
#pragma once

#include <memory>
#include <string>

#include "app/send/batch_run.h"
#include "app/send/streamed_body.h"
#include "smtp/smtp_blocking_client.h"

// The body: its text as the client's lines, or its file ("-f", or "-f-" for standard input in
// a batch run) streamed to the client, with what its bytes are.
struct PreparedBody {
  std::unique_ptr<StreamedBody> streamed;
  std::string charset;
  bool eightBit = false;
  bool longLine = false;  // a line longer than the wire takes
};

// The body (text, "-f" and a file name, or "-f-" for standard input in a batch run) read once
// for what it holds and handed to client: nothing is sent yet. Throws FileReadError.
PreparedBody PrepareBody(const std::string& body, const BatchRun* batch, TSyncSmtpCli& client);

// An 8-bit body is always declared: as 8bit where the server offered 8BITMIME, else as
// quoted-printable. An ASCII body goes as it always has, unless a line is longer than the wire
// takes.
TSmtpDefaultEncoding BodyEncodingFor(const PreparedBody& body, const TSyncSmtpCli& client);
