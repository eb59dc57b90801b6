// The client's properties: each reads or sets its value in the client's data.
#include "smtp/smtp_client_private.h"

// Each setter taking a std::string by value moves it into the private data, so a caller passing a
// temporary costs no second copy; getters hand out const references that stay valid until the next
// set.
const std::string& TCustomSmtpClient::Host() const { return d_->host_; }
void TCustomSmtpClient::SetHost(std::string value) { d_->host_ = std::move(value); }
const std::string& TCustomSmtpClient::Port() const { return d_->port_; }
void TCustomSmtpClient::SetPort(std::string value) { d_->port_ = std::move(value); }
const std::string& TCustomSmtpClient::LocalAddr() const { return d_->localAddr_; }
void TCustomSmtpClient::SetLocalAddr(std::string value) { d_->localAddr_ = std::move(value); }
const std::string& TCustomSmtpClient::SignOn() const { return d_->signOn_; }
void TCustomSmtpClient::SetSignOn(std::string value) { d_->signOn_ = std::move(value); }
const std::string& TCustomSmtpClient::Username() const { return d_->username_; }
void TCustomSmtpClient::SetUsername(std::string value) { d_->username_ = std::move(value); }
// The password is stored and returned exactly as given.
const std::string& TCustomSmtpClient::Password() const { return d_->password_; }
void TCustomSmtpClient::SetPassword(std::string value) { d_->password_ = std::move(value); }
TSmtpAuthType TCustomSmtpClient::AuthType() const { return d_->authType_; }
void TCustomSmtpClient::SetAuthType(TSmtpAuthType value) { d_->authType_ = value; }
const std::string& TCustomSmtpClient::FromName() const { return d_->fromName_; }
void TCustomSmtpClient::SetFromName(std::string value) { d_->fromName_ = std::move(value); }
// At the start of a Mail sequence the pipelined plan is built from this list; an empty list plans
// nothing ahead, and each command then goes one at a time.
const std::vector<std::string>& TCustomSmtpClient::RcptName() const { return d_->rcptName_; }
// This overload hands out the stored list itself, so a caller can add or remove recipients in
// place without SetRcptName.
std::vector<std::string>& TCustomSmtpClient::RcptName() { return d_->rcptName_; }
// The whole list is copied; later changes to lines do not reach the client.
void TCustomSmtpClient::SetRcptName(const std::vector<std::string>& lines) { d_->rcptName_ = lines; }
const std::vector<std::string>& TCustomSmtpClient::MailMessage() const { return d_->mailMessage_; }
// Like RcptName, a reference to the stored lines, open to change in place.
std::vector<std::string>& TCustomSmtpClient::MailMessage() { return d_->mailMessage_; }
void TCustomSmtpClient::SetMailMessage(const std::vector<std::string>& lines) { d_->mailMessage_ = lines; }
const std::string& TCustomSmtpClient::HdrFrom() const { return d_->hdrFrom_; }
void TCustomSmtpClient::SetHdrFrom(std::string value) { d_->hdrFrom_ = std::move(value); }
const std::string& TCustomSmtpClient::HdrTo() const { return d_->hdrTo_; }
void TCustomSmtpClient::SetHdrTo(std::string value) { d_->hdrTo_ = std::move(value); }
const std::string& TCustomSmtpClient::HdrCc() const { return d_->hdrCc_; }
void TCustomSmtpClient::SetHdrCc(std::string value) { d_->hdrCc_ = std::move(value); }
const std::string& TCustomSmtpClient::HdrReplyTo() const { return d_->hdrReplyTo_; }
void TCustomSmtpClient::SetHdrReplyTo(std::string value) { d_->hdrReplyTo_ = std::move(value); }
const std::string& TCustomSmtpClient::HdrReturnPath() const { return d_->hdrReturnPath_; }
void TCustomSmtpClient::SetHdrReturnPath(std::string value) { d_->hdrReturnPath_ = std::move(value); }
const std::string& TCustomSmtpClient::HdrSubject() const { return d_->hdrSubject_; }
void TCustomSmtpClient::SetHdrSubject(std::string value) { d_->hdrSubject_ = std::move(value); }
const std::string& TCustomSmtpClient::HdrSender() const { return d_->hdrSender_; }
void TCustomSmtpClient::SetHdrSender(std::string value) { d_->hdrSender_ = std::move(value); }
TSmtpPriority TCustomSmtpClient::HdrPriority() const { return d_->hdrPriority_; }
void TCustomSmtpClient::SetHdrPriority(TSmtpPriority value) { d_->hdrPriority_ = value; }
bool TCustomSmtpClient::ConfirmReceipt() const { return d_->confirmReceipt_; }
void TCustomSmtpClient::SetConfirmReceipt(bool value) { d_->confirmReceipt_ = value; }
const std::string& TCustomSmtpClient::CharSet() const { return d_->charSet_; }
void TCustomSmtpClient::SetCharSet(std::string value) { d_->charSet_ = std::move(value); }
// Returns the stored content type.
TSmtpContentType TCustomSmtpClient::ContentType() const { return d_->contentType_; }
TSmtpDefaultEncoding TCustomSmtpClient::DefaultEncoding() const { return d_->defaultEncoding_; }
void TCustomSmtpClient::SetDefaultEncoding(TSmtpDefaultEncoding value) { d_->defaultEncoding_ = value; }
bool TCustomSmtpClient::Allow8bitChars() const { return d_->allow8bitChars_; }
void TCustomSmtpClient::SetAllow8bitChars(bool value) { d_->allow8bitChars_ = value; }
bool TCustomSmtpClient::FoldHeaders() const { return d_->foldHeaders_; }
void TCustomSmtpClient::SetFoldHeaders(bool value) { d_->foldHeaders_ = value; }
bool TCustomSmtpClient::WrapMessageText() const { return d_->wrapMessageText_; }
void TCustomSmtpClient::SetWrapMessageText(bool value) { d_->wrapMessageText_ = value; }
bool TCustomSmtpClient::TrimMessageLines() const { return d_->trimMessageLines_; }
void TCustomSmtpClient::SetTrimMessageLines(bool value) { d_->trimMessageLines_ = value; }
bool TCustomSmtpClient::OwnHeaders() const { return d_->ownHeaders_; }
void TCustomSmtpClient::SetOwnHeaders(bool value) { d_->ownHeaders_ = value; }
// With smtpToStream, the pipelined envelope built from the recipients holds no DATA command: only
// MAIL FROM and each RCPT TO.
TSmtpSendMode TCustomSmtpClient::SendMode() const { return d_->sendMode_; }
void TCustomSmtpClient::SetSendMode(TSmtpSendMode value) { d_->sendMode_ = value; }
int TCustomSmtpClient::Tag() const { return d_->tag_; }
void TCustomSmtpClient::SetTag(int value) { d_->tag_ = value; }
TSmtpTlsMode TCustomSmtpClient::TlsMode() const { return d_->tlsMode_; }
void TCustomSmtpClient::SetTlsMode(TSmtpTlsMode value) { d_->tlsMode_ = value; }
const std::string& TCustomSmtpClient::CaFile() const { return d_->caFile_; }
void TCustomSmtpClient::SetCaFile(std::string value) { d_->caFile_ = std::move(value); }
// False whenever the client is not connected, even if the flag from an earlier TLS session is
// still set.
bool TCustomSmtpClient::TlsActive() const { return d_->connected_ && d_->tlsActive_; }
bool TCustomSmtpClient::OpenWithEhlo() const { return d_->openWithEhlo_; }
void TCustomSmtpClient::SetOpenWithEhlo(bool value) { d_->openWithEhlo_ = value; }
bool TCustomSmtpClient::AllowPlaintextAuth() const { return d_->allowPlaintextAuth_; }
void TCustomSmtpClient::SetAllowPlaintextAuth(bool value) { d_->allowPlaintextAuth_ = value; }
// The values from here to MessageId are read-only: they report what the client's requests left
// behind.
TSmtpState TCustomSmtpClient::State() const { return d_->state_; }
const std::string& TCustomSmtpClient::LastResponse() const { return d_->lastResponse_; }
const std::string& TCustomSmtpClient::ErrorMessage() const { return d_->errorMessage_; }
TSmtpFailureKind TCustomSmtpClient::FailureKind() const { return d_->failureKind_; }
// Pipeline failure handling keeps a non-zero result here and uses smtp_code::LocalFailure only
// while it is 0.
int TCustomSmtpClient::RequestResult() const { return d_->requestResult_; }
int TCustomSmtpClient::StatusCode() const { return d_->statusCode_; }
TSmtpRequest TCustomSmtpClient::RequestType() const { return d_->requestType_; }
// The step last entered, read from currentStep_.
TSmtpStep TCustomSmtpClient::LastStep() const { return d_->currentStep_; }
// When false, a sequence end is not held back for pipelined replies: the pipeline is reset
// instead.
bool TCustomSmtpClient::Connected() const { return d_->connected_; }
const std::string& TCustomSmtpClient::MessageId() const { return d_->messageId_; }
// When false, ServerOffers answers false for every keyword, so nothing is pipelined.
bool TCustomSmtpClient::ESmtpSupported() const { return d_->eSmtpSupported_; }
const std::vector<std::string>& TCustomSmtpClient::AuthTypesSupported() const { return d_->authTypesSupported_; }
// The client takes ownership of stream; the stream set before is destroyed by the assignment.
void TCustomSmtpClient::SetOutputStream(std::unique_ptr<std::ostream> stream) { d_->outputStream_ = std::move(stream); }
// A non-owning pointer, null when no stream is set; it dangles once SetOutputStream replaces the
// stream.
std::ostream* TCustomSmtpClient::OutputStream() const { return d_->outputStream_.get(); }
