// TCustomSmtpClient: an event-driven SMTP client over one asynchronous TCP connection. A request
// operation (Connect, Helo, MailFrom, ...) returns at once; its end is reported later, from the
// thread's event loop, by exactly one OnRequestDone carrying the request's kind and its code. One
// request runs at a time.
//
// Event loop: the client, its socket and its posted completions live on the thread that created
// the client, which must run a Qt event loop (a QCoreApplication, or any QEventLoop on it).
// Nothing is reported before that loop runs; a completion still posted when the client is
// destroyed is dropped.
//
// Starting a request wrongly raises SmtpException and changes nothing: "SMTP component not
// ready" (a request runs), "SMTP component not connected", "SMTP component already connected"
// (Connect, Open), "RcptName list is empty" (RcptTo, Mail). Every other failure is reported as
// the request's code, with LastResponse, StatusCode, RequestResult and ErrorMessage telling why.
// The codes each request can end with (beside 0, success):
//   any request that talks to the server  the server's refusing reply code (4xx, 5xx, or a
//                                   250-family code the command does not accept); 20600 for a
//                                   reply without a number; 10004 when the connection closes under
//                                   it; 500 when a value would put a line break into the command
//   Connect   the Winsock code of a failed lookup (11001, ...) or connection (10061, 10060, ...);
//             the greeting's code when it is not 220; 10004 (closed before or after the greeting,
//             and for a refused TLS negotiation, whose reason is in ErrorMessage: "500 TLS: ...")
//   Helo, Ehlo, Vrfy, Rset, MailFrom   the reply's code (each accepts 250)
//   Auth      500 (no ESMTP, no mechanism chosen, no AUTH offered under the automatic choice, a
//             malformed CRAM-MD5 challenge), the server's code (504 under the automatic choice
//             steps down to the next mechanism: that request ends with 504 and the next one
//             starts at once)
//   RcptTo    the code of the first refused recipient unless OnRcptToError skips or retries it
//   Data      354 refused: its code; the final "." refused: its code; 500 when the message cannot
//             be produced (a hook that throws, a file that cannot be read; the connection is then
//             aborted before the "." so that no truncated message is delivered)
//   Quit      0 once the server closes the connection, whatever it answered
//   Open, Mail  the code of the step that failed; 426 after Abort; 500 when a step raises
//   Abort     ends the running request with 10004 (426 for a sequence)
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mime/quillpost_export.h"
#include "platform/async_socket.h"
#include "smtp/smtp_codes.h"
#include "smtp/smtp_reply.h"

// Parts of the engine that stay inside the library.
class TMessageWindow;
class TLineBuffer;
class CommandPipeline;

// Raised when a request is started wrongly (not ready, not connected, ...).
class QP_EXPORT SmtpException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace smtp_text {
inline constexpr const char* NotReady = "SMTP component not ready";
inline constexpr const char* NotConnected = "SMTP component not connected";
inline constexpr const char* AlreadyConnected = "SMTP component already connected";
inline constexpr const char* RcptListEmpty = "RcptName list is empty";
inline constexpr const char* NoReplyHandler = "Program error: FNext is nil";
}  // namespace smtp_text

enum TSmtpState {
  smtpReady,
  smtpDnsLookup,
  smtpConnecting,
  smtpConnected,
  smtpInternalReady,
  smtpWaitingBanner,
  smtpWaitingResponse,
  smtpAbort
};

enum TSmtpRequest {
  smtpConnect,
  smtpHelo,
  smtpMailFrom,
  smtpVrfy,
  smtpRcptTo,
  smtpData,
  smtpQuit,
  smtpRset,
  smtpOpen,
  smtpMail,
  smtpEhlo,
  smtpAuth,
  smtpCustom
};

enum TSmtpAuthType {
  smtpAuthNone,
  smtpAuthPlain,
  smtpAuthLogin,
  smtpAuthCramMD5,
  smtpAuthCramSha1,
  smtpAuthAutoSelect,
  // OAuth 2.0 bearer tokens: Password() holds the access token. Never chosen automatically.
  smtpAuthXOAuth2,      // XOAUTH2
  smtpAuthOAuthBearer   // OAUTHBEARER (RFC 7628)
};

