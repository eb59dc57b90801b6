/*
 * Plays a script of steps against one loopback client connection at a time, driven entirely by Qt
 * signals in the test's event loop. OnReadyRead cuts the client's bytes into CR LF lines and
 * queues them in pendingLines_. Advance then plays steps from next_ until one must wait for lines,
 * a timer, a draining write queue or the client's close. Timed steps set busy_ and call Advance
 * again when done. EndConnection clears peer_, which makes every pending callback of the old
 * connection do nothing, and AcceptNextConnection carries the script on.
 */
#include "tests/support/scripted_smtp_server.h"

#include <sys/socket.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <sstream>

#include "tests/support/event_loop.h"

namespace {

// Reply text on the wire: every line followed by CR LF.
std::string WireText(const std::string& text) {
  // Example: "a\nb" becomes "a\r\nb\r\n", and a CR already before a LF is not doubled; a trailing
  // "\n" gives one more, empty line, and an empty text gives "\r\n" alone.
  std::string wire;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t lineEnd = end;
    if (lineEnd > start && text[lineEnd - 1] == '\r') --lineEnd;
    wire.append(text, start, lineEnd - start).append("\r\n");
    if (end == text.size()) break;
    start = end + 1;
  }
  return wire;
}

}  // namespace

ScriptedSmtpServer::ScriptedSmtpServer(Family family)
    : server_(std::make_unique<QTcpServer>()),
      host_(family == Family::IPv4 ? "127.0.0.1" : "::1") {
  const QHostAddress address =
      family == Family::IPv4 ? QHostAddress(QHostAddress::LocalHost)
                             : QHostAddress(QHostAddress::LocalHostIPv6);
  // Port 0 lets the system choose a free port. On failure Listening() is false and the recorded
  // failure keeps the script from playing.
  if (!server_->listen(address, 0)) {
    failure_ = "cannot listen on " + host_ + ": " + server_->errorString().toStdString();
    return;
  }
  QObject::connect(server_.get(), &QTcpServer::newConnection, server_.get(),
                   [this] { AcceptNextConnection(); });
}

ScriptedSmtpServer::~ScriptedSmtpServer() {
  // The connection's slots into this object are cut so that none of them runs while server_ is
  // being destroyed.
  if (peer_ != nullptr) peer_->disconnect(server_.get());
  server_.reset();  // closes and frees every connection; timers tied to them go too
}

bool ScriptedSmtpServer::Listening() const { return server_->isListening(); }
std::string ScriptedSmtpServer::Host() const { return host_; }
std::string ScriptedSmtpServer::Port() const { return std::to_string(PortNumber()); }
std::uint16_t ScriptedSmtpServer::PortNumber() const { return server_->serverPort(); }

// ---- Script building ----

ScriptedSmtpServer& ScriptedSmtpServer::Add(Step step) {
  steps_.push_back(std::move(step));
  Advance();  // a connection may already be waiting for this step
  return *this;
}

ScriptedSmtpServer& ScriptedSmtpServer::Expect(const std::string& line) {
  return Expect([line](const std::string& got) { return got == line; }, "\"" + line + "\"");
}

ScriptedSmtpServer& ScriptedSmtpServer::ExpectPrefix(const std::string& prefix) {
  return Expect([prefix](const std::string& got) { return got.starts_with(prefix); },
                "a line starting with \"" + prefix + "\"");
}

ScriptedSmtpServer& ScriptedSmtpServer::Expect(LineMatcher matches,
                                               const std::string& description) {
  // The fields are kind, text, matches, offsets and ms; count keeps its default 0 unless set
  // afterwards, as ReceiveLines and Flood do.
  return Add({StepKind::Expect, description, std::move(matches), {}, 0});
}

ScriptedSmtpServer& ScriptedSmtpServer::Reply(const std::string& text) {
  return ReplyRaw(WireText(text));
}

ScriptedSmtpServer& ScriptedSmtpServer::ReplyRaw(const std::string& bytes) {
  return Add({StepKind::Reply, bytes, {}, {}, 0});
}

ScriptedSmtpServer& ScriptedSmtpServer::ReplySplit(const std::string& text,
                                                   std::vector<std::size_t> offsets,
                                                   int pauseMs) {
  return Add({StepKind::ReplySplit, WireText(text), {}, std::move(offsets), pauseMs});
}

