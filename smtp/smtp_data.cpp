// Transmission of the message data: DATA, then the header and body lines one at a time (or as
// many at once as the get-data hook hands over), each produced only when the socket has taken
// the previous one, then the final ".".
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "smtp/smtp_engine_parts.h"
#include "smtp/smtp_codes.h"

namespace {

// Room a header-line hook always has to extend the line in place (a Content-Transfer-Encoding
// line, for instance), however long the entry.
constexpr std::size_t kHeaderLineRoom = 256;

// Where c comes first in text from position from on; text's size when nowhere.
std::size_t FindByte(std::string_view text, char c, std::size_t from) {
  if (from >= text.size()) return text.size();
  const void* found = std::memchr(text.data() + from, c, text.size() - from);
  return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : text.size();
}

// Hands the line as it goes on the wire to put(std::string_view), piece by piece, without its
// final CR LF. Every line break inside it (CR LF, a lone LF or a lone CR) becomes CR LF, so that
// no bare CR or LF reaches the server; of the physical lines this gives, a body line starting
// with "." gets a second one in front (dot-stuffing), and a header line made of "." alone
// becomes "..": no line can end the message early. What needs no change goes as views of line
// itself, in runs as long as they come: lines already ended by CR LF cost two memchr each.
template <typename Put>
void PutWireForm(std::string_view line, bool bodyLine, Put put) {
  std::size_t runStart = 0;   // the first byte not handed over yet
  std::size_t lineStart = 0;  // the physical line being looked at
  std::size_t nextCr = FindByte(line, '\r', 0);
  std::size_t nextLf = FindByte(line, '\n', 0);
  for (;;) {
    const std::size_t lineEnd = std::min(nextCr, nextLf);
    const bool dotFirst = lineStart < line.size() && line[lineStart] == '.';
    if (dotFirst && (bodyLine || lineEnd == lineStart + 1)) {
      put(line.substr(runStart, lineStart - runStart));
      put(".");
      runStart = lineStart;
    }
    if (lineEnd == line.size()) break;
    if (line[lineEnd] == '\r' && lineEnd + 1 < line.size() && line[lineEnd + 1] == '\n') {
      lineStart = lineEnd + 2;  // already as the wire wants it: the run goes on
    } else {
      put(line.substr(runStart, lineEnd - runStart));
      put("\r\n");
      lineStart = runStart = lineEnd + 1;
    }
    if (nextCr < lineStart) nextCr = FindByte(line, '\r', lineStart);
    if (nextLf < lineStart) nextLf = FindByte(line, '\n', lineStart);
  }
  put(line.substr(runStart));
}

}  // namespace

// --- Starting ------------------------------------------------------------------------------------

// Checked before anything of the message is prepared, so that a call made while a transfer runs
// leaves that transfer untouched.
void TCustomSmtpClient::CheckDataCanStart() const {
  if (SendMode() == smtpToStream) return;  // the server is not involved
  CheckReady();
  if (!d_->connected_) throw SmtpException(smtp_text::NotConnected);
}

void TCustomSmtpClient::Data() {
  CheckDataCanStart();
  d_->lineNumber_ = 0;
  d_->moreData_ = true;
  d_->nextHeaderLine_ = 0;
  ComposeHeader();
  d_->currentStep_ = smtpStepData;
  if (SendMode() == smtpToStream) {
    SendNextLine();
    return;
  }
  // The reply to DATA, then the reply to the final ".".
  Private::StartRequest(*this, smtpData, "DATA", {354},
                        std::make_shared<Private::ReplySteps>(
                            *this, std::vector<Private::ReplySteps::Step>{
                                       [this](const SmtpReply& reply) { DataAccepted(reply); },
                                       [this](const SmtpReply& reply) {
                                         Private::MessageEndAnswered(*this, reply);
                                       }}),
                        std::nullopt);
}

void TCustomSmtpClient::DataAccepted(const SmtpReply& reply) {
  if (!reply.Accepted()) {
    FinishRequest(static_cast<std::uint16_t>(reply.result));
    return;
  }
  // No reply is awaited until the final "." has gone out: a line the server sends meanwhile,
  // even in the same read as the 354, must not be judged as the answer to DATA.
  d_->awaited_ = AwaitedReply::NoneUntilMessageEnd;
  SendNextLine();
}

// Without a handler there is no further body line.
void TCustomSmtpClient::FireGetData(int lineNum, char* msgLine, int maxLen, bool& more) {
  if (OnGetData)
    OnGetData(*this, lineNum, msgLine, maxLen, more);
  else
    more = false;
}

// --- One line at a time --------------------------------------------------------------------------

void TCustomSmtpClient::SocketDataSent(std::uint16_t /*errCode*/) {
  SendNextLine();
}

// A failure while a line is produced or put out (a hook that throws, a stream that cannot be
// written) fails the message instead of letting a truncated one pass for complete.
void TCustomSmtpClient::SendNextLine() {
  try {
    ProduceNextLine();
  } catch (const std::exception& e) {
    FailMessage(e.what());
  } catch (...) {
    FailMessage("Unknown error while producing a message line");
  }
}

