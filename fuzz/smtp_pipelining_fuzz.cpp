// Pipelined Mail: a client (TSmtpCli on the fake socket) connects, opens with EHLO to a server
// that offers PIPELINING, then runs Mail (once or twice) and always Quit against a "server"
// whose bytes after the EHLO reply are the input. The envelope goes out ahead of its replies;
// refused recipients are decided by a handler that aborts, ignores or retries. What must hold,
// as for smtp_replies:
//  - OnRequestDone is raised only from the event loop, never inside a call;
//  - every request ends with exactly one OnRequestDone;
//  - at the end the client is idle and ready, and no request is left without its completion;
//  - every line sent to the server ends with CR LF and holds no other CR or LF;
//  - no exception escapes a request call or a socket event handler;
// and, of the pipelined path: no line of a message goes out before the server has answered 354
// during that Mail, and never more commands await their replies than the window holds.
//
// Input: one options byte (bits 0-1 recipients - 1, bits 2-3 the handler: none, abort, ignore,
// retry up to three times; bit 4 two messages, bit 5 a long body), then the server's bytes,
// delivered in chunks cut at each 0xFF byte.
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

bool OnlyCrLfLineEnds(std::string_view sent) {
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] == '\r' && (i + 1 == sent.size() || sent[i + 1] != '\n')) return false;
    if (sent[i] == '\n' && (i == 0 || sent[i - 1] != '\r')) return false;
  }
  return true;
}

constexpr const char* kGreeting = "220 mail.example.test ready\r\n";
constexpr const char* kEhloReply =
    "250-mail.example.test hello\r\n250-SIZE 1000000\r\n250 PIPELINING\r\n";
constexpr const char* kBodyMark = "Subject: R";  // a header line: the message has begun

class Session {
 public:
  explicit Session(unsigned char options) {
    auto socket = std::make_unique<FakeSocket>();
    fake_ = socket.get();
    client_ = std::make_unique<FuzzClient>(std::move(socket));
    client_->SetHost("mail.example.test");
    client_->SetSignOn("client.example.test");
    client_->SetFromName("jane@example.test");
    client_->SetHdrFrom("Jane <jane@example.test>");
    client_->SetHdrTo("joe@example.test");
    client_->SetHdrSubject("R\xE9union");
    std::vector<std::string> recipients;
    for (unsigned i = 0; i <= (options & 3u); ++i)
      recipients.push_back("rcpt" + std::to_string(i) + "@example.test");
    client_->SetRcptName(recipients);
    std::vector<std::string> body{"Bonjour,", "", ".leading dot"};
    if (options & 0x20u) body.insert(body.end(), 40, std::string(200, 'x'));
    client_->SetMailMessage(body);
    messages_ = (options & 0x10u) ? 2 : 1;
    const unsigned handler = (options >> 2) & 3u;
    if (handler != 0) {
      client_->OnRcptToError = [this, handler](TCustomSmtpClient&, std::uint16_t, int,
                                               TSmtpRcptToErrorAction& action) {
        if (handler == 1) action = srteAbort;
        if (handler == 2) action = srteIgnore;
        if (handler == 3) action = retries_++ < 3 ? srteRetry : srteIgnore;
      };
    }
    client_->OnResponse = [this](TCustomSmtpClient&, const std::string& line) {
      const ReplyNumber number = ReadNumber(line);
      if (IsContinuationLine(line, number)) return;
      ++finalReplies_;
      if (number.value == 354) dataAccepted_ = true;
    };
    client_->OnCommand = [this](TCustomSmtpClient&, const std::string&) {
      ++commands_;
      FUZZ_CHECK(commands_ <= finalReplies_ + CommandPipeline::WindowCommands + 1);
    };
    client_->OnDisplay = [this](TCustomSmtpClient&, const std::string& line) {
      if (line.starts_with(std::string("> ") + kBodyMark)) FUZZ_CHECK(dataAccepted_);
    };
    client_->OnRequestDone = [this](TCustomSmtpClient&, TSmtpRequest rqType, std::uint16_t errorCode) {
      FUZZ_CHECK(pumping_);
      FUZZ_CHECK(!requests_.empty());
      requests_.back().dones.push_back({rqType, errorCode});
    };
  }

  void Run(std::string_view serverBytes) {
    Start(smtpConnect);
    Settle();
    fake_->Feed(kGreeting);
    Settle();
    fake_->Feed(kEhloReply);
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
    if (rqType == smtpMail) dataAccepted_ = false;
    try {
      switch (rqType) {
        case smtpConnect: client_->Connect(); break;
        case smtpEhlo: client_->Ehlo(); break;
        case smtpMail: client_->Mail(); break;
        default: client_->Quit(); break;
      }
    } catch (...) {
      FUZZ_CHECK(!"a request call raised");
    }
  }

  bool StartNext() {
    if (!client_->Idle() || requests_.back().dones.empty() || quitStarted_) return false;
    const Request& last = requests_.back();
    const bool lastOk = last.dones.back().errorCode == 0 && client_->Connected();
    if (last.rqType == smtpConnect && lastOk) {
      Start(smtpEhlo);
    } else if (last.rqType != smtpQuit && lastOk && mailsStarted_ < messages_) {
      ++mailsStarted_;
      Start(smtpMail);
    } else {
      quitStarted_ = true;
      Start(smtpQuit);
    }
    return true;
  }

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
      FUZZ_CHECK(request.dones.size() == 1);
      FUZZ_CHECK(request.dones[0].rqType == request.rqType);
    }
    FUZZ_CHECK(OnlyCrLfLineEnds(fake_->Sent()));
  }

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
  int retries_ = 0;
  std::size_t commands_ = 0;
  std::size_t finalReplies_ = 0;
  bool dataAccepted_ = false;
  bool quitStarted_ = false;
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
  QCoreApplication::sendPostedEvents();
  return 0;
}