ScriptedSmtpServer& ScriptedSmtpServer::Stall(int ms) {
  return Add({StepKind::Stall, {}, {}, {}, ms});
}
ScriptedSmtpServer& ScriptedSmtpServer::StallForever() {
  return Add({StepKind::StallForever, {}, {}, {}, 0});
}
ScriptedSmtpServer& ScriptedSmtpServer::ReceiveLines(std::size_t count) {
  Step step{StepKind::ReceiveLines, {}, {}, {}, 0};
  step.count = count;
  return Add(std::move(step));
}
ScriptedSmtpServer& ScriptedSmtpServer::Flood(const std::string& line, std::size_t count) {
  Step step{StepKind::Flood, line + "\r\n", {}, {}, 0};
  step.count = count;
  return Add(std::move(step));
}
ScriptedSmtpServer& ScriptedSmtpServer::ReceiveData() {
  return Add({StepKind::ReceiveData, {}, {}, {}, 0});
}
ScriptedSmtpServer& ScriptedSmtpServer::ExpectClose() {
  return Add({StepKind::ExpectClose, {}, {}, {}, 0});
}
ScriptedSmtpServer& ScriptedSmtpServer::Close() { return Add({StepKind::Close, {}, {}, {}, 0}); }
ScriptedSmtpServer& ScriptedSmtpServer::Abort() { return Add({StepKind::Abort, {}, {}, {}, 0}); }

// ---- Outcome ----

bool ScriptedSmtpServer::Finished() const {
  // Reaching StallForever counts as finished even when steps follow it.
  return !Failed() && (stalledForever_ || next_ >= steps_.size());
}

bool ScriptedSmtpServer::WaitUntilFinished(int timeoutMs) {
  // This stops early on a failure, so the result is false on a failure or a timeout.
  PumpUntil([this] { return Finished() || Failed(); }, timeoutMs);
  return Finished();
}

std::string ScriptedSmtpServer::Describe(std::size_t index) const {
  if (index >= steps_.size()) return "end of script";
  const Step& step = steps_[index];
  switch (step.kind) {
    case StepKind::Expect: return "Expect " + step.text;
    case StepKind::Reply: return "Reply \"" + step.text + "\"";
    case StepKind::ReplySplit: return "ReplySplit \"" + step.text + "\"";
    case StepKind::Stall: return "Stall " + std::to_string(step.ms) + " ms";
    case StepKind::StallForever: return "StallForever";
    case StepKind::ReceiveLines: return "ReceiveLines " + std::to_string(step.count);
    case StepKind::Flood: return "Flood " + std::to_string(step.count) + " lines";
    case StepKind::ReceiveData: return "ReceiveData";
    case StepKind::ExpectClose: return "ExpectClose";
    case StepKind::Close: return "Close";
    case StepKind::Abort: return "Abort";
  }
  return "?";
}

std::string ScriptedSmtpServer::Report() const {
  std::ostringstream out;
  out << "script at step " << next_ + 1 << " of " << steps_.size() << " (" << Describe(next_)
      << "); failure: " << (failure_.empty() ? "none" : failure_) << "; connections: "
      << connectionCount_ << "; lines received:";
  for (const std::string& line : receivedLines_) out << "\n  " << line;
  return out.str();
}

void ScriptedSmtpServer::Fail(const std::string& what) {
  if (failure_.empty()) failure_ = what + " (at step " + std::to_string(next_ + 1) + ": " +
                                   Describe(next_) + ")";
  // The connection is closed in order so that a client waiting for a reply sees the close; from
  // then on Failed() stops Advance and AcceptNextConnection.
  if (peer_ != nullptr) EndConnection(/*reset=*/false);
}

// ---- Connections ----

void ScriptedSmtpServer::AcceptNextConnection() {
  // One connection at a time: later clients wait in the server's pending queue until EndConnection
  // frees the slot.
  if (peer_ != nullptr || Failed() || !server_->hasPendingConnections()) return;
  peer_ = server_->nextPendingConnection();
  ++connectionCount_;
  clientClosed_ = false;
  // Per-connection buffers start empty, while receivedLines_, messages_ and the script position
  // carry over.
  inbox_.clear();
  pendingLines_.clear();
  currentMessage_.clear();
  QObject::connect(peer_, &QTcpSocket::readyRead, server_.get(), [this] { OnReadyRead(); });
  QObject::connect(peer_, &QTcpSocket::disconnected, server_.get(), [this] { OnClientClosed(); });
  Advance();
  // Bytes that arrived before readyRead was connected raise no signal of their own. peer_ is
  // checked again because Advance may already have ended the connection.
  if (peer_ != nullptr && peer_->bytesAvailable() > 0) OnReadyRead();
}

