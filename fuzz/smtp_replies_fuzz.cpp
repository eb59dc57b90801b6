// Reply reception and judging: a client runs Open, Mail (once or twice) and always Quit against
// a "server" whose bytes are the input (see fuzz/fuzz_client_harness.h for the run and the
// properties every client target checks). Of its own: every request ends with exactly one
// OnRequestDone, except that an automatic choice of the login method may end Open early with 504
// and go on with the next method as a request of its own.
//
// Input: one options byte (bits 0-2 authentication, bits 3-4 recipients - 1, bit 5 two messages,
// bit 6 a long body with dot lines, bit 7 quoted-printable and wrapped text), then the server's
// bytes, delivered in chunks cut at each 0xFF byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_client_harness.h"

namespace {

TSmtpAuthType AuthTypeOf(unsigned bits) {
  switch (bits) {
    case 1: return smtpAuthPlain;
    case 2: return smtpAuthLogin;
    case 3: return smtpAuthCramMD5;
    case 4: return smtpAuthAutoSelect;
    case 5: return smtpAuthXOAuth2;
    case 6: return smtpAuthOAuthBearer;
    default: return smtpAuthNone;
  }
}

std::vector<std::string> BodyLines(bool longBody) {
  std::vector<std::string> lines{"Bonjour,", "", "caf\xE9 cr\xE8me"};
  if (longBody) {
    lines.insert(lines.end(), {".", "..two dots", ". after a dot", std::string(1500, 'x'), "\tend"});
  }
  return lines;
}

class Session : public FuzzClientSession {
 public:
  explicit Session(unsigned char options) {
    client_->SetUsername("jane");
    client_->SetPassword("s3cret");
    client_->SetAuthType(AuthTypeOf(options & 7u));
    client_->SetFromName("jane@example.test");
    client_->SetHdrFrom("Jane <jane@example.test>");
    client_->SetHdrTo("joe@example.test");
    client_->SetHdrSubject("R\xE9union");
    std::vector<std::string> recipients;
    for (unsigned i = 0; i <= ((options >> 3) & 3u); ++i) recipients.push_back("rcpt" + std::to_string(i) + "@example.test");
    client_->SetRcptName(recipients);
    client_->SetMailMessage(BodyLines(options & 0x40u));
    if (options & 0x80u) {
      client_->SetDefaultEncoding(smtpEncQuotedPrintable);
      client_->SetWrapMessageText(true);
    }
    messages_ = (options & 0x20u) ? 2 : 1;
    autoSelect_ = client_->AuthType() == smtpAuthAutoSelect;
  }

 private:
  void Open() override {
    Start(smtpOpen);
    Settle();
  }

  void CheckCompletions(const Request& request) const override {
    // All but the last completion: a login method the server does not know, when choosing.
    for (std::size_t i = 0; i + 1 < request.dones.size(); ++i) {
      FUZZ_CHECK(autoSelect_ && request.rqType == smtpOpen);
      FUZZ_CHECK(request.dones[i].rqType == smtpAuth && request.dones[i].errorCode == 504);
    }
    FUZZ_CHECK(request.dones.size() <= 3);
    if (request.dones.size() == 1) FUZZ_CHECK(request.dones[0].rqType == request.rqType);
  }

  bool autoSelect_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) { return StartFuzzApplication(argc, argv); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return RunFuzzSession<Session>(data, size);
}
