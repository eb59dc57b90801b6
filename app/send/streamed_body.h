// A body file (or standard input) handed to the client while the message goes out, as many
// whole lines at a time as a block read holds, through its OnGetData event: the client's own
// list of lines stays empty, so that no body is ever held whole. Each message sent reads the
// body from its first line.
#pragma once

#include <memory>
#include <string>

#include "app/files/body_stream.h"
#include "smtp/smtp_client.h"

class StreamedBody {
 public:
  // Feeds client's messages from stream until the object ends, which takes its handler back.
  StreamedBody(std::unique_ptr<BodyStream> stream, TCustomSmtpClient& client);
  ~StreamedBody();
  StreamedBody(const StreamedBody&) = delete;
  StreamedBody& operator=(const StreamedBody&) = delete;

 private:
  void NextLines(TCustomSmtpClient& sender, int lineNum, bool& more);

  std::unique_ptr<BodyStream> stream_;
  TCustomSmtpClient& client_;
};