enum TSmtpRcptToErrorAction { srteAbort, srteRetry, srteIgnore };

// What kind of failure ErrorMessage tells of, so that a caller can decide whether trying again
// later may help without reading the text.
enum TSmtpFailureKind {
  smtpFailureNone,             // no failure recorded
  smtpFailureServerTemporary,  // the server refused with a 4xx reply
  smtpFailureServerPermanent,  // the server refused for good (5xx, a reply the command does not
                               // accept, a reply without a number)
  smtpFailureNetwork,          // lookup failed, connection refused, reset or lost
  smtpFailureTls,              // the TLS negotiation or the certificate check failed
  smtpFailureTimeout,          // no answer in time (a connection attempt, a blocking wait)
  smtpFailureLocal,            // refused before sending: bad input, an unreadable file, a
                               // mechanism or login that cannot be used, a hook that threw
  smtpFailureAborted           // Abort, or the application is terminating
};

// How the session is encrypted: not at all, by STARTTLS after the greeting, or from the first
// byte (implicit TLS, usually port 465).
enum TSmtpTlsMode { smtpTlsNone, smtpTlsStartTls, smtpTlsImplicit };

enum TSmtpSendMode { smtpToSocket, smtpToStream, smtpCopyToStream };

enum TSmtpPriority {
  smtpPriorityNone,
  smtpPriorityHighest,
  smtpPriorityHigh,
  smtpPriorityNormal,
  smtpPriorityLow,
  smtpPriorityLowest
};

enum TSmtpDefaultEncoding { smtpEnc7bit, smtpEnc8bit, smtpEncQuotedPrintable, smtpEncBase64 };

enum TSmtpContentType { smtpHtml, smtpPlainText };

enum TSmtpShareMode {
  smtpShareCompat,
  smtpShareExclusive,
  smtpShareDenyWrite,
  smtpShareDenyRead,
  smtpShareDenyNone
};

enum TSmtpStep {
  smtpStepNone,
  smtpStepHelo,
  smtpStepConnect,
  smtpStepMailFrom,
  smtpStepRcptTo,
  smtpStepData,
  smtpStepVrfy,
  smtpStepQuit,
  smtpStepRset,
  smtpStepEhlo,
  smtpStepAuth
};
using TSmtpStepSet = std::bitset<smtpStepAuth + 1>;  // indexed by TSmtpStep

// Messages posted to the client's own message window (WM_USER + 1, + 2).
constexpr unsigned WM_SMTP_REQUEST_DONE = 0x0400 + 1;
constexpr unsigned WM_SMTP_DATA_NEXT = 0x0400 + 2;

class TCustomSmtpClient;

using TSmtpDisplay = std::function<void(TCustomSmtpClient& sender, const std::string& msg)>;
using TSmtpRequestDone =
    std::function<void(TCustomSmtpClient& sender, TSmtpRequest rqType, std::uint16_t errorCode)>;
using TSessionConnected = std::function<void(TCustomSmtpClient& sender, std::uint16_t errCode)>;
using TSessionClosed = std::function<void(TCustomSmtpClient& sender, std::uint16_t errCode)>;
using TSmtpRcptToErrorEvent =
    std::function<void(TCustomSmtpClient& sender, std::uint16_t errorCode, int rcptNameIdx,
                       TSmtpRcptToErrorAction& action)>;
// msgLine: a NUL-terminated buffer of maxLen + 1 bytes (at least 1024) to write one line into,
// without CR LF; a longer line, or one holding NUL bytes, goes to sender.SetDataLine instead,
// and several whole lines at once to sender.SetDataLines.
using TSmtpGetDataEvent = std::function<void(TCustomSmtpClient& sender, int lineNum,
                                             char* msgLine, int maxLen, bool& more)>;
