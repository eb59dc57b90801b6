// Pipelined Mail: a client connects, opens with EHLO to a server that offers PIPELINING, then
// runs Mail (once or twice) and always Quit against a "server" whose bytes after the EHLO reply
// are the input (see fuzz/fuzz_client_harness.h for the run and the properties every client
// target checks). The envelope goes out ahead of its replies; refused recipients are decided by
// a handler that aborts, ignores or retries. The first Mail may announce the next envelope, which
// then goes out behind its final "." and waits for the second Mail (or is set aside when the
// second Mail's envelope is another, or Quit comes instead). Of its own: every request ends with
// exactly one OnRequestDone; no line of a message goes out before the server has answered 354
// during that Mail; never more commands await their replies than the window holds; an announced
// envelope goes out only right behind a "." and only once.
//
// Input: one options byte (bits 0-1 recipients - 1, bits 2-3 the handler: none, abort, ignore,
// retry up to three times; bit 4 two messages, bit 5 a long body, bit 6 the first Mail announces
// the second's envelope, bit 7 the second Mail's envelope is another than the one announced),
// then the server's bytes, delivered in chunks cut at each 0xFF byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_client_harness.h"
#include "smtp/smtp_pipeline.h"

namespace {

constexpr const char* kGreeting = "220 mail.example.test ready\r\n";
constexpr const char* kEhloReply =
    "250-mail.example.test hello\r\n250-SIZE 1000000\r\n250 PIPELINING\r\n";
constexpr const char* kBodyMark = "Subject: R";  // a header line: the message has begun

class Session : public FuzzClientSession {
 public:
  explicit Session(unsigned char options) {
    client_->SetFromName("jane@example.test");
    client_->SetHdrFrom("Jane <jane@example.test>");
    client_->SetHdrTo("joe@example.test");
    client_->SetHdrSubject("R\xE9union");
    std::vector<std::string> recipients;
    for (unsigned i = 0; i <= (options & 3u); ++i)
      recipients.push_back("rcpt" + std::to_string(i) + "@example.test");
    client_->SetRcptName(recipients);
    if (options & 0x40u) {
      // The second Mail sends RcptName again: the announcement is that envelope, or another.
      std::vector<std::string> announced = recipients;
      if (options & 0x80u) announced.push_back("other@example.test");
      client_->SetNextRcptName(announced);
      expectedAhead_.push_back("MAIL FROM:<jane@example.test>");
      for (const std::string& rcpt : announced) expectedAhead_.push_back("RCPT TO:<" + rcpt + ">");
      expectedAhead_.push_back("DATA");
    }
    std::vector<std::string> body{"Bonjour,", "", ".leading dot"};
    if (options & 0x20u) body.insert(body.end(), 40, std::string(200, 'x'));
    client_->SetMailMessage(body);
    messages_ = (options & 0x10u) ? 2 : 1;
    const bool announces = options & 0x40u, takenOver = announces && !(options & 0x80u);
    maxMailFroms_ = 1 + (announces ? 1 : 0) + (messages_ == 2 && !takenOver ? 1 : 0);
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
    client_->OnCommand = [this](TCustomSmtpClient&, const std::string& command) {
      ++commands_;
      FUZZ_CHECK(commands_ <= finalReplies_ + CommandPipeline::WindowCommands + 1);
      // A MAIL FROM right behind a ".", no reply between them, is the announced envelope: there
      // was one, it goes out once and whole. The second Mail sends no MAIL FROM of its own unless it set that
      // envelope aside.
      if (command.starts_with("MAIL FROM:")) {
        ++mailFroms_;
        FUZZ_CHECK(mailFroms_ <= maxMailFroms_);
        if (lastCommand_ == "." && finalReplies_ == repliesAtLastCommand_) {
          FUZZ_CHECK(aheadSent_ == 0 && !expectedAhead_.empty());
          aheadSent_ = 0;
          inAhead_ = true;
        }
      }
      if (inAhead_) {
        FUZZ_CHECK(aheadSent_ < expectedAhead_.size() && command == expectedAhead_[aheadSent_]);
        inAhead_ = ++aheadSent_ < expectedAhead_.size();
      }
      lastCommand_ = command;
      repliesAtLastCommand_ = finalReplies_;
    };
    client_->OnDisplay = [this](TCustomSmtpClient&, const std::string& line) {
      if (line.starts_with(std::string("> ") + kBodyMark)) FUZZ_CHECK(dataAccepted_);
    };
  }

 private:
  void Open() override {
    Start(smtpConnect);
    Settle();
    fake_->Feed(kGreeting);
    Settle();
    fake_->Feed(kEhloReply);
    Settle();
  }

  TSmtpRequest NextRequest(const Request& last) override {
    if (last.rqType == smtpConnect && Succeeded(last)) return smtpEhlo;
    const TSmtpRequest next = FuzzClientSession::NextRequest(last);
    if (next == smtpMail) dataAccepted_ = false;  // this message's 354 is still to come
    return next;
  }

  void CheckCompletions(const Request& request) const override {
    FUZZ_CHECK(request.dones.size() == 1);
    FUZZ_CHECK(request.dones[0].rqType == request.rqType);
  }

  int maxMailFroms_ = 1;
  std::vector<std::string> expectedAhead_;  // the announced envelope's commands
  std::size_t aheadSent_ = 0;
  bool inAhead_ = false;
  int mailFroms_ = 0;
  std::string lastCommand_;
  std::size_t repliesAtLastCommand_ = 0;
  int retries_ = 0;
  std::size_t commands_ = 0;
  std::size_t finalReplies_ = 0;
  bool dataAccepted_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) { return StartFuzzApplication(argc, argv); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return RunFuzzSession<Session>(data, size);
}
