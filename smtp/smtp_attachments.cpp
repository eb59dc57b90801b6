// TSmtpCli: the body transfer encoding, the text stage of the body, and the stages of the MIME
// parts around it.
#include "smtp/smtp_attachments.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "mime/mime_utils.h"
#include "smtp/smtp_strings.h"

namespace {

constexpr std::string_view kEncodingNames[] = {"7bit", "8bit", "quoted-printable", "base64"};

constexpr int kWrapColumn = 76;
constexpr int kQuotedPrintableLength = 75;
constexpr int kBase64Length = 76;
// Bytes of text one encoded line may look at: the window must hold them for the line to come out
// as it would from the whole text.
constexpr std::size_t kQuotedPrintableLookahead = kQuotedPrintableLength + 1;
constexpr std::size_t kBase64Bytes = kBase64Length / 4 * 3;

ByteSet ByteSetOf(std::string_view chars) {
  ByteSet set;
  for (char c : chars) set.set(static_cast<unsigned char>(c));
  return set;
}

// Without wrapping only the line end cuts: the piece runs to the next CR LF, which is dropped, or
// to the end of the text. A search for the line end does this at memchr speed.
std::string_view NextTextLineUnwrapped(int& textPosition, std::string_view text) {
  const std::size_t start = textPosition < 1 ? 0 : static_cast<std::size_t>(textPosition - 1);
  if (start >= text.size()) {
    textPosition = INT_MAX;
    return {};
  }
  const std::size_t lineEnd = text.find("\r\n", start);
  if (lineEnd == std::string_view::npos) {
    textPosition = INT_MAX;
    return text.substr(start);
  }
  textPosition = static_cast<int>(lineEnd) + 3;
  return text.substr(start, lineEnd - start);
}

bool IsPlainText(TSmtpDefaultEncoding encoding) {
  return encoding == smtpEnc7bit || encoding == smtpEnc8bit;
}

}  // namespace

void TSmtpCli::Data() {
  CheckDataCanStart();
  PrepareBody();
  TCustomSmtpClient::Data();
}

void TSmtpCli::PrepareBody() {
  const std::vector<std::string>& text = MailMessage();
  bodyEncoding_ = DefaultEncoding();
  if (IsPlainText(bodyEncoding_) && !Allow8bitChars() &&
      std::any_of(text.begin(), text.end(),
                  [](const std::string& line) { return HasUnsafeChars(std::string_view(line)); }))
    bodyEncoding_ = smtpEncQuotedPrintable;
  textPending_ = true;
  messageText_.Start(text);
  textLineNumber_ = 0;

  fileIndex_ = 0;
  attachmentOpen_ = false;
  pendingLines_.clear();
  if (emailFiles_.empty()) boundary_.clear();
}

// --- Header --------------------------------------------------------------------------------------

void TSmtpCli::FireHeaderLine(char* msg, int size) {
  if (boundary_.empty()) AnnounceTransferEncoding(msg, size);
  TCustomSmtpClient::FireHeaderLine(msg, size);
}

void TSmtpCli::AnnounceTransferEncoding(char* msg, int size) const {
  constexpr std::string_view kTextContentType = "CONTENT-TYPE: TEXT";
  if (bodyEncoding_ == smtpEnc7bit || size <= 0) return;
  const std::size_t length = strnlen(msg, static_cast<std::size_t>(size));
  if (length < kTextContentType.size() ||
      !smtp_strings::EqualsIgnoringCase({msg, kTextContentType.size()}, kTextContentType))
    return;
  const std::string line = "\r\nContent-Transfer-Encoding: " +
                           std::string(kEncodingNames[static_cast<std::size_t>(bodyEncoding_)]);
  if (length + line.size() >= static_cast<std::size_t>(size))
    throw std::length_error("No room for the Content-Transfer-Encoding line");
  std::memcpy(msg + length, line.data(), line.size());
  msg[length + line.size()] = '\0';
}

// --- Body ----------------------------------------------------------------------------------------

void TSmtpCli::FireGetData(int /*lineNum*/, char* msgLine, int maxLen, bool& more) {
  if (NextPendingLine()) {
    more = true;
    return;
  }
  if (textPending_ && NextTextStageLine(msgLine, maxLen, more)) return;
  NextAttachmentLine(more);
}

bool TSmtpCli::NextPendingLine() {
  if (pendingLines_.empty()) return false;
  SetDataLine(pendingLines_.front());
  pendingLines_.erase(pendingLines_.begin());
  return true;
}

// The lines of the message text, then those of OnGetData, numbered from 1 by this stage.
bool TSmtpCli::NextTextStageLine(char* msgLine, int maxLen, bool& more) {
  if (!messageText_.Exhausted()) {
    const std::size_t lookahead =
        bodyEncoding_ == smtpEncQuotedPrintable ? kQuotedPrintableLookahead
        : bodyEncoding_ == smtpEncBase64        ? kBase64Bytes
                                                : 1;
    const std::string_view window = messageText_.Window(lookahead);
    SetDataLine(NextTextLine(messageText_.Position(), window));
    return true;
  }
  ++textLineNumber_;
  TCustomSmtpClient::FireGetData(textLineNumber_, msgLine, maxLen, more);
  if (more) return true;
  textPending_ = false;
  return false;
}

std::string TSmtpCli::NextTextLine(int& textPosition, std::string_view text) {
  static const ByteSet kTextBreaks = ByteSetOf("\t ,-.");
  switch (bodyEncoding_) {
    case smtpEncQuotedPrintable:
      return EncodeLineQuotedPrintable(text, kQuotedPrintableLength, ByteSet(), false, textPosition,
                                       true);
    case smtpEncBase64: {
      std::string line;
      EncodeLineBase64(text, kBase64Length, textPosition, line);
      return line;
    }
    case smtpEnc7bit:
    case smtpEnc8bit:
      break;
  }
  if (WrapMessageText()) {
    const std::string piece =
        NextLinePiece(text, "\r\n", kTextBreaks, kWrapColumn, ByteSet(), textPosition);
    return std::string(smtp_strings::Trim(piece));
  }
  return std::string(smtp_strings::Trim(NextTextLineUnwrapped(textPosition, text)));
}

// The attached files follow the text; a message without files is complete here.
void TSmtpCli::NextAttachmentLine(bool& more) { more = false; }