// msg: the NUL-terminated header line, which may be rewritten in place within size bytes; size
// is the buffer's capacity: at least 1024, and at least 256 bytes more than the line needs.
using TSmtpHeaderLineEvent = std::function<void(TCustomSmtpClient& sender, char* msg, int size)>;
using TSmtpProcessHeaderEvent =
    std::function<void(TCustomSmtpClient& sender, std::vector<std::string>& hdrLines)>;
using TNotifyEvent = std::function<void(TCustomSmtpClient& sender)>;

class QP_EXPORT TCustomSmtpClient {
 public:
  TCustomSmtpClient();
  virtual ~TCustomSmtpClient();
  TCustomSmtpClient(const TCustomSmtpClient&) = delete;
  TCustomSmtpClient& operator=(const TCustomSmtpClient&) = delete;

  // --- Properties ------------------------------------------------------------------------------
  const std::string& Host() const;
  void SetHost(std::string value);
  const std::string& Port() const;
  void SetPort(std::string value);
  const std::string& LocalAddr() const;
  void SetLocalAddr(std::string value);
  // The name announced in HELO and EHLO (each space as "_"), and after the "@" of the
  // Message-IDs; empty: the local host name.
  const std::string& SignOn() const;
  void SetSignOn(std::string value);
  const std::string& Username() const;
  void SetUsername(std::string value);
  const std::string& Password() const;
  void SetPassword(std::string value);
  TSmtpAuthType AuthType() const;
  void SetAuthType(TSmtpAuthType value);
  // The envelope sender, as an address text; "<>" sends the null reverse-path (MAIL FROM:<>) of
  // a bounce or an automatic reply. The header's From comes from HdrFrom alone.
  const std::string& FromName() const;
  void SetFromName(std::string value);

  const std::vector<std::string>& RcptName() const;
  std::vector<std::string>& RcptName();
  void SetRcptName(const std::vector<std::string>& lines);
  // The next message's recipients, announced before or while this one is sent; the sender
  // stays FromName. On a session whose server offers PIPELINING, Mail writes that message's
  // MAIL FROM, RCPT TO and DATA in the same write as its own final ".", and the next Mail with
  // that envelope takes them over instead of sending them: one round trip per message. The
  // reply to the "." stays this message's outcome; the envelope's replies are judged by the next
  // Mail as its own. Any other request reads them first and ends that transaction without
  // delivering anything (the end of data alone when DATA was opened for no accepted recipient,
  // else the connection is closed). Mail forgets the announcement when it ends; empty (the
  // default), on HELO or without PIPELINING: nothing goes ahead.
  const std::vector<std::string>& NextRcptName() const;
  void SetNextRcptName(const std::vector<std::string>& lines);
  // Whether the announced envelope went out behind the last message's "." and waits for the
  // Mail that takes it over: the server's transaction is then that envelope's (the last
  // message's ended with its "."), so no RSET is needed before that Mail.
  bool NextEnvelopeSentAhead() const;
  const std::vector<std::string>& MailMessage() const;
  std::vector<std::string>& MailMessage();
  void SetMailMessage(const std::vector<std::string>& lines);

