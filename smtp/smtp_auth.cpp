// Authentication: AUTH PLAIN, AUTH LOGIN and AUTH CRAM-MD5, the automatic choice among the
// mechanisms the server offered in its EHLO reply, and the step-down on 504 under that choice;
// and the OAuth 2.0 bearer-token mechanisms XOAUTH2 and OAUTHBEARER (RFC 7628).
//
// Credential lines go to the server whole; OnCommand and OnDisplay see them masked.
#include <algorithm>
#include <array>
#include <stdexcept>

#include "mime/mime_utils.h"
#include "platform/crypto.h"
#include "smtp/smtp_engine_parts.h"
#include "smtp/smtp_codes.h"
#include "smtp/smtp_strings.h"

namespace {

using smtp_code::MechanismRejected;

constexpr std::string_view CredentialsMask = "********";
const std::string AuthPlainShown = "AUTH PLAIN " + std::string(CredentialsMask);

namespace auth_text {
constexpr const char* NoEsmtp = "500 ESMTP not supported.";
constexpr const char* NoTypeSelected = "500 No Authentication Type Selected.";
constexpr const char* Undetermined = "500 Authentication Type could not be determined.";
constexpr const char* MalformedChallenge = "500 Malformed MD5 Challege: ";
constexpr const char* NoSha1 = "CRAM-SHA1 authentication is not available: no SHA-1 support";
// "500 Le serveur n'offre aucune authentification (pas d'AUTH dans sa réponse à EHLO) : rien
// n'a été envoyé"
constexpr const char* NoAuthOffered =
    "500 Le serveur n'offre aucune authentification (pas d'AUTH dans sa r\xE9ponse \xE0 EHLO) : "
    "rien n'a \xE9t\xE9 envoy\xE9";

// The refusal to send a secret in clear, naming the mechanism that would have carried it.
std::string SecretInClear(std::string_view mechanism, std::string_view secret) {
  return "500 " + std::string(secret) + " not sent: AUTH " + std::string(mechanism) +
         " would carry it in clear over an unencrypted connection to a host that is not this "
         "machine; use TLS";
}
}  // namespace auth_text

constexpr std::string_view ReplyMask = "****";

// The mechanisms the automatic choice knows, weakest first: a later offer wins. CRAM-SHA1 is
// not among them, since choosing it could only fail.
struct OfferedMechanism {
  std::string_view name;
  TSmtpAuthType type;
};
constexpr std::array<OfferedMechanism, 3> AutoChoiceOrder = {{
    {"PLAIN", smtpAuthPlain},
    {"LOGIN", smtpAuthLogin},
    {"CRAM-MD5", smtpAuthCramMD5},
}};

bool Offered(const std::vector<std::string>& offers, std::string_view name) {
  return std::any_of(offers.begin(), offers.end(), [&](const std::string& offer) {
    return smtp_strings::EqualsIgnoringCase(offer, name);
  });
}

// smtpAuthNone when the server offers no mechanism at all; CRAM-MD5, the strongest known, when
// it offers only mechanisms unknown here.
TSmtpAuthType ChooseMechanism(const std::vector<std::string>& offers) {
  if (offers.empty()) return smtpAuthNone;
  TSmtpAuthType chosen = smtpAuthNone;
  for (const auto& mechanism : AutoChoiceOrder)
    if (Offered(offers, mechanism.name)) chosen = mechanism.type;
  return chosen == smtpAuthNone ? smtpAuthCramMD5 : chosen;
}

// RFC 7628's saslname: "=" and "," written as "=3D" and "=2C".
std::string SaslName(std::string_view name) {
  std::string escaped;
  for (const char c : name) {
    if (c == '=')
      escaped += "=3D";
    else if (c == ',')
      escaped += "=2C";
    else
      escaped += c;
  }
  return escaped;
}

std::string XOAuth2Response(const std::string& user, const std::string& token) {
  return "user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01";
}

// RFC 7628 section 3.1: the GS2 header naming the user, then host, port (when a number) and the
// token, each ended by 0x01, and one more 0x01.
std::string OAuthBearerResponse(const std::string& user, const std::string& host,
                                const std::string& port, const std::string& token) {
  std::string response = "n,a=" + SaslName(user) + ",\x01";
  if (!host.empty()) response += "host=" + host + "\x01";
  if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    response += "port=" + port + "\x01";
  response += "auth=Bearer " + token + "\x01\x01";
  return response;
}

// What the client answers to the server's error challenge (a 334 carrying a JSON status):
// XOAUTH2 wants an empty line, OAUTHBEARER the single byte 0x01 (RFC 7628 section 3.2.3); the
// server then ends the exchange with its failure reply.
constexpr std::string_view XOAuth2ErrorAnswer = "";
constexpr std::string_view OAuthBearerErrorAnswer = "AQ==";

std::string LowerHex(std::string_view bytes) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    hex.push_back(Digits[value >> 4]);
    hex.push_back(Digits[value & 0x0F]);
  }
  return hex;
}

}  // namespace

