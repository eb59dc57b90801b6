// TSmtpCli: the body transfer encoding, the text stage of the body, and the stages of the MIME
// parts around it.
#include "smtp/smtp_attachments.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <random>
#include <stdexcept>

#include "mime/mime_utils.h"
#include "smtp/smtp_attachment_file.h"
#include "smtp/smtp_engine_parts.h"
#include "smtp/smtp_message_text.h"
#include "smtp/smtp_strings.h"

TSmtpCli::TSmtpCli() : messageText_(std::make_unique<MessageTextReader>()) {}
TSmtpCli::~TSmtpCli() = default;

namespace {

constexpr std::string_view kEncodingNames[] = {"7bit", "8bit", "quoted-printable", "base64"};

constexpr int kWrapColumn = 76;
constexpr int kQuotedPrintableLength = 75;
constexpr int kBase64Length = 76;
// Bytes of text one encoded line may look at: the window must hold them for the line to come out
// as it would from the whole text.
constexpr std::size_t kQuotedPrintableLookahead = kQuotedPrintableLength + 1;
constexpr std::size_t kBase64Bytes = kBase64Length / 4 * 3;
// 64 bits of the boundary that no one can foresee.
constexpr std::size_t kBoundaryTailDigits = 16;

using smtp_strings::ByteSetOf;
using smtp_strings::QuotedStringContent;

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

// One quoted-printable line of the text at textPosition. A line of the text ends the encoded
// line as a real line break, never as "=0D=0A" (which a reader decodes as one more line break,
// an extra empty line at the end of the text); a longer line is cut by soft breaks; a space or
// TAB before a real line break is escaped, since transports may strip it.
std::string QuotedPrintableLine(int& textPosition, std::string_view text) {
  const std::size_t start = textPosition < 1 ? 0 : static_cast<std::size_t>(textPosition - 1);
  const std::size_t lineEnd = std::min(text.find("\r\n", start), text.size());
  int position = textPosition;
  std::string piece =
      EncodeLineQuotedPrintable(text.substr(0, lineEnd), kQuotedPrintableLength, ByteSet(), false, position, true);
  if (static_cast<std::size_t>(position - 1) < lineEnd) {  // cut by a soft break
    textPosition = position;
    return piece;
  }
  if (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) {
    const bool space = piece.back() == ' ';
    piece.pop_back();
    piece += space ? "=20" : "=09";
  }
  textPosition = static_cast<int>(std::min<std::size_t>(lineEnd + 3, INT_MAX));
  return piece;
}

// RFC 5321 and RFC 5322 cap a line at 998 bytes before its CR LF; servers refuse longer ones.
constexpr std::size_t kMaxLineLength = 998;

// Whether a list entry would go out as a line longer than the cap. Every CR and LF ends a line
// on the wire; with wrapping, a line is cut at the last break byte once it passes the wrap
// column, so only a run without any break byte can make it too long.
bool MakesOverlongLine(std::string_view entry, const ByteSet& wrapBreaks, bool wrapped) {
  // A wrapped line keeps the break byte that ends the run.
  const std::size_t longestRun = wrapped ? kMaxLineLength - 1 : kMaxLineLength;
  if (entry.size() <= longestRun) return false;
  std::size_t run = 0;
  for (const char c : entry) {
    if (c == '\r' || c == '\n' || (wrapped && wrapBreaks[static_cast<unsigned char>(c)]))
      run = 0;
    else if (++run > longestRun)
      return true;
  }
  return false;
}

bool IsPlainText(TSmtpDefaultEncoding encoding) {
  return encoding == smtpEnc7bit || encoding == smtpEnc8bit;
}

std::string_view EncodingName(TSmtpDefaultEncoding encoding) {
  return kEncodingNames[static_cast<std::size_t>(encoding)];
}

// "= Multipart Boundary " and the local time as mmddyyhhnn, for a reader of the raw message.
std::string ReadableBoundaryStart() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[16] = "0000000000";
  if (localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%m%d%y%H%M", &local);
  return std::string("= Multipart Boundary ") + stamp;
}

// A tail drawn from the system's entropy source: no one who writes the text can know it, so no
// line of the text can end a part or start one of its own.
std::string UnpredictableTail() {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::random_device entropy;
  std::string tail(kBoundaryTailDigits, '0');
  for (std::size_t i = 0; i < tail.size(); i += 8) {
    std::uint32_t bits = entropy();
    for (std::size_t j = i; j < std::min(i + 8, tail.size()); ++j, bits >>= 4) tail[j] = kDigits[bits & 0xF];
  }
  return tail;
}

bool AnyLineHolds(const std::vector<std::string>& text, std::string_view boundary) {
  return std::any_of(text.begin(), text.end(),
                     [&](const std::string& line) { return line.find(boundary) != std::string::npos; });
}

// The readable start, "." and the unpredictable tail; drawn again in the unlikely case that a
// line of the text already holds it.
std::string NewBoundary(const std::vector<std::string>& text) {
  const std::string start = ReadableBoundaryStart() + ".";
  std::string boundary;
  do {
    boundary = start + UnpredictableTail();
  } while (AnyLineHolds(text, boundary));
  return boundary;
}

// The name of a file without its folder.
std::string WithoutFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void TSmtpCli::Abort() {
  CloseAttachmentStream();
  TCustomSmtpClient::Abort();
}

void TSmtpCli::Data() {
  CheckDataCanStart();
  PrepareBody();
  TCustomSmtpClient::Data();
}

// 8-bit text where it is not allowed, or a line too long for the wire, makes a plain-text body go
// out quoted-printable: its lines then arrive intact and legal.
void TSmtpCli::PrepareBody() {
  const std::vector<std::string>& text = MailMessage();
  bodyEncoding_ = DefaultEncoding();
  if (IsPlainText(bodyEncoding_) && NeedsQuotedPrintable(text))
    bodyEncoding_ = smtpEncQuotedPrintable;
  textPending_ = true;
  messageText_->Start(text);
  textLineNumber_ = 0;
  getDataLinePosition_ = 0;

  CloseAttachmentStream();  // left open by a message that broke off
  fileIndex_ = 0;
  attachmentOpen_ = false;
  pendingLines_.clear();
  if (emailFiles_.empty()) {
    boundary_.clear();
    return;
  }
  boundary_ = NewBoundary(text);
  QueueTextPartHeader();
}

bool TSmtpCli::NeedsQuotedPrintable(const std::vector<std::string>& text) const {
  const bool wrapped = WrapMessageText();
  return std::any_of(text.begin(), text.end(), [&](const std::string& line) {
    return (!Allow8bitChars() && HasUnsafeChars(std::string_view(line))) ||
           MakesOverlongLine(line, TextBreaks(), wrapped);
  });
}

// The preamble and the header of the text part, which always states its transfer encoding.
void TSmtpCli::QueueTextPartHeader() {
  pendingLines_ = {
      "This is a multipart MIME message.",
      "",
      "--" + boundary_,
      "Content-Type: " + ContentTypeText() + "; charset=\"" + CharSet() + "\"",
      "Content-Transfer-Encoding: " + std::string(EncodingName(bodyEncoding_)),
      "",
  };
}

void TSmtpCli::SetEmailFiles(const std::vector<std::string>& files) {
  emailFiles_.clear();
  for (const std::string& entry : files) {
    const std::string path(smtp_strings::Trim(entry));
    if (path.empty()) continue;
    if (!AttachmentFileExists(path)) throw SmtpException("File not found '" + path + "'");
    emailFiles_.push_back(path);
  }
}

void TSmtpCli::FireAttachContentType(int fileNumber, std::string& fileName,
                                     std::string& contentType) {
  if (OnAttachContentType) OnAttachContentType(*this, fileNumber, fileName, contentType);
}

void TSmtpCli::FireAttachHeader(int fileNumber, const std::string& fileName,
                                std::vector<std::string>& hdrLines) {
  if (OnAttachHeader) OnAttachHeader(*this, fileNumber, fileName, hdrLines);
}

// --- Header --------------------------------------------------------------------------------------

void TSmtpCli::FireHeaderLine(char* msg, int size) {
  if (boundary_.empty())
    AnnounceTransferEncoding(msg, size);
  else
    AnnounceMultipart(msg, size);
  TCustomSmtpClient::FireHeaderLine(msg, size);
}

// Every Content-Type entry, one that OnProcessHeader added included, names the multipart type;
// the header of a multipart message states no transfer encoding.
void TSmtpCli::AnnounceMultipart(char* msg, int size) const {
  constexpr std::string_view kContentType = "CONTENT-TYPE:";
  if (size <= 0) return;
  const std::size_t length = strnlen(msg, static_cast<std::size_t>(size));
  if (length < kContentType.size() ||
      !smtp_strings::StartsWithIgnoringCase({msg, length}, kContentType))
    return;
  const std::string line = "Content-Type: multipart/mixed;\r\n\tboundary=\"" + boundary_ + "\"";
  if (line.size() >= static_cast<std::size_t>(size))
    throw std::length_error("No room for the multipart Content-Type line");
  std::memcpy(msg, line.data(), line.size());
  msg[line.size()] = '\0';
}

void TSmtpCli::AnnounceTransferEncoding(char* msg, int size) const {
  constexpr std::string_view kTextContentType = "CONTENT-TYPE: TEXT";
  if (bodyEncoding_ == smtpEnc7bit || size <= 0) return;
  const std::size_t length = strnlen(msg, static_cast<std::size_t>(size));
  if (length < kTextContentType.size() ||
      !smtp_strings::StartsWithIgnoringCase({msg, length}, kTextContentType))
    return;
  const std::string line = "\r\nContent-Transfer-Encoding: " + std::string(EncodingName(bodyEncoding_));
  if (length + line.size() >= static_cast<std::size_t>(size))
    throw std::length_error("No room for the Content-Transfer-Encoding line");
  std::memcpy(msg + length, line.data(), line.size());
  msg[length + line.size()] = '\0';
}

// --- Body ----------------------------------------------------------------------------------------

bool TSmtpCli::NextBodyLine(std::string_view& line) {
  if (NextPendingLine(line)) return true;
  if (textPending_ && NextTextStageLine(line)) return true;
  return NextAttachmentLine(line);
}

bool TSmtpCli::NextPendingLine(std::string_view& line) {
  if (pendingLines_.empty()) return false;
  producedLine_ = std::move(pendingLines_.front());
  pendingLines_.erase(pendingLines_.begin());
  line = producedLine_;
  return true;
}

// The lines of the message text, then those of OnGetData, numbered from 1 by this stage. Under
// quoted-printable a line of OnGetData is encoded too, as the header declares, one piece a call.
bool TSmtpCli::NextTextStageLine(std::string_view& line) {
  if (!messageText_->Exhausted()) {
    line = NextMessageTextLine();
    return true;
  }
  if (getDataLinePosition_ > 0) {
    line = NextGetDataPiece();
    return true;
  }
  if (TCustomSmtpClient::LineFromGetData(++textLineNumber_, line)) {
    if (bodyEncoding_ != smtpEncQuotedPrintable) return true;
    getDataLine_.assign(line);
    getDataLinePosition_ = 1;
    line = NextGetDataPiece();
    return true;
  }
  textPending_ = false;
  return false;
}

std::string_view TSmtpCli::NextGetDataPiece() {
  producedLine_ = QuotedPrintableLine(getDataLinePosition_, getDataLine_);
  if (static_cast<std::size_t>(getDataLinePosition_ - 1) >= getDataLine_.size()) getDataLinePosition_ = 0;
  return producedLine_;
}

// Plain text that is not wrapped goes out from the list itself, cut at its line ends, without a
// copy; the other forms are cut from a window of the text that holds what one line looks at.
std::string_view TSmtpCli::NextMessageTextLine() {
  if (IsPlainText(bodyEncoding_) && !WrapMessageText()) {
    const std::string_view line = messageText_->NextLine();
    return TrimMessageLines() ? smtp_strings::Trim(line) : line;
  }
  const std::size_t lookahead =
      bodyEncoding_ == smtpEncQuotedPrintable ? kQuotedPrintableLookahead
      : bodyEncoding_ == smtpEncBase64        ? kBase64Bytes
                                              : 1;
  const std::string_view window = messageText_->Window(lookahead);
  producedLine_ = NextTextLine(messageText_->Position(), window);
  return producedLine_;
}

const ByteSet& TSmtpCli::TextBreaks() {
  static const ByteSet breaks = ByteSetOf("\t ,-.");
  return breaks;
}

std::string TSmtpCli::NextTextLine(int& textPosition, std::string_view text) {
  const ByteSet& kTextBreaks = TextBreaks();
  switch (bodyEncoding_) {
    case smtpEncQuotedPrintable:
      return QuotedPrintableLine(textPosition, text);
    case smtpEncBase64: {
      std::string line;
      EncodeLineBase64(text, kBase64Length, textPosition, line);
      return line;
    }
    case smtpEnc7bit:
    case smtpEnc8bit:
      break;
  }
  const auto asSent = [this](std::string_view line) {
    return std::string(TrimMessageLines() ? smtp_strings::Trim(line) : line);
  };
  if (WrapMessageText())
    return asSent(NextLinePiece(text, "\r\n", kTextBreaks, kWrapColumn, ByteSet(), textPosition));
  return asSent(NextTextLineUnwrapped(textPosition, text));
}

void TSmtpCli::FireSessionClosed(std::uint16_t errCode) {
  if (SendMode() != smtpToStream) CloseAttachmentStream();
  TCustomSmtpClient::FireSessionClosed(errCode);
}

// --- Attached files ------------------------------------------------------------------------------

// The attached files follow the text: each one's part header (queued when it is started), then its
// base64 lines; a message without files is complete here.
bool TSmtpCli::NextAttachmentLine(std::string_view& line) {
  if (boundary_.empty()) return false;
  if (attachmentOpen_) return NextFileLine(line);
  if (fileIndex_ < static_cast<int>(emailFiles_.size())) return StartFile(line);
  return false;
}

// One base64 line of the open file, 54 bytes of it. The file is closed with its last line, and
// also when it cannot be read: the error then fails the message.
bool TSmtpCli::NextFileLine(std::string_view& line) {
  if (!attachmentStream_) return false;  // released by Abort: the message is over
  bool fileGoesOn = false;
  try {
    producedLine_ = EncodeStreamLineBase64(*attachmentStream_, fileGoesOn);
  } catch (...) {
    CloseAttachmentStream();
    throw;
  }
  line = producedLine_;
  if (fileGoesOn) return true;
  CloseAttachmentStream();
  attachmentOpen_ = false;
  ++fileIndex_;
  QueueClosingLinesAfterLastFile();
  return true;
}

// Gives the empty line before the part's delimiter, whatever becomes of the file, then opens the
// file and queues its part header.
bool TSmtpCli::StartFile(std::string_view& line) {
  line = std::string_view();
  // A copy: the event handlers may change the list.
  const std::string path = emailFiles_[static_cast<std::size_t>(fileIndex_)];
  if (OnBeforeFileOpen) {
    TSmtpBeforeOpenFileAction action = smtpBeforeOpenFileNone;
    OnBeforeFileOpen(*this, fileIndex_, path, action);
    if (action == smtpBeforeOpenFileNext) {
      SkipFile();
      return true;
    }
    if (action == smtpBeforeOpenFileAbort) {
      Abort();
      return false;
    }
  }
  bool more = true;
  if (!OpenCurrentFile(path, more)) return more;
  try {
    QueuePartHeader(path);
  } catch (...) {
    CloseAttachmentStream();
    throw;
  }
  attachmentOpen_ = true;
  return true;
}

// Opens the file into AttachmentStream and lets OnAfterFileOpen decide; false when the file is
// not to be sent now (skipped, to be retried, or the connection aborted). An open that fails
// throws on, unless the handler skips, retries or aborts.
bool TSmtpCli::OpenCurrentFile(const std::string& path, bool& more) {
  TSmtpAfterOpenFileAction action = smtpAfterOpenFileNone;
  bool opened = false;
  try {
    attachmentStream_ = OpenAttachmentStream(path, ShareModeFlags());
    opened = true;
  } catch (const std::runtime_error& error) {
    if (!OnAfterFileOpen) throw;
    OnAfterFileOpen(*this, fileIndex_, path, &error, action);
    if (action != smtpAfterOpenFileNext && action != smtpAfterOpenFileRetry &&
        action != smtpAfterOpenFileAbort)
      throw;
  }
  if (opened && OnAfterFileOpen) {
    try {
      OnAfterFileOpen(*this, fileIndex_, path, nullptr, action);
    } catch (...) {
      CloseAttachmentStream();
      throw;
    }
  }
  switch (action) {
    case smtpAfterOpenFileNone:
      return true;
    case smtpAfterOpenFileNext:
      CloseAttachmentStream();
      SkipFile();
      return false;
    case smtpAfterOpenFileRetry:  // the next call starts the same file again
      CloseAttachmentStream();
      return false;
    case smtpAfterOpenFileAbort:
      CloseAttachmentStream();
      more = false;
      Abort();
      return false;
  }
  return true;
}

void TSmtpCli::QueuePartHeader(const std::string& path) {
  std::string name = WithoutFolder(path);
  std::string contentType = ContentTypeForFileName(name);
  FireAttachContentType(fileIndex_, name, contentType);
  const std::string shown = ShownFileName(name);
  pendingLines_.push_back("--" + boundary_);
  pendingLines_.push_back("Content-Type: " + contentType + ";");
  pendingLines_.push_back("\tname=\"" + shown + "\"");
  pendingLines_.push_back("Content-Transfer-Encoding: base64");
  pendingLines_.push_back("Content-Disposition: attachment;");
  pendingLines_.push_back("\tfilename=\"" + shown + "\"");
  FireAttachHeader(fileIndex_, name, pendingLines_);
  pendingLines_.push_back("");
}

// The file name as the part header shows it, inside double quotes: an encoded word when it holds
// bytes that may not go out as they are, folded when it is long and folding is asked for. A name
// with a line break is always encoded, so that it cannot start a line of its own; a double quote
// or backslash in a plain name is escaped.
std::string TSmtpCli::ShownFileName(const std::string& name) const {
  static const ByteSet kNameBreaks = [] {
    ByteSet breaks = ByteSetOf(" ");
    for (char c = '0'; c <= '9'; ++c) breaks.set(static_cast<unsigned char>(c));
    for (char c = 'A'; c <= 'Z'; ++c) breaks.set(static_cast<unsigned char>(c));
    for (char c = 'a'; c <= 'z'; ++c) breaks.set(static_cast<unsigned char>(c));
    return breaks;
  }();
  constexpr int kNameColumn = 63;
  constexpr std::size_t kParameterRoom = 12;  // the TAB, "filename=" and the two quotes
  const bool lineBreak = name.find_first_of("\r\n") != std::string::npos;
  if (lineBreak || (!Allow8bitChars() && HasUnsafeChars(std::string_view(name))))
    return HdrEncodeInLine(name, MailSpecials, bodyEncoding_ == smtpEncBase64 ? 'B' : 'Q',
                           CharSet(), kNameColumn, FoldHeaders());
  if (FoldHeaders() && name.size() + kParameterRoom > static_cast<std::size_t>(kWrapColumn))
    return QuotedStringContent(FoldHeaderValue(name, kNameBreaks, kNameColumn));
  return QuotedStringContent(name);
}

void TSmtpCli::SkipFile() {
  ++fileIndex_;
  QueueClosingLinesAfterLastFile();
}

// After the last file, sent or skipped: the empty line and the closing delimiter.
void TSmtpCli::QueueClosingLinesAfterLastFile() {
  if (fileIndex_ < static_cast<int>(emailFiles_.size())) return;
  pendingLines_.push_back("");
  pendingLines_.push_back("--" + boundary_ + "--");
}