  const std::string& HdrFrom() const;
  void SetHdrFrom(std::string value);
  const std::string& HdrTo() const;
  void SetHdrTo(std::string value);
  const std::string& HdrCc() const;
  void SetHdrCc(std::string value);
  const std::string& HdrReplyTo() const;
  void SetHdrReplyTo(std::string value);
  const std::string& HdrReturnPath() const;
  void SetHdrReturnPath(std::string value);
  const std::string& HdrSubject() const;
  void SetHdrSubject(std::string value);
  const std::string& HdrSender() const;
  void SetHdrSender(std::string value);
  TSmtpPriority HdrPriority() const;
  void SetHdrPriority(TSmtpPriority value);
  bool ConfirmReceipt() const;
  void SetConfirmReceipt(bool value);
  const std::string& CharSet() const;
  void SetCharSet(std::string value);
  TSmtpContentType ContentType() const;
  TSmtpDefaultEncoding DefaultEncoding() const;
  void SetDefaultEncoding(TSmtpDefaultEncoding value);
  bool Allow8bitChars() const;
  void SetAllow8bitChars(bool value);
  bool FoldHeaders() const;
  void SetFoldHeaders(bool value);
  bool WrapMessageText() const;
  void SetWrapMessageText(bool value);
  // True (the default): each 7bit/8bit line of the message text loses the bytes 0 to 32 at both
  // ends. False: lines go out as written, their indentation and trailing blanks kept.
  bool TrimMessageLines() const;
  void SetTrimMessageLines(bool value);
  bool OwnHeaders() const;
  void SetOwnHeaders(bool value);
  TSmtpSendMode SendMode() const;
  void SetSendMode(TSmtpSendMode value);
  TSmtpShareMode ShareMode() const;
  void SetShareMode(TSmtpShareMode value);
  int Tag() const;
  void SetTag(int value);

  // TLS, read by Connect. With smtpTlsStartTls, Connect goes on after the greeting with EHLO,
  // STARTTLS and the handshake, and fails (the connection closed, nothing else sent) when the
  // server offers no STARTTLS: never a silent fall back to plain text. With smtpTlsImplicit,
  // the handshake comes before the greeting. The server's certificate must be trusted (the
  // system's trust store, plus the PEM certificates of CaFile() when named) and carry the name
  // Host(); no setting turns that check off.
  TSmtpTlsMode TlsMode() const;
  void SetTlsMode(TSmtpTlsMode value);
  const std::string& CaFile() const;
  void SetCaFile(std::string value);
  // True while the connection is encrypted.
  bool TlsActive() const;

  // Open greets with EHLO even without a login or STARTTLS, so that the session can use what
  // the server offers (SMTPUTF8 for an address that needs it, 8BITMIME); a server that refuses
  // EHLO still gets HELO.
  bool OpenWithEhlo() const;
  void SetOpenWithEhlo(bool value);
  // Whether AUTH PLAIN and AUTH LOGIN (and the bearer-token mechanisms) may send the password
  // or token over an unencrypted connection to a host other than loopback (old internal
  // relays); false: such an Auth fails with 500, naming the mechanism, and sends nothing.
  // CRAM-MD5 is never refused.
  bool AllowPlaintextAuth() const;
  void SetAllowPlaintextAuth(bool value);

  // Read-only: the client state and the outcome of the last request.
  TSmtpState State() const;
  const std::string& LastResponse() const;
  const std::string& ErrorMessage() const;
  // The kind of the failure ErrorMessage tells of; smtpFailureNone while it is empty.
  TSmtpFailureKind FailureKind() const;
  // Whether the failure is the automatic choice's refusal of a login it could not complete; the
  // server's own reply to it is then LastResponse.
  bool AuthMechanismUndetermined() const;
  int RequestResult() const;
  int StatusCode() const;
  TSmtpRequest RequestType() const;
  // The step that ran last (in a sequence, the one that failed when it failed).
  TSmtpStep LastStep() const;
  bool Connected() const;
  const std::string& MessageId() const;
  bool ESmtpSupported() const;
  const std::vector<std::string>& AuthTypesSupported() const;
  // Whether the server's EHLO reply named this extension keyword (any case), as in
  // ServerOffers("PIPELINING"). Always false on a session opened with HELO. MAIL FROM carries
  // "BODY=8BITMIME" when DefaultEncoding is smtpEnc8bit and 8BITMIME is offered, and "SMTPUTF8"
  // when a mailbox of the envelope holds a non-ASCII byte and SMTPUTF8 is offered.
  bool ServerOffers(std::string_view keyword) const;

