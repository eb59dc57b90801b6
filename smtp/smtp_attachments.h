// TSmtpCli: the SMTP client that sends the message text and, as MIME multipart, files.
//
// Every body line comes from its get-data hook, which takes the first source that yields: the
// queued MIME lines, then the text stage (the lines of MailMessage in the body transfer encoding,
// then the lines of OnGetData), then the attached files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "smtp/smtp_client.h"
#include "smtp/smtp_message_text.h"

class TSmtpCli : public TCustomSmtpClient {
 public:
  TSmtpCli() = default;

  void Data() override;

  // The transfer encoding of the body of the current (or last) message.
  TSmtpDefaultEncoding BodyEncoding() const { return bodyEncoding_; }

 protected:
  void FireGetData(int lineNum, char* msgLine, int maxLen, bool& more) override;
  void FireHeaderLine(char* msg, int size) override;

  // Prepares the body of a new message: its transfer encoding and the sources of its lines.
  virtual void PrepareBody();
  // The next body line cut off text at textPosition (1-based), in the body transfer encoding;
  // textPosition moves past what the line took.
  virtual std::string NextTextLine(int& textPosition, std::string_view text);

  // Body line sources, in the order they are asked; each returns true when it gave a line.
  bool NextPendingLine();
  bool NextTextStageLine(char* msgLine, int maxLen, bool& more);
  void NextAttachmentLine(bool& more);

  // Appends the Content-Transfer-Encoding line to a text Content-Type header line.
  void AnnounceTransferEncoding(char* msg, int size) const;

  TSmtpDefaultEncoding bodyEncoding_ = smtpEnc7bit;
  bool textPending_ = false;     // the text stage has not ended
  MessageTextReader messageText_;
  int textLineNumber_ = 0;       // OnGetData calls made by the text stage

  // Multipart: the queue of MIME lines sent first, the files and the one being sent.
  std::vector<std::string> pendingLines_;
  std::vector<std::string> emailFiles_;
  int fileIndex_ = 0;
  std::string boundary_;         // empty for a single-part message
  bool attachmentOpen_ = false;
};