void TCustomSmtpClient::Auth() {
  CheckReady();  // a refusal below must not end a request that is still running
  if (!d_->eSmtpSupported_) {
    FailAuthLocally(auth_text::NoEsmtp);
    return;
  }
  d_->currentStep_ = smtpStepAuth;
  const TSmtpAuthType mechanism =
      AuthType() == smtpAuthAutoSelect ? ChooseMechanism(d_->authTypesSupported_) : AuthType();
  if (AuthType() == smtpAuthAutoSelect && mechanism == smtpAuthNone) {
    FailAuthLocally(auth_text::NoAuthOffered);
    return;
  }
  switch (mechanism) {
    case smtpAuthPlain:
      AuthPlain();
      return;
    case smtpAuthLogin:
      StartAuthLogin();
      return;
    case smtpAuthCramMD5:
      Private::StartRequest(
          *this, smtpAuth, "AUTH CRAM-MD5", {334},
          std::make_shared<Private::ReplySteps>(
              *this, std::initializer_list<Private::ReplySteps::ClientStep>{
                         &TCustomSmtpClient::AuthCramMD5Answer, nullptr}),
          std::nullopt);
      return;
    case smtpAuthCramSha1:
      throw std::runtime_error(auth_text::NoSha1);
    case smtpAuthXOAuth2:
      StartBearerAuth("XOAUTH2", XOAuth2Response(Username(), Password()));
      return;
    case smtpAuthOAuthBearer:
      StartBearerAuth("OAUTHBEARER", OAuthBearerResponse(Username(), Host(), Port(), Password()));
      return;
    case smtpAuthNone:
    case smtpAuthAutoSelect:
      break;
  }
  FailAuthLocally(auth_text::NoTypeSelected);
}

// Ends the request at once with 500 and this text; nothing is sent. The result says 500 too,
// so that neither a blocking caller nor a running sequence takes the refusal for a success.
void TCustomSmtpClient::FailAuthLocally(const std::string& text) {
  RecordFailure(text);
  d_->BeginRequest(smtpAuth);
  FinishRequest(smtp_code::LocalFailure);
}

bool TCustomSmtpClient::AuthMechanismUndetermined() const {
  return d_->failureKind_ == smtpFailureServerPermanent && ErrorMessage() == auth_text::Undetermined;
}

void TCustomSmtpClient::NoteUndeterminedMechanism(const SmtpReply& reply) {
  if (AuthType() == smtpAuthAutoSelect && !reply.Accepted() && reply.result != MechanismRejected)
    ReplaceFailure(auth_text::Undetermined, smtpFailureServerPermanent);
}

// PLAIN and LOGIN show the password to anyone on the path unless the connection is encrypted
// or never leaves this machine. CRAM-MD5 sends only a keyed digest.
bool TCustomSmtpClient::PasswordMayTravelInClear() const {
  return TlsActive() || IsLoopbackHost(Host()) || AllowPlaintextAuth();
}

// RFC 4616: authorisation identity, authentication identity, password. The user name fills
// both identities: the sender's address is no login name.
void TCustomSmtpClient::AuthPlain() {
  if (!PasswordMayTravelInClear()) {
    FailAuthLocally(auth_text::SecretInClear("PLAIN", "Password"));
    return;
  }
  std::string credentials = Username();
  credentials += '\0';
  credentials += Username();
  credentials += '\0';
  credentials += Password();
  const std::string argument = EncodeTextBase64(credentials);
  RememberAuthArgument(argument);
  StartCommand(smtpAuth, "AUTH PLAIN " + argument, {235},
               [this](const SmtpReply& reply) { AuthPlainDone(reply); }, AuthPlainShown);
}

void TCustomSmtpClient::AuthPlainDone(const SmtpReply& reply) {
  NoteUndeterminedMechanism(reply);
  FinishRequest(static_cast<std::uint16_t>(reply.result));
}

void TCustomSmtpClient::StartAuthLogin() {
  if (!PasswordMayTravelInClear()) {
    FailAuthLocally(auth_text::SecretInClear("LOGIN", "Password"));
    return;
  }
  Private::StartRequest(*this, smtpAuth, "AUTH LOGIN", {334},
                        std::make_shared<Private::ReplySteps>(
                            *this, std::initializer_list<Private::ReplySteps::ClientStep>{
                                       &TCustomSmtpClient::AuthLoginSendUser,
                                       &TCustomSmtpClient::AuthLoginSendPassword, nullptr}),
                        std::nullopt);
}

void TCustomSmtpClient::AuthLoginSendUser(const SmtpReply& reply) {
  if (reply.Accepted()) {
    const std::string argument = EncodeTextBase64(Username());
    RememberAuthArgument(argument);
    Private::SendNext(*this, argument, {334}, CredentialsMask);
    return;
  }
  if (AuthType() == smtpAuthAutoSelect && reply.result == MechanismRejected) {
    StepDown(&TCustomSmtpClient::AuthPlain);
    return;
  }
  NoteUndeterminedMechanism(reply);
  FinishRequest(static_cast<std::uint16_t>(reply.result));
}