void TCustomSmtpClient::ProduceNextLine() {
  if (!DataCanGoOn()) return;
  if (d_->nextHeaderLine_ < d_->headerLines_.size()) {
    d_->lineBuffer_->Assign(d_->headerLines_[d_->nextHeaderLine_++], kHeaderLineRoom);
    FireHeaderLine(d_->lineBuffer_->Data(), d_->lineBuffer_->Size());
    PutLineOut(d_->lineBuffer_->Text(), /*bodyLine=*/false);
    return;
  }

  std::string_view line;
  if (d_->moreData_) {
    d_->moreData_ = NextBodyLine(line);
    if (!DataCanGoOn()) return;  // a hook may have run long or ended the connection
  }
  if (d_->moreData_)
    PutLineOut(line, /*bodyLine=*/true);
  else
    EndMessage();
}

bool TCustomSmtpClient::NextBodyLine(std::string_view& line) {
  return LineFromGetData(++d_->lineNumber_, line);
}

bool TCustomSmtpClient::LineFromGetData(int lineNum, std::string_view& line) {
  bool more = true;
  d_->lineBuffer_->Clear();
  d_->dataLines_.reset();
  FireGetData(lineNum, d_->lineBuffer_->Data(), d_->lineBuffer_->Size() - 1, more);
  line = d_->dataLines_ ? *d_->dataLines_ : d_->lineBuffer_->Text();
  return more;
}

bool TCustomSmtpClient::DataLinesGiven() const { return d_->dataLines_.has_value(); }

bool TCustomSmtpClient::DataCanGoOn() {
  if (SendMode() == smtpToStream || d_->connected_) return true;
  StopDataSentEvents();
  return false;
}

// The line goes out from where its source holds it: the socket's send buffer takes the only copy.
// The whole wire form is built only when OnDisplay listens or a stream takes the message; the
// display is shown once the line has been handed over, so that a display handler cannot touch
// the line's source under it.
void TCustomSmtpClient::PutLineOut(std::string_view line, bool bodyLine) {
  const bool shown = static_cast<bool>(OnDisplay);
  const bool whole = shown || SendMode() != smtpToSocket;
  if (whole) {
    d_->wireLine_.clear();  // a member: its memory serves every line
    PutWireForm(line, bodyLine, [this](std::string_view piece) { d_->wireLine_.append(piece); });
  }
  if (shown) d_->displayLine_.assign("> ").append(d_->wireLine_);
  if (SendMode() != smtpToSocket) WriteOutputLine(d_->wireLine_);
  if (SendMode() != smtpToStream) {
    TAsyncSocket& socket = Socket();
    if (!socket.OnDataSent)
      socket.OnDataSent = [this](TAsyncSocket&, std::uint16_t errCode) { SocketDataSent(errCode); };
    // The line and its CR LF leave together; the next line is produced on OnDataSent.
    if (whole)
      socket.PutDataInSendBuffer(d_->wireLine_);
    else
      PutWireForm(line, bodyLine, [&socket](std::string_view piece) {
        if (!piece.empty()) socket.PutDataInSendBuffer(piece);
      });
    socket.Send("\r\n");
  }
  if (shown) FireDisplay(d_->displayLine_);
}

void TCustomSmtpClient::EndMessage() {
  if (SendMode() != smtpToSocket) {
    if (d_->outputStream_ && !d_->outputStream_->flush())
      throw std::runtime_error("The output stream cannot be written");
    CloseOutputStream();
  }
  // A message written to the stream alone leaves the connection alone: no "." without a DATA.
  if (SendMode() == smtpToStream || !d_->connected_) return;
  StopDataSentEvents();
  Private::PrepareCarriedEnvelope(*this);  // the next message's envelope may follow the "."
  Private::SendNext(*this, ".", {250});
}

// The message cannot be completed: the request fails with 500 and the reason, and the connection
// is aborted before the "." that would have delivered the truncated message.
void TCustomSmtpClient::FailMessage(const std::string& reason) {
  d_->moreData_ = false;
  StopDataSentEvents();
  d_->outputStream_.reset();  // what it holds is incomplete: no completion notice
  const bool toServer = SendMode() != smtpToStream;
  if (toServer && d_->requestDoneFlag_) return;  // already ended, by the close of the connection
  RecordFailure("500 " + reason);
  if (!toServer) return;  // no request was started: there is nothing to finish
  FinishRequest(smtp_code::LocalFailure);
  if (d_->socket_) d_->socket_->Abort();
}

void TCustomSmtpClient::StopDataSentEvents() {
  if (d_->socket_) d_->socket_->OnDataSent = nullptr;
}

// --- The output stream ---------------------------------------------------------------------------

void TCustomSmtpClient::WriteOutputLine(std::string_view line) {
  if (d_->outputStream_) {
    d_->outputStream_->write(line.data(), static_cast<std::streamsize>(line.size()));
    d_->outputStream_->write("\r\n", 2);
    if (!*d_->outputStream_) throw std::runtime_error("The output stream cannot be written");
  }
  if (SendMode() == smtpToStream) d_->window_->Post(WM_SMTP_DATA_NEXT, 0, 0);
}

void TCustomSmtpClient::CloseOutputStream() {
  if (!d_->outputStream_) return;
  struct ReleaseAtEnd {
    std::unique_ptr<std::ostream>& stream;
    ~ReleaseAtEnd() { stream.reset(); }
  } release{d_->outputStream_};
  if (OnOutputStreamDone) OnOutputStreamDone(*this);
}