  // --- Events (raised only through the Fire operations below) ------------------------------
  TSmtpDisplay OnDisplay;
  TSmtpDisplay OnCommand;
  TSmtpDisplay OnResponse;
  TSmtpRequestDone OnRequestDone;
  TSessionConnected OnSessionConnected;
  TSessionClosed OnSessionClosed;
  TSmtpRcptToErrorEvent OnRcptToError;
  TSmtpGetDataEvent OnGetData;
  TSmtpHeaderLineEvent OnHeaderLine;
  TSmtpProcessHeaderEvent OnProcessHeader;
  TNotifyEvent OnStateChanged;
  TNotifyEvent OnOutputStreamDone;

  // --- Message data --------------------------------------------------------------------------
  // The stream the send modes smtpToStream and smtpCopyToStream write the message to. The client
  // takes it over and releases it once the message has been written (after OnOutputStreamDone),
  // when the transfer fails (without OnOutputStreamDone) or when it is destroyed.
  void SetOutputStream(std::unique_ptr<std::ostream> stream);
  std::ostream* OutputStream() const;
  // For an OnGetData handler: hands over a body line of any length, NUL bytes included,
  // instead of writing it into MsgLine (which is then no longer valid).
  void SetDataLine(std::string_view line);
  // For an OnGetData handler: hands over several whole body lines at once, by reference: the
  // lines with the line ends between them (CR LF, a lone LF or a lone CR, each one line end),
  // none after the last. They go out as the same lines handed over one by one would, each line
  // end as CR LF and each line dot-stuffed, in large writes. lines must stay as they are until
  // the next OnGetData call.
  void SetDataLines(std::string_view lines);

 protected:
  using TCommandRoutine = std::function<void()>;
  // The step that waits for a command's reply: it receives the reply, already judged.
  using TReplyContinuation = std::function<void(const SmtpReply& reply)>;