void ScriptedSmtpServer::OnReadyRead() {
  // Example: "HELO x\r\nMA" queues "HELO x" and leaves "MA" in inbox_ until the rest arrives.
  const QByteArray bytes = peer_->readAll();
  inbox_.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  std::size_t newline;
  while ((newline = inbox_.find('\n')) != std::string::npos) {
    std::string line = inbox_.substr(0, newline);
    inbox_.erase(0, newline + 1);
    const bool endedByCrLf = !line.empty() && line.back() == '\r';
    if (endedByCrLf) line.pop_back();
    receivedLines_.push_back(line);
    if (!endedByCrLf) {
      Fail("line not ended by CR LF: \"" + line + "\"");
      return;
    }
    pendingLines_.push_back(std::move(line));
  }
  Advance();
}

void ScriptedSmtpServer::OnClientClosed() {
  if (peer_ == nullptr) return;
  if (peer_->bytesAvailable() > 0) OnReadyRead();  // what came with the close
  if (peer_ == nullptr) return;
  clientClosed_ = true;
  // At ExpectClose the close is the awaited event: the step is passed, and the next waiting
  // connection, if any, takes the following steps.
  if (next_ < steps_.size() && steps_[next_].kind == StepKind::ExpectClose) {
    ++next_;
    EndConnection(/*reset=*/false);
    AcceptNextConnection();
    Advance();
    return;
  }
  if (!stalledForever_ && next_ < steps_.size()) {
    Fail("the client closed the connection early");
    return;
  }
  EndConnection(/*reset=*/false);
  AcceptNextConnection();
}

