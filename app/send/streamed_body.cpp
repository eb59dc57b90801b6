#include "app/send/streamed_body.h"

StreamedBody::StreamedBody(std::unique_ptr<BodyStream> stream, TCustomSmtpClient& client)
    : stream_(std::move(stream)), client_(client) {
  client_.OnGetData = [this](TCustomSmtpClient& sender, int lineNum, char*, int, bool& more) {
    NextLines(sender, lineNum, more);
  };
}

StreamedBody::~StreamedBody() { client_.OnGetData = nullptr; }

// A read error throws: the client then fails the message before its final ".", so that no
// truncated message is delivered.
void StreamedBody::NextLines(TCustomSmtpClient& sender, int lineNum, bool& more) {
  if (lineNum == 1 && stream_->Started()) stream_->Restart();
  std::string_view lines;
  more = stream_->NextLines(lines);
  if (more) sender.SetDataLines(lines);
}
