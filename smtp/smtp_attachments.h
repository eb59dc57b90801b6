// TSmtpCli: the SMTP client that sends the message text and, as MIME multipart, files.
//
// Every body line comes from its get-data hook, which takes the first source that yields: the
// queued MIME lines, then the text stage (the lines of MailMessage in the body transfer encoding,
// then the lines of OnGetData, encoded too when the body goes quoted-printable), then the
// attached files.
//
// With files in EmailFiles the message is multipart/mixed: a preamble, the text as the first
// part, one base64 part per file, and the closing delimiter. One file is open at a time, read
// 54 bytes per body line.
//
// Its requests are those of TCustomSmtpClient (smtp/smtp_client.h), with the same event loop
// (a QCoreApplication on the client's thread) and the same codes. Data also ends with 500 when
// an attached file cannot be opened or read (unless OnAfterFileOpen skips or retries it), and
// with 10004 when an OnBeforeFileOpen or OnAfterFileOpen handler aborts the connection.
// A body that cannot go out as it is in 7bit or 8bit (8-bit bytes while Allow8bitChars is off,
// or a line longer than 998 bytes) goes out quoted-printable, announced so.
#pragma once

#include <exception>
#include <istream>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/smtp_client.h"
#include "mime/mime_utils.h"


// What to do with a file about to be opened.
enum TSmtpBeforeOpenFileAction {
  smtpBeforeOpenFileNone,   // open it
  smtpBeforeOpenFileNext,   // skip it
  smtpBeforeOpenFileAbort   // abort the connection
};

// What to do after a file was opened, or failed to open.
enum TSmtpAfterOpenFileAction {
  smtpAfterOpenFileNone,   // go on; after a failure, let the error fail the message
  smtpAfterOpenFileNext,   // skip the file
  smtpAfterOpenFileRetry,  // start the same file again
  smtpAfterOpenFileAbort   // abort the connection
};

// fileName: the name without its folder, shown in the part header; contentType: its MIME type.
using TSmtpAttachmentContentType = std::function<void(
    TCustomSmtpClient& sender, int fileNumber, std::string& fileName, std::string& contentType)>;
// hdrLines: the queue of lines about to be sent; lines appended to it follow the part header.
using TSmtpAttachHeader =
    std::function<void(TCustomSmtpClient& sender, int fileNumber, const std::string& fileName,
                       std::vector<std::string>& hdrLines)>;
// idx: the index into EmailFiles; fileName: the entry as stored.
using TSmtpBeforeFileOpenEvent =
    std::function<void(TCustomSmtpClient& sender, int idx, const std::string& fileName,
                       TSmtpBeforeOpenFileAction& action)>;
// e: null after a successful open, else the error of the open.
using TSmtpAfterFileOpenEvent =
    std::function<void(TCustomSmtpClient& sender, int idx, const std::string& fileName,
                       const std::exception* e, TSmtpAfterOpenFileAction& action)>;

class QP_EXPORT TSmtpCli : public TCustomSmtpClient {
 public:
  TSmtpCli();
  ~TSmtpCli() override;

  void Data() override;
  // Releases the attachment file being read, then aborts as every client does.
  void Abort() override;

  // The transfer encoding of the body of the current (or last) message.
  TSmtpDefaultEncoding BodyEncoding() const;

  // The files to attach, in sending order. Assigning a list takes its entries trimmed (bytes 0 to
  // 32 at both ends), passes over empty ones, and throws SmtpException "File not found '<name>'"
  // at the first that names no file; the entries before it stay.
  const std::vector<std::string>& EmailFiles() const;
  std::vector<std::string>& EmailFiles();
  void SetEmailFiles(const std::vector<std::string>& files);

  TSmtpAttachmentContentType OnAttachContentType;
  TSmtpAttachHeader OnAttachHeader;
  TSmtpBeforeFileOpenEvent OnBeforeFileOpen;
  TSmtpAfterFileOpenEvent OnAfterFileOpen;

 protected:
  virtual void FireAttachContentType(int fileNumber, std::string& fileName,
                                     std::string& contentType);
  virtual void FireAttachHeader(int fileNumber, const std::string& fileName,
                                std::vector<std::string>& hdrLines);
  // The body: the queued MIME lines, the text stage, the attached files.
  bool NextBodyLine(std::string_view& line) override;
  void FireHeaderLine(char* msg, int size) override;
  // A connection that ends takes the message with it: the file being read is released.
  void FireSessionClosed(std::uint16_t errCode) override;

  // Prepares the body of a new message: its transfer encoding and the sources of its lines.
  virtual void PrepareBody();
  // Whether the message text cannot go out as it is in 7bit or 8bit: 8-bit bytes where they are
  // not allowed, or a line longer than 998 bytes.
  bool NeedsQuotedPrintable(const std::vector<std::string>& text) const;
  // The bytes after which a wrapped text line may be cut.
  static const ByteSet& TextBreaks();
  // The next body line cut off text at textPosition (1-based), in the body transfer encoding;
  // textPosition moves past what the line took.
  virtual std::string NextTextLine(int& textPosition, std::string_view text);

  // Body line sources, in the order they are asked; each returns true when it gave a line.
  bool NextPendingLine(std::string_view& line);
  bool NextTextStageLine(std::string_view& line);
  bool NextAttachmentLine(std::string_view& line);
  // The next line of the message text in the body transfer encoding.
  std::string_view NextMessageTextLine();
  // The next quoted-printable piece of the OnGetData line being encoded.
  std::string_view NextGetDataPiece();

  // Appends the Content-Transfer-Encoding line to a text Content-Type header line.
  void AnnounceTransferEncoding(char* msg, int size) const;
  // Replaces a Content-Type header line with the multipart one.
  void AnnounceMultipart(char* msg, int size) const;

  // Releases the attachment file being read, if any.
  void CloseAttachmentStream();

  // Multipart stages.
  void QueueTextPartHeader();
  bool NextFileLine(std::string_view& line);
  bool StartFile(std::string_view& line);
  bool OpenCurrentFile(const std::string& path, bool& more);
  void QueuePartHeader(const std::string& path);
  std::string ShownFileName(const std::string& name) const;
  void SkipFile();
  void QueueClosingLinesAfterLastFile();

  // The body's sources and where each stands, kept out of this header (smtp_attachments.cpp).
  struct BodyParts;
  std::unique_ptr<BodyParts> body_;
};