// Detaches the current connection and ends it; the socket frees itself when it is done.
void ScriptedSmtpServer::EndConnection(bool reset) {
  // peer_ is cleared first because every timer and write callback compares its captured socket
  // with peer_ and does nothing once they differ. busy_ is cleared so the old connection's stall
  // cannot hold up the next one.
  QTcpSocket* peer = peer_;
  peer_ = nullptr;
  busy_ = false;
  peer->disconnect(server_.get());
  if (reset) {
    const linger abortive{1, 0};  // closing with a zero linger time sends RST
    setsockopt(static_cast<int>(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
               sizeof abortive);
    peer->abort();
    peer->deleteLater();
    return;
  }
  // disconnectFromHost lets queued replies go out first. The socket deletes itself on
  // disconnected, or at once if it is already unconnected.
  QObject::connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
  peer->disconnectFromHost();
  if (peer->state() == QAbstractSocket::UnconnectedState) peer->deleteLater();
}

// ---- Playing ----

void ScriptedSmtpServer::Advance() {
  while (peer_ != nullptr && !busy_ && !stalledForever_ && !Failed() && next_ < steps_.size()) {
    const std::size_t index = next_;
    if (!PlayStep(steps_[index])) return;
    // The steps that move next_ themselves (ReplySplit, Stall, Flood, Close, Abort) do so before
    // anything they start can call Advance back in; next_ is then not moved a second time.
    if (next_ == index) ++next_;
  }
}

bool ScriptedSmtpServer::PlayStep(const Step& step) {
  switch (step.kind) {
    // A mismatch still consumes the line and returns true; the Failed() check in Advance then
    // stops the loop.
    case StepKind::Expect: {
      if (pendingLines_.empty()) return false;
      const std::string line = std::move(pendingLines_.front());
      pendingLines_.pop_front();
      if (!step.matches(line)) Fail("expected " + step.text + ", got \"" + line + "\"");
      return true;
    }
    case StepKind::Reply:
      peer_->write(step.text.data(), static_cast<qint64>(step.text.size()));
      peer_->flush();
      return true;
    case StepKind::ReplySplit: {
      std::vector<std::string> pieces;
      std::size_t start = 0;
      // A cut that is not past the previous one, or that is at or beyond the end, is skipped.
      // Example: the wire text "250 ok\r\n" (8 bytes) with offsets {3, 2, 8} gives "250" and "
      // ok\r\n".
      for (std::size_t offset : step.offsets) {
        if (offset <= start || offset >= step.text.size()) continue;
        pieces.push_back(step.text.substr(start, offset - start));
        start = offset;
      }
      pieces.push_back(step.text.substr(start));
      ++next_;  // the step is under way; Advance resumes after the last piece
      WritePieces(std::move(pieces), step.ms);
      return true;
    }
    case StepKind::Stall: {
      busy_ = true;
      ++next_;
      // The timer has peer_ as its context, so it is dropped if the socket is deleted first.
      QTimer::singleShot(step.ms, peer_, [this, peer = peer_] {
        if (peer != peer_) return;  // the connection has ended meanwhile
        busy_ = false;
        Advance();
      });
      return true;
    }
    case StepKind::StallForever:
      stalledForever_ = true;
      return true;
    case StepKind::ReceiveLines: {
      // The count still to take lives in the step's progress, kept across calls.
      while (linesTaken_ < step.count && !pendingLines_.empty()) {
        pendingLines_.pop_front();
        ++linesTaken_;
      }
      // Example: with count 3 and two lines in, linesTaken_ becomes 2 and the step waits; the
      // third line completes it, and linesTaken_ returns to 0 for the next ReceiveLines.
      if (linesTaken_ < step.count) return false;
      linesTaken_ = 0;
      return true;
    }
    case StepKind::Flood:
      ++next_;
      WriteFlood(step.text, step.count);
      return true;
    case StepKind::ReceiveData:
      // currentMessage_ builds up across calls until the lone "." line arrives; a ".." line is
      // kept as sent.
      while (!pendingLines_.empty()) {
        std::string line = std::move(pendingLines_.front());
        pendingLines_.pop_front();
        if (line == ".") {
          messages_.push_back(std::move(currentMessage_));
          currentMessage_.clear();
          return true;
        }
        currentMessage_.push_back(std::move(line));
      }
      return false;
    case StepKind::ExpectClose:
      return false;  // OnClientClosed moves on
    case StepKind::Close:
    case StepKind::Abort:
      ++next_;
      EndConnection(step.kind == StepKind::Abort);
      AcceptNextConnection();
      return true;
  }
  return false;
}

// Writes count copies of wireLine, topping the socket's queue up as it drains, then resumes.
void ScriptedSmtpServer::WriteFlood(const std::string& wireLine, std::size_t count) {
  // The socket's queue stays under this limit, and writes go out whenever 64 KiB have gathered.
  // Example: the line "x" is 3 wire bytes, so a count of 1,000,000 gives 3,000,000 bytes; the
  // first call queues about 256 KiB, and each bytesWritten signal tops the queue up again.
  constexpr qint64 kQueueLimit = 256 * 1024;
  busy_ = true;
  QTcpSocket* peer = peer_;
  auto remaining = std::make_shared<std::size_t>(count);
  auto drained = std::make_shared<QMetaObject::Connection>();
  auto topUp = [this, peer, wireLine, remaining, drained] {
    if (peer != peer_) return;  // the connection has ended meanwhile
    std::string chunk;
    while (*remaining > 0 && peer->bytesToWrite() + static_cast<qint64>(chunk.size()) < kQueueLimit) {
      chunk += wireLine;
      --*remaining;
      if (chunk.size() >= 64 * 1024) {
        peer->write(chunk.data(), static_cast<qint64>(chunk.size()));
        chunk.clear();
      }
    }
    if (!chunk.empty()) peer->write(chunk.data(), static_cast<qint64>(chunk.size()));
    if (*remaining > 0) return;  // more when the queue has drained
    // The handle is stored before the first call, so a flood that fits at once can still
    // disconnect itself here.
    QObject::disconnect(*drained);
    busy_ = false;
    Advance();
  };
  *drained = QObject::connect(peer, &QTcpSocket::bytesWritten, peer, topUp);
  topUp();
}

// Writes the first piece now and each next one pauseMs later, then resumes the script.
void ScriptedSmtpServer::WritePieces(std::vector<std::string> pieces, int pauseMs) {
  busy_ = true;
  auto remaining = std::make_shared<std::deque<std::string>>(pieces.begin(), pieces.end());
  // The function refers to itself only weakly. Between pieces, the pending timer's strong copy
  // keeps it alive, and it is freed after the last piece or when the socket goes.
  auto writeNext = std::make_shared<std::function<void()>>();
  QTcpSocket* peer = peer_;
  *writeNext = [this, peer, remaining, pauseMs, weakNext = std::weak_ptr(writeNext)] {
    if (peer != peer_) return;  // the connection has ended meanwhile
    const std::string piece = std::move(remaining->front());
    remaining->pop_front();
    peer->write(piece.data(), static_cast<qint64>(piece.size()));
    peer->flush();
    if (remaining->empty()) {
      busy_ = false;
      Advance();
      return;
    }
    if (auto next = weakNext.lock()) QTimer::singleShot(pauseMs, peer, [next] { (*next)(); });
  };
  (*writeNext)();
}