  // --- Virtual operations, in this order -----------------------------------------------------
  virtual std::unique_ptr<TAsyncSocket> CreateSocket();
  virtual void FireDisplay(const std::string& msg);
  virtual void FireCommand(const std::string& msg);
  virtual void FireResponse(const std::string& msg);
  // Ends the current request (or hands over to the sequence driver); a second call does nothing.
  virtual void FinishRequest(std::uint16_t errorCode);
  virtual void FireStateChanged();
  virtual void FireGetData(int lineNum, char* msgLine, int maxLen, bool& more);
  virtual void FireHeaderLine(char* msg, int size);
  virtual void FireProcessHeader(std::vector<std::string>& hdrLines);
  virtual void FireSessionConnected(std::uint16_t errCode);
  virtual void FireSessionClosed(std::uint16_t errCode);
  // shownAs replaces the command in OnCommand and OnDisplay (credentials are masked there).
  virtual void SendCommand(const std::string& command,
                           std::optional<std::string_view> shownAs = std::nullopt);
  virtual void RunNextStep();
  virtual void HandleWindowMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam);
  // The engine's source of body lines, asked once per line after the header: the next line
  // (without CR LF) in line, or false when the body is complete. line stays valid until the
  // next call. This class takes the lines of the application's get-data hook; a subclass puts
  // its own lines around them.
  virtual bool NextBodyLine(std::string_view& line);

 public:
  // --- Requests ----------------------------------------------------------------------------------
  virtual void Connect();
  virtual void Helo();
  virtual void Ehlo();
  virtual void Auth();
  virtual void Vrfy();
  virtual void MailFrom();
  virtual void RcptTo();
  virtual void Data();
  virtual void Quit();
  virtual void Rset();
  virtual void Abort();
  virtual void Open();
  virtual void Mail();
  virtual void SetContentType(TSmtpContentType value);

 protected:
  virtual void FireRequestDone(TSmtpRequest rqType, std::uint16_t errorCode);
  virtual void FireRcptToError(std::uint16_t errorCode, int rcptNameIdx,
                               TSmtpRcptToErrorAction& action);

  // --- Request engine --------------------------------------------------------------------------
  // The one way the state changes. raiseEvent false: a pass between two lines of one request,
  // which OnStateChanged does not hear about.
  void SetState(TSmtpState newState, bool raiseEvent = true);
  void CheckReady() const;
  // Whether a request has started and not yet ended (its completion may still be posted after).
  bool RequestUnderWay() const;
  // What a reply line received now would answer ("greeting", "command reply", ...), for traces.
  const char* AwaitedReplyName() const;
  // LastResponse becomes ErrorMessage unless one is recorded already; its kind follows its code
  // (4xx temporary, anything else permanent).
  void SetErrorMessage();
  // ErrorMessage becomes text and FailureKind kind, whatever was recorded before.
  void ReplaceFailure(std::string text, TSmtpFailureKind kind);
  void ClearFailure();
  // Records a failure of the running request: text (a reply-like text, code first) becomes
  // LastResponse and, unless one is recorded already, ErrorMessage (of kind kind, by default
  // the kind of result); StatusCode becomes 500 and RequestResult result.
  void RecordFailure(std::string text, int result = smtp_code::LocalFailure);
  void RecordFailure(std::string text, int result, TSmtpFailureKind kind);
  static TSmtpFailureKind FailureKindOfResult(int result);
  void DisplayLastResponse();
  // Sends one command line and arranges for its reply to be judged against acceptedCodes (at
  // most 16 are kept; none: every code below 500). commandDone, when set, receives the reply
  // once its final line has been judged; without it the reply ends the request.
  // A command holding CR or LF is not sent: the request fails at once with 500.
  void StartCommand(TSmtpRequest rqType, const std::string& command,
                    std::initializer_list<std::uint16_t> acceptedCodes,
                    TReplyContinuation commandDone = nullptr,
                    std::optional<std::string_view> shownAs = std::nullopt);
  void HandleCommandReply();
  bool CommandAccepts(int code) const;
  // The reply once its final line is in; judged: against the command's accepted codes.
  std::optional<SmtpReply> CollectReplyLine(bool judged);
  // The socket, created through CreateSocket on first use: a virtual call in the constructor
  // would not reach a subclass's CreateSocket, so creation waits until it is first needed.
  TAsyncSocket& Socket();
  // What the socket's kernel buffer took so far; 0 before the socket exists.
  std::uint64_t SocketBytesWritten() const;
  void SetStatusCode(int code);
  // "text/plain" or "text/html", as the content type sets it.
  const std::string& ContentTypeText() const;
  // The sharing flags ShareMode stands for, as attachment files are opened with.
  std::uint16_t ShareModeFlags() const;
  // "500 <description> (Winsock error #<code>)"
  static std::string WinsockFailureText(int errorCode);

  // Socket event handlers.
  void SocketDnsLookupDone(std::uint16_t errCode);
  void SocketSessionConnected(std::uint16_t errCode);
  void SocketSessionClosed(std::uint16_t errCode);
  void SocketDataAvailable(std::uint16_t errCode);

  // Session and envelope steps.
  std::string AnnouncedName() const;
  // What the server's reply to EHLO offers (ehlo_capabilities.h), for this session.
  void AdoptCapabilities(const SmtpReply& reply);
  void EhloDone(const SmtpReply& reply);
  std::string MailFromCommand() const;
  std::string RcptToCommand(std::size_t index) const;
  std::string MailFromParameters() const;
  // For the recipient run under way: the RCPT TO of its current recipient; what follows a
  // recipient's reply (the next RCPT TO, OnRcptToError, or the end of the request).
  void SendRcptTo();
  void RcptToContinue(const SmtpReply& reply);
  void RefuseEnvelope(TSmtpRequest rqType, const std::string& text);
  // Data step (continued on WM_SMTP_DATA_NEXT).
  void SendNextLine();
  void ComposeHeader();
  void CheckDataCanStart() const;
  void DataAccepted(const SmtpReply& reply);
  // One line of the application's get-data hook (FireGetData), numbered lineNum; false when
  // the hook has no more.
  bool LineFromGetData(int lineNum, std::string_view& line);
  // Whether the last line of LineFromGetData came through SetDataLines: several lines.
  bool DataLinesGiven() const;
  void SocketDataSent(std::uint16_t errCode);
  void WriteOutputLine(std::string_view line);
  void CloseOutputStream();

  // TLS (smtp_tls.cpp).
  void PrepareSocketTls(TAsyncSocket& socket);
  void NegotiateStartTls();
  void StartTlsEhloDone(const SmtpReply& reply);
  void StartTlsReplied(const SmtpReply& reply);
  void StartHandshake();
  void SocketTlsDone(std::uint16_t errCode);
  void FailTlsNegotiation(const std::string& text);
  void EndTlsNegotiation();

  // Authentication exchanges.
  void FailAuthLocally(const std::string& text);
  bool PasswordMayTravelInClear() const;
  void AuthPlain();
  void AuthPlainDone(const SmtpReply& reply);
  void StartAuthLogin();
  void AuthLoginSendUser(const SmtpReply& reply);
  void AuthLoginSendPassword(const SmtpReply& reply);
  void AuthCramMD5Answer(const SmtpReply& reply);
  // Under the automatic choice, a refusal other than 504 cannot tell which mechanism would do.
  void NoteUndeterminedMechanism(const SmtpReply& reply);
  void StartBearerAuth(std::string_view mechanism, const std::string& initialResponse);
  void BearerTokenAnswered(const SmtpReply& reply, std::string_view errorAnswer);
  void StepDown(void (TCustomSmtpClient::*nextMechanism)());
  // Every AUTH argument sent in this session (and the password or token in it) is masked in the
  // reply lines received after it, before they are recorded, shown or handed on.
  void RememberAuthArgument(const std::string& argument);
  std::string MaskAuthArguments(std::string line) const;

  // Pipelining (smtp_pipelining.cpp): on a server that offers it, the commands of a Mail
  // sequence up to DATA go out ahead of their replies, and the steps claim them in order.
  void ForgetEhloKeywords();
  void PlanPipelinedMail();
  // For SendCommand: true when the command went out ahead already, or must wait until the
  // replies to the commands sent ahead have come.
  bool SendAheadOrHold(const std::string& command, std::optional<std::string_view> shownAs);
  void SendPlannedAhead();
  // Writes a command line to the socket, as sent (OnCommand and OnDisplay first).
  void PutCommandOnWire(const std::string& command, std::optional<std::string_view> shownAs);
  // True while reply lines belong to commands sent ahead that no step took over.
  bool DrainingPipeline() const;
  void DrainPipelinedReply();
  void ReleasePipelineHold();
  // Counts an accepted recipient of the pipelined transaction (claimed or set aside).
  void NoteRecipientReply(const SmtpReply& reply);
  // A DATA sent ahead was answered with 354 although the message must not go out: whether the
  // end of data may follow at once (it reaches no one), and sending it.
  bool EndingDataIsHarmless() const;
  void SendEmptyMessageEnd();
  void CloseAfterDataOpenedAhead(bool sequenceEnded);
  // For EndSequence: true when the end must wait for the replies still owed.
  bool HoldSequenceEndForPipeline();
  // For a lost connection: forgets the pipeline; true when a sequence end was waiting.
  bool AbandonPipeline();

  // Sequence driver.
  void StartSequence(TSmtpRequest rqType, TSmtpStepSet steps);
  void ContinueSequence();
  int StepFailure() const;
  void NarrowStepsAfterFailure(int failure);
  void EndSequence();

 private:
  void ProduceNextLine();
  bool DataCanGoOn();
  void PutLineOut(std::string_view line, bool bodyLine);
  void EndMessage();
  void FailMessage(const std::string& reason);
  void StopDataSentEvents();

  void HandleReplyLine(std::uint16_t errCode, bool& keepReading);
  void HandleGreetingLine(std::uint16_t errCode, bool& keepReading);

  // The client's data, in smtp_client_private.h: its layout may change without changing this
  // class's.
  struct Private;
  std::unique_ptr<Private> d_;
};
