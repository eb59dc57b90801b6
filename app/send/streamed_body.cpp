#include "app/send/streamed_body.h"

StreamedBody::StreamedBody(std::unique_ptr<BodyStream> stream, TCustomSmtpClient& client)
    : stream_(std::move(stream)), client_(client) {
  client_.OnGetData = [this](TCustomSmtpClient& sender, int lineNum, char*, int, bool& more) {
    NextLine(sender, lineNum, more);
  };
}

StreamedBody::~StreamedBody() { client_.OnGetData = nullptr; }

// A read error throws: the client then fails the message before its final ".", so that no
// truncated message is delivered.
void StreamedBody::NextLine(TCustomSmtpClient& sender, int lineNum, bool& more) {
  if (lineNum == 1 && stream_->Started()) stream_->Restart();
  more = stream_->NextLine(line_);
  if (more) sender.SetDataLine(line_);
}
