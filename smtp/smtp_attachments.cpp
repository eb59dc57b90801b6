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

struct TSmtpCli::BodyParts {
  TSmtpDefaultEncoding bodyEncoding_ = smtpEnc7bit;
  bool textPending_ = false;     // the text stage has not ended
  std::unique_ptr<MessageTextReader> messageText_;
  int textLineNumber_ = 0;       // OnGetData calls made by the text stage
  std::string getDataLine_;      // an OnGetData line being encoded quoted-printable
  int getDataLinePosition_ = 0;  // where its next piece starts (from 1); 0 when none is
  std::string producedLine_;     // a body line made here (encoded, wrapped or dequeued)

  // Multipart: the queue of MIME lines sent first, the files and the one being sent.
  std::vector<std::string> pendingLines_;
  std::vector<std::string> emailFiles_;
  int fileIndex_ = 0;
  std::string boundary_;         // empty for a single-part message
  bool attachmentOpen_ = false;
  std::unique_ptr<std::istream> attachmentStream_;  // the attached file being read
};

TSmtpCli::TSmtpCli() : body_(std::make_unique<BodyParts>()) {
  body_->messageText_ = std::make_unique<MessageTextReader>();
}
TSmtpCli::~TSmtpCli() = default;

TSmtpDefaultEncoding TSmtpCli::BodyEncoding() const { return body_->bodyEncoding_; }
const std::vector<std::string>& TSmtpCli::EmailFiles() const { return body_->emailFiles_; }
std::vector<std::string>& TSmtpCli::EmailFiles() { return body_->emailFiles_; }
void TSmtpCli::CloseAttachmentStream() { body_->attachmentStream_.reset(); }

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

// text into out with every line end (CR LF, a lone LF or a lone CR) as CR LF.
void WithCrLfLineEnds(std::string_view text, std::string& out) {
  out.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t lineEnd = std::min(text.find_first_of("\r\n", start), text.size());
    out.append(text.substr(start, lineEnd - start));
    if (lineEnd == text.size()) return;
    out.append("\r\n");
    start = lineEnd + (text.compare(lineEnd, 2, "\r\n") == 0 ? 2 : 1);
  }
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
  body_->bodyEncoding_ = DefaultEncoding();
  if (IsPlainText(body_->bodyEncoding_) && NeedsQuotedPrintable(text))
    body_->bodyEncoding_ = smtpEncQuotedPrintable;
  body_->textPending_ = true;
  body_->messageText_->Start(text);
  body_->textLineNumber_ = 0;
  body_->getDataLinePosition_ = 0;

  CloseAttachmentStream();  // left open by a message that broke off
  body_->fileIndex_ = 0;
  body_->attachmentOpen_ = false;
  body_->pendingLines_.clear();
  if (body_->emailFiles_.empty()) {
    body_->boundary_.clear();
    return;
  }
  body_->boundary_ = NewBoundary(text);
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
  body_->pendingLines_ = {
      "This is a multipart MIME message.",
      "",
      "--" + body_->boundary_,
      "Content-Type: " + ContentTypeText() + "; charset=\"" + CharSet() + "\"",
      "Content-Transfer-Encoding: " + std::string(EncodingName(body_->bodyEncoding_)),
      "",
  };
}

