// The client's data, kept out of its installed header so that the engine may change what it
// holds without changing the class's layout: the connection and the request under way, the
// session's offers, the pipeline, the message being composed and sent, and the properties.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/async_socket.h"
#include "platform/message_window.h"
#include "smtp/smtp_client.h"
#include "smtp/smtp_line_buffer.h"
#include "smtp/smtp_pipeline.h"
#include "smtp/smtp_reply.h"

struct TCustomSmtpClient::Private {
  // --- Internal members shared by the request operations ------------------------------------
  std::unique_ptr<TMessageWindow> window_;
  std::unique_ptr<TAsyncSocket> socket_;
  bool connected_ = false;
  bool eSmtpSupported_ = false;
  TSmtpRequest requestType_ = smtpConnect;
  bool requestDoneFlag_ = true;  // no request is under way before the first one
  ReplyLineBuffer receiver_;
  int requestResult_ = 0;
  int statusCode_ = 0;
  bool replyAwaited_ = false;  // a command has been sent: a reply line is judged as its answer
  SmtpReply reply_;            // the lines of the reply being read
  std::array<std::uint16_t, 17> acceptedCodes_{};  // up to 16 codes, then 0
  TReplyContinuation commandDone_;
  TSmtpStep currentStep_ = smtpStepNone;
  TSmtpStepSet stepSet_;
  bool sequenceActive_ = false;
  int sequenceResult_ = 0;
  TCommandRoutine sequenceContinuation_;
  int rcptIndex_ = 0;  // the recipient of RcptName that RCPT TO is sent for
  std::vector<std::string> authTypesSupported_;
  std::vector<std::string> authSecretsSent_;  // longest first; forgotten when a session starts
  bool tlsActive_ = false;
  bool startTlsOffered_ = false;
  std::vector<std::string> ehloKeywords_;  // upper case, from the lines after the first

  // What waits for the replies to commands sent ahead that no step claimed.
  struct PipelineHold {
    std::optional<std::string> command;  // a step's command, sent once they have come
    std::optional<std::string> shownAs;
    bool sequenceEnd = false;  // the end of the Mail sequence, reported once they have come
    bool dataOpened = false;   // one of them was a DATA that the server answered with 354
    bool endOfDataSent = false;  // the end of an empty message went out; its reply is owed
    std::string lastResponse;  // the request's reply, kept over theirs
    int statusCode = 0;
  };
  std::unique_ptr<CommandPipeline> pipeline_;
  std::optional<PipelineHold> pipelineHold_;
  int recipientsAccepted_ = 0;  // in the pipelined transaction under way

  // Message composition and transmission.
  std::vector<std::string> headerLines_;
  std::size_t nextHeaderLine_ = 0;  // the index in headerLines_ of the next one to send
  int lineNumber_ = 0;
  bool moreData_ = false;
  std::string messageId_;
  std::string contentTypeText_;
  std::unique_ptr<TLineBuffer> lineBuffer_;
  std::optional<std::string_view> dataLines_;  // what SetDataLines handed over, in place of the line
  std::string wireLine_;     // a line as sent, when it differs from the line produced
  std::string displayLine_;  // a line as shown to OnDisplay
  std::unique_ptr<std::ostream> outputStream_;
  std::uint16_t shareModeFlags_ = 0x20;
  std::minstd_rand random_;

  TSmtpState state_ = smtpReady;
  std::string lastResponse_;
  std::string errorMessage_;
  TSmtpFailureKind failureKind_ = smtpFailureNone;

  std::string host_;
  std::string port_ = "smtp";
  std::string localAddr_ = "0.0.0.0";
  std::string signOn_;
  std::string username_;
  std::string password_;
  TSmtpAuthType authType_ = smtpAuthNone;
  std::string fromName_;
  std::vector<std::string> rcptName_;
  std::vector<std::string> mailMessage_;
  std::string hdrFrom_, hdrTo_, hdrCc_, hdrReplyTo_, hdrReturnPath_, hdrSubject_, hdrSender_;
  TSmtpPriority hdrPriority_ = smtpPriorityNone;
  bool confirmReceipt_ = false;
  std::string charSet_ = "iso-8859-1";
  TSmtpContentType contentType_ = smtpHtml;  // the constructor sets smtpPlainText through its setter
  TSmtpDefaultEncoding defaultEncoding_ = smtpEnc7bit;
  bool allow8bitChars_ = true;
  bool foldHeaders_ = false;
  bool wrapMessageText_ = false;
  bool trimMessageLines_ = true;
  bool ownHeaders_ = false;
  TSmtpSendMode sendMode_ = smtpToSocket;
  int tag_ = 0;
  TSmtpTlsMode tlsMode_ = smtpTlsNone;
  std::string caFile_;
  bool openWithEhlo_ = false;
  bool allowPlaintextAuth_ = false;
};
