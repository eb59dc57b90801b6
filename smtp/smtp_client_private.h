// The client's data, kept out of its installed header so that the engine may change what it
// holds without changing the class's layout: the connection and the request under way, the
// session's offers, the pipeline, the message being composed and sent, and the properties.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_socket.h"
#include "platform/message_window.h"
#include "smtp/smtp_client.h"
#include "smtp/smtp_line_buffer.h"
#include "smtp/smtp_pipeline.h"
#include "smtp/smtp_reply.h"

// What a reply line received now would answer, by name for traces.
enum class AwaitedReply {
  None,            // nothing has been sent: a line is a program error while a reply is waited for
  Greeting,        // the server's first reply on the connection (or after the TLS handshake)
  CommandReply,    // the reply to the last command sent
  NoneUntilMessageEnd  // the message is going out: a line is shown, not judged, until the "."
};
const char* AwaitedReplyText(AwaitedReply awaited);

// Posted to the client's own message window when replies kept in the reply buffer for the next
// message's envelope have been taken over by a request: they are read then.
constexpr unsigned WM_SMTP_KEPT_REPLIES = 0x0400 + 3;

// Hidden, with the classes nested in it, although the client itself is exported: the engine's
// inside is no part of the library's interface.
struct __attribute__((visibility("hidden"))) TCustomSmtpClient::Private {
  // The exchanges that span several replies (smtp_exchanges.h).
  class Exchange;
  class ReplySteps;
  class RecipientRun;

  // --- The request engine ----------------------------------------------------------------------
  // A request starts: its type (a sequence keeps its own) and under way; no exchange runs yet.
  void BeginRequest(TSmtpRequest rqType);
  // The next reply line answers a command; it is judged against acceptedCodes (at most 16 kept;
  // none: every code below 500).
  void AwaitCommandReply(std::initializer_list<std::uint16_t> acceptedCodes);
  // Starts a request with its first command: checks that one may start, begins it, hands the
  // replies to exchange (none: the reply ends the request) and sends the command.
  static void StartRequest(TCustomSmtpClient& client, TSmtpRequest rqType,
                           const std::string& command,
                           std::initializer_list<std::uint16_t> acceptedCodes,
                           std::shared_ptr<Exchange> exchange,
                           std::optional<std::string_view> shownAs);
  // The next command of the request under way; no readiness check: the request goes on.
  static void SendNext(TCustomSmtpClient& client, const std::string& command,
                       std::initializer_list<std::uint16_t> acceptedCodes,
                       std::optional<std::string_view> shownAs = std::nullopt);
  static bool RefuseLineBreak(TCustomSmtpClient& client, std::string_view command);
  // The reply ends the request (QUIT's once the connection is closed).
  static void EndWithReply(TCustomSmtpClient& client, const SmtpReply& reply);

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
  AwaitedReply awaited_ = AwaitedReply::None;
  SmtpReply reply_;            // the lines of the reply being read
  std::array<std::uint16_t, 17> acceptedCodes_{};  // up to 16 codes, then 0
  std::shared_ptr<Exchange> exchange_;  // takes the replies of the request under way; shared
                                        // so that it outlives its own replacement
  TSmtpStep currentStep_ = smtpStepNone;
  TSmtpStepSet stepSet_;
  bool sequenceActive_ = false;
  int sequenceResult_ = 0;
  TCommandRoutine sequenceContinuation_;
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
    bool envelopeDiscarded = false;  // they are a next message's envelope that did not come
    bool transactionOpen = false;    // that envelope's MAIL FROM was accepted, no end since
    std::string lastResponse;  // the request's reply, kept over theirs
    int statusCode = 0;
  };
  std::unique_ptr<CommandPipeline> pipeline_;
  std::optional<PipelineHold> pipelineHold_;
  int recipientsAccepted_ = 0;  // in the pipelined transaction under way

  // The next message's envelope, sent behind the final "." of the message under way
  // (smtp_pipelining.cpp).
  struct CarriedEnvelope {
    std::vector<std::string> commands;  // MAIL FROM, every RCPT TO, DATA, as they went out
    bool onWire = false;                // written behind the "."
    bool endAnswered = false;           // the "." has its reply: theirs come next
  };
  std::vector<std::string> nextRcptName_;  // announced by the application
  std::optional<CarriedEnvelope> carried_;
  // The commands of a Mail sequence for recipients (FromName the sender): MAIL FROM, every
  // RCPT TO and, unless the message goes to the stream alone, DATA.
  static std::vector<std::string> MailCommands(const TCustomSmtpClient& client,
                                               const std::vector<std::string>& recipients);
  static std::string MailFromCommandFor(const TCustomSmtpClient& client,
                                        const std::vector<std::string>& recipients);
  static std::string RcptToCommandFor(std::string_view recipient);
  // The first mailbox of texts that cannot go into the envelope, with the reason.
  static std::optional<std::string> FirstEnvelopeFault(const std::vector<std::string>& texts);
  // Before the final ".": the announced envelope goes behind it when the server pipelines.
  static void PrepareCarriedEnvelope(TCustomSmtpClient& client);
  // Appends the envelope to what goes out with the "." (OnCommand and OnDisplay for each).
  static void AppendCarriedEnvelope(TCustomSmtpClient& client, std::string& wire);
  // The reply to the "." has come: the envelope's replies are the next to come.
  static void MessageEndAnswered(TCustomSmtpClient& client, const SmtpReply& reply);
  // Whether the received lines wait in the reply buffer for the request that takes them over.
  bool RepliesKept() const { return carried_ && carried_->endAnswered; }
  // A Mail whose commands are commands takes the envelope over: true when it was that one.
  static bool TakeOverCarriedEnvelope(TCustomSmtpClient& client,
                                      const std::vector<std::string>& commands);
  // Any other command: the envelope's replies are read first and its transaction ended.
  static void DiscardCarriedEnvelope(TCustomSmtpClient& client, const std::string& command,
                                     std::optional<std::string_view> shownAs);
  // The reply lines received, one at a time, as far as a request takes them.
  static void HandleReceivedLines(TCustomSmtpClient& client, std::uint16_t errCode);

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
