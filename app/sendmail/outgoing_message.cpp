#include "app/sendmail/outgoing_message.h"

#include <algorithm>

#include "smtp/smtp_client.h"

namespace {

// Every byte is or-ed in, without a branch per byte, so that the compiler can take a vector's
// width at a time: the whole input of a large message goes through here.
bool HasEightBitByte(std::string_view bytes) {
  unsigned char any = 0;
  for (const char c : bytes) any |= static_cast<unsigned char>(c);
  return (any & 0x80) != 0;
}

}  // namespace

OutgoingMessage::OutgoingMessage(std::vector<std::string> headerLines, std::unique_ptr<BodyStream> input,
                                 std::size_t headerLinesTaken)
    : headerLines_(std::move(headerLines)), input_(std::move(input)), headerLinesTaken_(headerLinesTaken) {
  eightBit_ = std::any_of(headerLines_.begin(), headerLines_.end(), [](const std::string& l) { return HasEightBitByte(l); });
  input_->Restart();
  input_->ReadRest([this](std::string_view block) { eightBit_ = eightBit_ || HasEightBitByte(block); });
  StartBody();
}

// The input from its first line after the header.
void OutgoingMessage::StartBody() {
  input_->Restart();
  for (std::size_t skipped = 0; skipped < headerLinesTaken_ && input_->NextLine(bodyLine_); ++skipped) {
  }
}

void OutgoingMessage::Rewind() {
  ended_ = false;
  nextHeaderLine_ = 0;
  StartBody();
}

bool OutgoingMessage::NextLine(std::string_view& line) {
  if (ended_) {
    ended_ = false;
    nextHeaderLine_ = 0;
    StartBody();
  }
  if (nextHeaderLine_ < headerLines_.size()) {
    line = headerLines_[nextHeaderLine_++];
    return true;
  }
  if (!input_->NextLine(bodyLine_)) {
    ended_ = true;
    return false;
  }
  line = bodyLine_;
  return true;
}

bool OutgoingMessage::NextLines(std::string_view& lines, bool& headerLine) {
  if (ended_) Rewind();
  headerLine = nextHeaderLine_ < headerLines_.size();
  if (headerLine) {
    lines = headerLines_[nextHeaderLine_++];
    return true;
  }
  if (!input_->NextLines(lines)) {
    ended_ = true;
    return false;
  }
  return true;
}

// A read error throws out of the handler: the client then fails the message before its final
// ".", so that no truncated message is delivered.
void OutgoingMessage::Feed(TCustomSmtpClient& client) {
  client.OnGetData = [this](TCustomSmtpClient& sender, int, char*, int, bool& more) {
    std::string_view lines;
    bool headerLine = false;
    more = NextLines(lines, headerLine);
    if (!more) return;
    if (headerLine)
      sender.SetDataLine(lines);
    else
      sender.SetDataLines(lines);
  };
}
