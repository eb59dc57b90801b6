// Reply reception and judging: a client (TSmtpCli on the fake socket) runs Open, Mail (once or
// twice) and always Quit against a "server" whose bytes are the input. Between chunks the event
// loop runs, sent lines are reported sent and the next request starts once the last one is done.
// At the end the server closes the connection. What must hold:
//  - OnRequestDone is raised only from the event loop, never inside a call;
//  - every request ends with exactly one OnRequestDone (an automatic choice of the login method
//    may end it early with 504 and go on with the next method as a request of its own);
//  - at the end the client is idle and ready, and no request is left without its completion;
//  - every line sent to the server ends with CR LF and holds no other CR or LF;
//  - no exception escapes a request call or a socket event handler.
//
// Input: one options byte (bits 0-2 authentication, bits 3-4 recipients - 1, bit 5 two messages,
// bit 6 a long body with dot lines, bit 7 quoted-printable and wrapped text), then the server's
// bytes, delivered in chunks cut at each 0xFF byte.
#include <QCoreApplication>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "smtp/smtp_attachments.h"
#include "tests/support/fake_socket.h"

namespace {

class FuzzClient : public TSmtpCli {
 public:
  explicit FuzzClient(std::unique_ptr<FakeSocket> socket) : pending_(std::move(socket)) {}
  // No request under way and ready for the next.
  bool Idle() const { return requestDoneFlag_ && State() == smtpReady; }

 protected:
  std::unique_ptr<TAsyncSocket> CreateSocket() override { return std::move(pending_); }

 private:
  std::unique_ptr<FakeSocket> pending_;
};

struct Done {
  TSmtpRequest rqType;
  std::uint16_t errorCode;
};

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

// Each CR is followed by LF and each LF follows a CR.
bool OnlyCrLfLineEnds(std::string_view sent) {
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] == '\r' && (i + 1 == sent.size() || sent[i + 1] != '\n')) return false;
    if (sent[i] == '\n' && (i == 0 || sent[i - 1] != '\r')) return false;
  }
  return true;
}

class Session {
 public:
  explicit Session(unsigned char options) {
    auto socket = std::make_unique<FakeSocket>();
    fake_ = socket.get();
    client_ = std::make_unique<FuzzClient>(std::move(socket));
    client_->SetHost("mail.example.test");
    client_->SetSignOn("client.example.test");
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
    client_->OnRequestDone = [this](TCustomSmtpClient&, TSmtpRequest rqType, std::uint16_t errorCode) {
      FUZZ_CHECK(pumping_);  // completions come from the event loop only
      FUZZ_CHECK(!requests_.empty());
      requests_.back().dones.push_back({rqType, errorCode});
    };
  }

  void Run(std::string_view serverBytes) {
    Start(smtpOpen);
    Settle();
    while (!serverBytes.empty()) {
      const std::size_t cut = serverBytes.find('\xFF');
      const std::string_view chunk = serverBytes.substr(0, cut);
      serverBytes = cut == std::string_view::npos ? std::string_view() : serverBytes.substr(cut + 1);
      if (fake_->State() == wsConnected && !chunk.empty()) fake_->Feed(chunk);
      Settle();
    }
    fake_->CloseFromServer();
    Settle();
    Finish();
  }

 private:
  struct Request {
    TSmtpRequest rqType;
    std::vector<Done> dones;
  };

  void Start(TSmtpRequest rqType) {
    requests_.push_back({rqType, {}});
    try {
      switch (rqType) {
        case smtpOpen: client_->Open(); break;
        case smtpMail: client_->Mail(); break;
        default: client_->Quit(); break;
      }
    } catch (...) {
      FUZZ_CHECK(!"a request call raised");
    }
  }

  // The last request has its completion and nothing runs: start the next one, if any.
  bool StartNext() {
    if (!client_->Idle() || requests_.back().dones.empty() || quitStarted_) return false;
    const Done& last = requests_.back().dones.back();
    const bool mailNext = last.errorCode == 0 && client_->Connected() && mailsStarted_ < messages_ &&
                          requests_.back().rqType != smtpQuit;
    if (mailNext) {
      ++mailsStarted_;
      Start(smtpMail);
    } else {
      quitStarted_ = true;
      Start(smtpQuit);
    }
    return true;
  }

  // Runs the event loop, answers the fake socket's pending steps and starts the next request
  // until nothing changes any more.
  void Settle() {
    for (int round = 0; round < 100000; ++round) {
      const auto before = Snapshot();
      pumping_ = true;
      QCoreApplication::sendPostedEvents();
      pumping_ = false;
      if (fake_->LookupPending()) fake_->ResolveLookup();
      if (fake_->State() == wsConnecting) fake_->AcceptConnection();
      if (fake_->Sent().size() > reportedSent_) {
        reportedSent_ = fake_->Sent().size();
        fake_->ReportDataSent();
      }
      StartNext();
      if (Snapshot() == before) return;
    }
    FUZZ_CHECK(!"the client never settles");
  }

  std::vector<std::size_t> Snapshot() const {
    std::size_t dones = 0;
    for (const Request& r : requests_) dones += r.dones.size();
    return {requests_.size(), dones, fake_->Sent().size(), static_cast<std::size_t>(client_->State()),
            static_cast<std::size_t>(fake_->State())};
  }

  void Finish() {
    if (std::getenv("QP_FUZZ_TRACE")) Trace();
    FUZZ_CHECK(quitStarted_);
    FUZZ_CHECK(client_->Idle());
    FUZZ_CHECK(fake_->HandlerExceptions().empty());
    for (const Request& request : requests_) {
      FUZZ_CHECK(!request.dones.empty());
      // All but the last completion: a login method the server does not know, when choosing.
      for (std::size_t i = 0; i + 1 < request.dones.size(); ++i) {
        FUZZ_CHECK(autoSelect_ && request.rqType == smtpOpen);
        FUZZ_CHECK(request.dones[i].rqType == smtpAuth && request.dones[i].errorCode == 504);
      }
      FUZZ_CHECK(request.dones.size() <= 3);
      if (request.dones.size() == 1) FUZZ_CHECK(request.dones[0].rqType == request.rqType);
    }
    FUZZ_CHECK(OnlyCrLfLineEnds(fake_->Sent()));
  }

  // With QP_FUZZ_TRACE set: what the client sent and the completions, to read a reproducer.
  void Trace() const {
    std::fprintf(stderr, "--- sent\n%s--- completions\n", fake_->Sent().c_str());
    for (const Request& request : requests_)
      for (const Done& done : request.dones)
        std::fprintf(stderr, "request %d: rqType %d code %d\n", request.rqType, done.rqType, done.errorCode);
  }

  FakeSocket* fake_ = nullptr;
  std::unique_ptr<FuzzClient> client_;
  std::vector<Request> requests_;
  std::size_t reportedSent_ = 0;
  int messages_ = 1;
  int mailsStarted_ = 0;
  bool quitStarted_ = false;
  bool autoSelect_ = false;
  bool pumping_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication app(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Session session(data[0]);
  session.Run(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  QCoreApplication::sendPostedEvents();  // nothing may stay posted for a destroyed client
  return 0;
}