void TCustomSmtpClient::AuthLoginSendPassword(const SmtpReply& reply) {
  if (!reply.Accepted()) {
    FinishRequest(static_cast<std::uint16_t>(reply.result));
    return;
  }
  const std::string argument = EncodeTextBase64(Password());
  RememberAuthArgument(argument);
  Private::SendNext(*this, argument, {235}, CredentialsMask);
}

void TCustomSmtpClient::AuthCramMD5Answer(const SmtpReply& reply) {
  if (!reply.Accepted()) {
    if (AuthType() == smtpAuthAutoSelect && reply.result == MechanismRejected) {
      StepDown(&TCustomSmtpClient::StartAuthLogin);
      return;
    }
    NoteUndeterminedMechanism(reply);
    FinishRequest(static_cast<std::uint16_t>(reply.result));
    return;
  }
  const std::string_view challengeLine = reply.FinalLine();
  if (challengeLine.size() < 5) {
    FailAuthLocally(auth_text::MalformedChallenge + std::string(challengeLine));
    return;
  }
  // RFC 2195: the user name, a space and the keyed digest of the challenge in lower-case hex.
  const std::string challenge = DecodeTextBase64(challengeLine.substr(4));
  const std::string answer = Username() + " " + LowerHex(HmacMd5(Password(), challenge));
  const std::string argument = EncodeTextBase64(answer);
  RememberAuthArgument(argument);
  Private::SendNext(*this, argument, {235}, CredentialsMask);
}

// The server does not know the mechanism just tried: this request (or the sequence running it)
// ends with 504, and the next weaker mechanism starts as a request of its own.
// Both completions are those of AUTH requests, also when the first ends an Open sequence.
void TCustomSmtpClient::StepDown(void (TCustomSmtpClient::*nextMechanism)()) {
  d_->requestType_ = smtpAuth;
  FinishRequest(smtp_code::MechanismRejected);
  (this->*nextMechanism)();
}

// The token goes with the AUTH command (the initial response). 235 ends the exchange; a 334
// instead is the server's error challenge, answered as the mechanism requires so that the
// server can give its failure reply, which ends the request.
void TCustomSmtpClient::StartBearerAuth(std::string_view mechanism,
                                        const std::string& initialResponse) {
  if (!PasswordMayTravelInClear()) {  // a bearer token is as good as a password to whoever reads it
    FailAuthLocally(auth_text::SecretInClear(mechanism, "Token"));
    return;
  }
  const std::string command = "AUTH " + std::string(mechanism);
  const std::string_view errorAnswer =
      mechanism == "XOAUTH2" ? XOAuth2ErrorAnswer : OAuthBearerErrorAnswer;
  const std::string argument = EncodeTextBase64(initialResponse);
  RememberAuthArgument(argument);
  const std::string shown = command + " " + std::string(CredentialsMask);
  Private::StartRequest(
      *this, smtpAuth, command + " " + argument, {235, 334},
      std::make_shared<Private::ReplySteps>(
          *this, std::vector<TReplyContinuation>{
                     [this, errorAnswer](const SmtpReply& reply) {
                       BearerTokenAnswered(reply, errorAnswer);
                     },
                     nullptr}),
      shown);
}

void TCustomSmtpClient::BearerTokenAnswered(const SmtpReply& reply, std::string_view errorAnswer) {
  if (!reply.Accepted() || reply.code != 334) {
    FinishRequest(static_cast<std::uint16_t>(reply.result));
    return;
  }
  Private::SendNext(*this, std::string(errorAnswer), {235}, CredentialsMask);
}

// --- Secrets kept out of the server's texts ------------------------------------------------------

// An argument sent to the server, and the password or token it carries: a server that echoes
// either in a reply must not get it shown or traced.
void TCustomSmtpClient::RememberAuthArgument(const std::string& argument) {
  for (const std::string& secret : {argument, Password()}) {
    if (secret.empty()) continue;
    if (std::find(d_->authSecretsSent_.begin(), d_->authSecretsSent_.end(), secret) != d_->authSecretsSent_.end()) continue;
    d_->authSecretsSent_.push_back(secret);
  }
  // The longest first, so that a secret inside another is not left half shown.
  std::sort(d_->authSecretsSent_.begin(), d_->authSecretsSent_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// The reply line with every secret sent in this session masked. A leading reply code is kept
// as it is, so that a short secret cannot change how the reply is read.
std::string TCustomSmtpClient::MaskAuthArguments(std::string line) const {
  if (d_->authSecretsSent_.empty()) return line;
  const auto digit = [&line](std::size_t i) { return line[i] >= '0' && line[i] <= '9'; };
  const bool coded = line.size() >= 3 && digit(0) && digit(1) && digit(2) &&
                     (line.size() == 3 || line[3] == ' ' || line[3] == '-');
  const std::size_t kept = coded ? std::min<std::size_t>(line.size(), 4) : 0;
  std::string text = line.substr(kept);
  for (const std::string& secret : d_->authSecretsSent_) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + ReplyMask.size()))
      text.replace(at, secret.size(), ReplyMask);
  }
  line.resize(kept);
  return line + text;
}
