// Transmission of the message data: DATA, then the header and body lines one at a time, each
// produced only when the socket has taken the previous one, then the final ".".
#include <cstring>
#include <stdexcept>

#include "smtp/smtp_engine_parts.h"
#include "smtp/smtp_codes.h"

namespace {

// Room a header-line hook always has to extend the line in place (a Content-Transfer-Encoding
// line, for instance), however long the entry.
constexpr std::size_t kHeaderLineRoom = 256;

// Index of the first CR or LF in text at or after from, or npos. Two vectorised scans: a
// find_first_of would search the two characters once per byte of the line.
std::size_t FindLineBreak(std::string_view text, std::size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const char* start = text.data() + from;
  const std::size_t length = text.size() - from;
  const void* cr = std::memchr(start, '\r', length);
  const std::size_t crLength =
      cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - start) : length;
  const void* lf = std::memchr(start, '\n', crLength);
  const char* found = lf ? static_cast<const char*>(lf) : static_cast<const char*>(cr);
  return found ? static_cast<std::size_t>(found - text.data()) : std::string_view::npos;
}

// The line as it goes on the wire, in scratch when it differs from line. Every line break inside
// it becomes CR LF, so that no bare CR or LF reaches the server; of the physical lines this gives,
// a body line starting with "." gets a second one in front (dot-stuffing), and a header line made
// of "." alone becomes "..": no line can end the message early.
std::string_view WireForm(std::string_view line, bool bodyLine, std::string& scratch) {
  const bool hasBreak = FindLineBreak(line, 0) != std::string_view::npos;
  const bool stuffFirst = bodyLine ? line.starts_with('.') : line == ".";
  if (!hasBreak && !stuffFirst) return line;

  scratch.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t lineBreak = FindLineBreak(line, start);
    const std::string_view piece = line.substr(start, lineBreak - start);
    if (bodyLine ? piece.starts_with('.') : piece == ".") scratch += '.';
    scratch += piece;
    if (lineBreak == std::string_view::npos) break;
    scratch += "\r\n";
    const bool crLf = line[lineBreak] == '\r' && lineBreak + 1 < line.size() &&
                      line[lineBreak + 1] == '\n';
    start = lineBreak + (crLf ? 2 : 1);
  }
  return scratch;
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
                            *this, std::initializer_list<Private::ReplySteps::ClientStep>{
                                       &TCustomSmtpClient::DataAccepted, nullptr}),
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
  FireGetData(lineNum, d_->lineBuffer_->Data(), d_->lineBuffer_->Size() - 1, more);
  line = d_->lineBuffer_->Text();
  return more;
}

bool TCustomSmtpClient::DataCanGoOn() {
  if (SendMode() == smtpToStream || d_->connected_) return true;
  StopDataSentEvents();
  return false;
}

// The line goes out from where its source holds it: the socket's send buffer takes the only copy.
// The display line is built only when OnDisplay listens, and shown once the line has been handed
// over, so that a display handler cannot touch the line's source under it.
void TCustomSmtpClient::PutLineOut(std::string_view line, bool bodyLine) {
  const std::string_view wire = WireForm(line, bodyLine, d_->wireLine_);
  const bool shown = static_cast<bool>(OnDisplay);
  if (shown) d_->displayLine_.assign("> ").append(wire);  // a member: its memory serves every line
  if (SendMode() != smtpToSocket) WriteOutputLine(wire);
  if (SendMode() != smtpToStream) {
    TAsyncSocket& socket = Socket();
    if (!socket.OnDataSent)
      socket.OnDataSent = [this](TAsyncSocket&, std::uint16_t errCode) { SocketDataSent(errCode); };
    // The line and its CR LF leave together; the next line is produced on OnDataSent.
    socket.PutDataInSendBuffer(wire);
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