void TSmtpCli::SetEmailFiles(const std::vector<std::string>& files) {
  body_->emailFiles_.clear();
  for (const std::string& entry : files) {
    const std::string path(smtp_strings::Trim(entry));
    if (path.empty()) continue;
    if (!AttachmentFileExists(path)) throw SmtpException("File not found '" + path + "'");
    body_->emailFiles_.push_back(path);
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
  if (body_->boundary_.empty())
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
  const std::string line = "Content-Type: multipart/mixed;\r\n\tboundary=\"" + body_->boundary_ + "\"";
  if (line.size() >= static_cast<std::size_t>(size))
    throw std::length_error("No room for the multipart Content-Type line");
  std::memcpy(msg, line.data(), line.size());
  msg[line.size()] = '\0';
}

void TSmtpCli::AnnounceTransferEncoding(char* msg, int size) const {
  constexpr std::string_view kTextContentType = "CONTENT-TYPE: TEXT";
  if (body_->bodyEncoding_ == smtpEnc7bit || size <= 0) return;
  const std::size_t length = strnlen(msg, static_cast<std::size_t>(size));
  if (length < kTextContentType.size() ||
      !smtp_strings::StartsWithIgnoringCase({msg, length}, kTextContentType))
    return;
  const std::string line = "\r\nContent-Transfer-Encoding: " + std::string(EncodingName(body_->bodyEncoding_));
  if (length + line.size() >= static_cast<std::size_t>(size))
    throw std::length_error("No room for the Content-Transfer-Encoding line");
  std::memcpy(msg + length, line.data(), line.size());
  msg[length + line.size()] = '\0';
}

// --- Body ----------------------------------------------------------------------------------------

bool TSmtpCli::NextBodyLine(std::string_view& line) {
  if (NextPendingLine(line)) return true;
  if (body_->textPending_ && NextTextStageLine(line)) return true;
  return NextAttachmentLine(line);
}

bool TSmtpCli::NextPendingLine(std::string_view& line) {
  if (body_->pendingLines_.empty()) return false;
  body_->producedLine_ = std::move(body_->pendingLines_.front());
  body_->pendingLines_.erase(body_->pendingLines_.begin());
  line = body_->producedLine_;
  return true;
}

// The lines of the message text, then those of OnGetData, numbered from 1 by this stage. Under
// quoted-printable a line of OnGetData is encoded too, as the header declares, one piece a call.
bool TSmtpCli::NextTextStageLine(std::string_view& line) {
  if (!body_->messageText_->Exhausted()) {
    line = NextMessageTextLine();
    return true;
  }
  if (body_->getDataLinePosition_ > 0) {
    line = NextGetDataPiece();
    return true;
  }
  if (TCustomSmtpClient::LineFromGetData(++body_->textLineNumber_, line)) {
    if (body_->bodyEncoding_ != smtpEncQuotedPrintable) return true;
    // Lines handed over together are encoded each as a line: their line ends become the CR LF
    // that the encoder cuts at, as the same lines one by one would be.
    if (DataLinesGiven())
      WithCrLfLineEnds(line, body_->getDataLine_);
    else
      body_->getDataLine_.assign(line);
    body_->getDataLinePosition_ = 1;
    line = NextGetDataPiece();
    return true;
  }
  body_->textPending_ = false;
  return false;
}

std::string_view TSmtpCli::NextGetDataPiece() {
  body_->producedLine_ = QuotedPrintableLine(body_->getDataLinePosition_, body_->getDataLine_);
  if (static_cast<std::size_t>(body_->getDataLinePosition_ - 1) >= body_->getDataLine_.size()) body_->getDataLinePosition_ = 0;
  return body_->producedLine_;
}

// Plain text that is not wrapped goes out from the list itself, cut at its line ends, without a
// copy; the other forms are cut from a window of the text that holds what one line looks at.
std::string_view TSmtpCli::NextMessageTextLine() {
  if (IsPlainText(body_->bodyEncoding_) && !WrapMessageText()) {
    const std::string_view line = body_->messageText_->NextLine();
    return TrimMessageLines() ? smtp_strings::Trim(line) : line;
  }
  const std::size_t lookahead =
      body_->bodyEncoding_ == smtpEncQuotedPrintable ? kQuotedPrintableLookahead
      : body_->bodyEncoding_ == smtpEncBase64        ? kBase64Bytes
                                              : 1;
  const std::string_view window = body_->messageText_->Window(lookahead);
  body_->producedLine_ = NextTextLine(body_->messageText_->Position(), window);
  return body_->producedLine_;
}

const ByteSet& TSmtpCli::TextBreaks() {
  static const ByteSet breaks = ByteSetOf("\t ,-.");
  return breaks;
}

std::string TSmtpCli::NextTextLine(int& textPosition, std::string_view text) {
  const ByteSet& kTextBreaks = TextBreaks();
  switch (body_->bodyEncoding_) {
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
  if (body_->boundary_.empty()) return false;
  if (body_->attachmentOpen_) return NextFileLine(line);
  if (body_->fileIndex_ < static_cast<int>(body_->emailFiles_.size())) return StartFile(line);
  return false;
}

// One base64 line of the open file, 54 bytes of it. The file is closed with its last line, and
// also when it cannot be read: the error then fails the message.
bool TSmtpCli::NextFileLine(std::string_view& line) {
  if (!body_->attachmentStream_) return false;  // released by Abort: the message is over
  bool fileGoesOn = false;
  try {
    body_->producedLine_ = EncodeStreamLineBase64(*body_->attachmentStream_, fileGoesOn);
  } catch (...) {
    CloseAttachmentStream();
    throw;
  }
  line = body_->producedLine_;
  if (fileGoesOn) return true;
  CloseAttachmentStream();
  body_->attachmentOpen_ = false;
  ++body_->fileIndex_;
  QueueClosingLinesAfterLastFile();
  return true;
}

// Gives the empty line before the part's delimiter, whatever becomes of the file, then opens the
// file and queues its part header.
bool TSmtpCli::StartFile(std::string_view& line) {
  line = std::string_view();
  // A copy: the event handlers may change the list.
  const std::string path = body_->emailFiles_[static_cast<std::size_t>(body_->fileIndex_)];
  if (OnBeforeFileOpen) {
    TSmtpBeforeOpenFileAction action = smtpBeforeOpenFileNone;
    OnBeforeFileOpen(*this, body_->fileIndex_, path, action);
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
  body_->attachmentOpen_ = true;
  return true;
}

// Opens the file into AttachmentStream and lets OnAfterFileOpen decide; false when the file is
// not to be sent now (skipped, to be retried, or the connection aborted). An open that fails
// throws on, unless the handler skips, retries or aborts.
bool TSmtpCli::OpenCurrentFile(const std::string& path, bool& more) {
  TSmtpAfterOpenFileAction action = smtpAfterOpenFileNone;
  bool opened = false;
  try {
    body_->attachmentStream_ = OpenAttachmentStream(path, ShareModeFlags());
    opened = true;
  } catch (const std::runtime_error& error) {
    if (!OnAfterFileOpen) throw;
    OnAfterFileOpen(*this, body_->fileIndex_, path, &error, action);
    if (action != smtpAfterOpenFileNext && action != smtpAfterOpenFileRetry &&
        action != smtpAfterOpenFileAbort)
      throw;
  }
  if (opened && OnAfterFileOpen) {
    try {
      OnAfterFileOpen(*this, body_->fileIndex_, path, nullptr, action);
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
  FireAttachContentType(body_->fileIndex_, name, contentType);
  const std::string shown = ShownFileName(name);
  body_->pendingLines_.push_back("--" + body_->boundary_);
  body_->pendingLines_.push_back("Content-Type: " + contentType + ";");
  body_->pendingLines_.push_back("\tname=\"" + shown + "\"");
  body_->pendingLines_.push_back("Content-Transfer-Encoding: base64");
  body_->pendingLines_.push_back("Content-Disposition: attachment;");
  body_->pendingLines_.push_back("\tfilename=\"" + shown + "\"");
  FireAttachHeader(body_->fileIndex_, name, body_->pendingLines_);
  body_->pendingLines_.push_back("");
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
    return HdrEncodeInLine(name, MailSpecials, body_->bodyEncoding_ == smtpEncBase64 ? 'B' : 'Q',
                           CharSet(), kNameColumn, FoldHeaders());
  if (FoldHeaders() && name.size() + kParameterRoom > static_cast<std::size_t>(kWrapColumn))
    return QuotedStringContent(FoldHeaderValue(name, kNameBreaks, kNameColumn));
  return QuotedStringContent(name);
}

void TSmtpCli::SkipFile() {
  ++body_->fileIndex_;
  QueueClosingLinesAfterLastFile();
}

// After the last file, sent or skipped: the empty line and the closing delimiter.
void TSmtpCli::QueueClosingLinesAfterLastFile() {
  if (body_->fileIndex_ < static_cast<int>(body_->emailFiles_.size())) return;
  body_->pendingLines_.push_back("");
  body_->pendingLines_.push_back("--" + body_->boundary_ + "--");
}
