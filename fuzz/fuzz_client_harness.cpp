/*
 * Runs one fuzzed SMTP session on the fake socket: Run opens it, feeds each chunk of server bytes,
 * and after each chunk Settle pumps the event loop, answers the socket's pending lookup,
 * connection and sent-data steps, and starts the next request once the last one has its
 * completion. OnRequestDone appends each completion to the newest entry of requests_, and the
 * pumping_ flag, set only around sendPostedEvents, shows it came from the event loop. Finish then
 * checks the recorded requests and everything the client sent.
 */
#include "fuzz/fuzz_client_harness.h"

#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_check.h"

namespace {

// Each CR is followed by LF and each LF follows a CR.
bool OnlyCrLfLineEnds(std::string_view sent) {
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // For example "a\r\nb" passes, while "a\rb" fails here and a leading "\n" fails on the next
    // line.
    if (sent[i] == '\r' && (i + 1 == sent.size() || sent[i + 1] != '\n')) return false;
    if (sent[i] == '\n' && (i == 0 || sent[i - 1] != '\r')) return false;
  }
  return true;
}

}  // namespace

FuzzClientSession::FuzzClientSession() {
  auto socket = std::make_unique<FakeSocket>();
  // The raw pointer is taken before the socket is moved into the client, which owns it from then
  // on.
  fake_ = socket.get();
  client_ = std::make_unique<FuzzClient>(std::move(socket));
  client_->SetHost("mail.example.test");
  client_->SetSignOn("client.example.test");
  client_->OnRequestDone = [this](TCustomSmtpClient&, TSmtpRequest rqType, std::uint16_t errorCode) {
    FUZZ_CHECK(pumping_);  // completions come from the event loop only
    FUZZ_CHECK(!requests_.empty());
    requests_.back().dones.push_back({rqType, errorCode});
  };
}

void FuzzClientSession::Run(std::string_view serverBytes) {
  Open();
  while (!serverBytes.empty()) {
    // For example "AB\xFF\xFFCD" gives the chunks "AB", an empty one that only settles, then "CD";
    // a trailing 0xFF leaves nothing more.
    const std::size_t cut = serverBytes.find('\xFF');
    const std::string_view chunk = serverBytes.substr(0, cut);
    serverBytes = cut == std::string_view::npos ? std::string_view() : serverBytes.substr(cut + 1);
    // Once the connection is gone, the chunk's bytes are dropped but the loop still settles.
    if (fake_->State() == wsConnected && !chunk.empty()) fake_->Feed(chunk);
    Settle();
  }
  fake_->CloseFromServer();
  Settle();
  Finish();
}

TSmtpRequest FuzzClientSession::NextRequest(const Request& last) {
  // A failed request, a lost connection or the last message sent leads to Quit.
  const bool mailNext = Succeeded(last) && mailsStarted_ < messages_ && last.rqType != smtpQuit;
  return mailNext ? smtpMail : smtpQuit;
}

bool FuzzClientSession::Succeeded(const Request& request) const {
  // StartNext calls this only after the request has at least one completion, so back() has an
  // element.
  return request.dones.back().errorCode == 0 && client_->Connected();
}

void FuzzClientSession::Start(TSmtpRequest rqType) {
  requests_.push_back({rqType, {}});
  try {
    switch (rqType) {
      case smtpOpen: client_->Open(); break;
      case smtpConnect: client_->Connect(); break;
      case smtpEhlo: client_->Ehlo(); break;
      case smtpMail: client_->Mail(); break;
      default: client_->Quit(); break;
    }
  } catch (...) {
    FUZZ_CHECK(!"a request call raised");
  }
}

// The last request has its completion and nothing runs: start the next one, if any.
bool FuzzClientSession::StartNext() {
  // At most one Quit is started, and nothing starts while a request runs or awaits its completion.
  if (!client_->Idle() || requests_.back().dones.empty() || quitStarted_) return false;
  const TSmtpRequest next = NextRequest(requests_.back());
  if (next == smtpMail) ++mailsStarted_;
  if (next == smtpQuit) quitStarted_ = true;
  Start(next);
  return true;
}

void FuzzClientSession::Settle() {
  // The 100000-round bound turns an endless exchange into a recorded crash instead of a hang.
  for (int round = 0; round < 100000; ++round) {
    const auto before = Snapshot();
    pumping_ = true;
    QCoreApplication::sendPostedEvents();
    pumping_ = false;
    if (fake_->LookupPending()) fake_->ResolveLookup();
    if (fake_->State() == wsConnecting) fake_->AcceptConnection();
    // The socket is told once per growth of the sent bytes, not on every round.
    if (fake_->Sent().size() > reportedSent_) {
      reportedSent_ = fake_->Sent().size();
      fake_->ReportDataSent();
    }
    StartNext();
    // An unchanged snapshot means this round moved nothing, so the session is at rest.
    if (Snapshot() == before) return;
  }
  FUZZ_CHECK(!"the client never settles");
}

std::vector<std::size_t> FuzzClientSession::Snapshot() const {
  std::size_t dones = 0;
  for (const Request& r : requests_) dones += r.dones.size();
  return {requests_.size(), dones, fake_->Sent().size(), static_cast<std::size_t>(client_->State()),
          static_cast<std::size_t>(fake_->State())};
}

void FuzzClientSession::Finish() {
  if (std::getenv("QP_FUZZ_TRACE")) Trace();
  FUZZ_CHECK(quitStarted_);
  FUZZ_CHECK(client_->Idle());
  FUZZ_CHECK(fake_->HandlerExceptions().empty());
  for (const Request& request : requests_) {
    FUZZ_CHECK(!request.dones.empty());
    CheckCompletions(request);
  }
  FUZZ_CHECK(OnlyCrLfLineEnds(fake_->Sent()));
}

// With QP_FUZZ_TRACE set: what the client sent and the completions, to read a reproducer.
void FuzzClientSession::Trace() const {
  std::fprintf(stderr, "--- sent\n%s--- awaited at the end: %s\n--- completions\n",
               fake_->Sent().c_str(), client_->AwaitedReplyName());
  for (const Request& request : requests_)
    for (const Done& done : request.dones)
      std::fprintf(stderr, "request %d: rqType %d code %d\n", request.rqType, done.rqType, done.errorCode);
}

int StartFuzzApplication(int* argc, char*** argv) {
  // Static, so one application serves every input of the run.
  static QCoreApplication app(*argc, *argv);
  return 0;
}
