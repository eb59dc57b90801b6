// A scripted SMTP server for tests: a QTcpServer on a free loopback port, running in the test's
// own event loop, that plays a script of steps against the clients that connect to it.
//
//   ScriptedSmtpServer server;
//   server.Greet("220 ready").Expect("HELO x").Reply("250 ok").Expect("QUIT").Reply("221 bye").Close();
//   client.SetHost(server.Host()); client.SetPort(server.Port());
//   ... run the client ...
//   EXPECT_TRUE(server.WaitUntilFinished()) << server.Report();
//
// The steps run in order on the first connection accepted. Close and Abort end a connection;
// the steps after them are played on the next connection. Replies are written as soon as the
// step before them is done; Expect and ReceiveData wait for lines from the client.
//
// What can go wrong is recorded, first failure only: a line that does not match its Expect, a
// line not ended by CR LF, the client closing while steps of its connection remain (except at
// ExpectClose or after StallForever). On a failure the server drops the connection (so that the
// client does not hang) and plays nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QTcpServer;
class QTcpSocket;

class ScriptedSmtpServer {
 public:
  enum class Family { IPv4, IPv6 };  // listens on 127.0.0.1 or on ::1
  using LineMatcher = std::function<bool(const std::string& line)>;

  explicit ScriptedSmtpServer(Family family = Family::IPv4);
  ~ScriptedSmtpServer();
  ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
  ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

  bool Listening() const;         // false when the address family is not available
  std::string Host() const;       // "127.0.0.1" or "::1"
  std::string Port() const;       // decimal
  std::uint16_t PortNumber() const;

  // ---- Script steps ----
  // The greeting: a reply sent as soon as the connection is accepted (it is the first step).
  ScriptedSmtpServer& Greet(const std::string& text) { return Reply(text); }
  // The next line from the client, without its CR LF, must equal line / start with prefix /
  // satisfy matches (described by description in failure texts).
  ScriptedSmtpServer& Expect(const std::string& line);
  ScriptedSmtpServer& ExpectPrefix(const std::string& prefix);
  ScriptedSmtpServer& Expect(LineMatcher matches, const std::string& description);
  // Sends text: lines separated by "\n" (or "\r\n"), each sent followed by CR LF, so a
  // multi-line reply is "250-first\n250 last".
  ScriptedSmtpServer& Reply(const std::string& text);
  // Sends exactly these bytes (nothing appended).
  ScriptedSmtpServer& ReplyRaw(const std::string& bytes);
  // Sends text as Reply does, in pieces cut at the given byte offsets of what goes on the wire
  // (text with its CR LFs), pausing pauseMs between two pieces with the event loop running.
  ScriptedSmtpServer& ReplySplit(const std::string& text, std::vector<std::size_t> offsets,
                                 int pauseMs = 20);
  // Pauses the script (lines that arrive meanwhile are kept for the next steps).
  ScriptedSmtpServer& Stall(int ms);
  // Plays nothing more; the script counts as played once this step is reached.
  ScriptedSmtpServer& StallForever();
  // Takes the next count lines from the client, whatever they hold (a part of a message body,
  // for a server that gives up in the middle of it).
  ScriptedSmtpServer& ReceiveLines(std::size_t count);
  // Sends line (followed by CR LF) count times, a little at a time as the connection takes it,
  // so that the server itself never holds more than a few hundred KB of it.
  ScriptedSmtpServer& Flood(const std::string& line, std::size_t count);
  // Receives message data: every line up to the lone "." line, kept raw (dot-stuffing as sent)
  // in Messages(); the "." line itself is not kept.
  ScriptedSmtpServer& ReceiveData();
  // Waits until the client closes the connection.
  ScriptedSmtpServer& ExpectClose();
  // Ends the connection in order (pending replies still go out) or with a reset.
  ScriptedSmtpServer& Close();
  ScriptedSmtpServer& Abort();

  // ---- Outcome ----
  bool Finished() const;  // every step played, no failure
  bool Failed() const { return !failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  // Runs the event loop until the script is finished or has failed, at most timeoutMs.
  bool WaitUntilFinished(int timeoutMs = 5000);
  // Failure, position in the script and lines received: for assertion messages.
  std::string Report() const;

  const std::vector<std::string>& ReceivedLines() const { return receivedLines_; }
  const std::vector<std::vector<std::string>>& Messages() const { return messages_; }
  int ConnectionCount() const { return connectionCount_; }
  // Whether the current (or last) connection has been closed by the client.
  bool ClientClosed() const { return clientClosed_; }

 private:
  enum class StepKind {
    Expect, Reply, ReplySplit, Stall, StallForever, ReceiveLines, Flood, ReceiveData,
    ExpectClose, Close, Abort
  };
  struct Step {
    StepKind kind;
    std::string text;  // bytes to send, or the description of an Expect
    LineMatcher matches;
    std::vector<std::size_t> offsets;
    int ms = 0;
    std::size_t count = 0;  // lines to take or to send
  };

  ScriptedSmtpServer& Add(Step step);
  std::string Describe(std::size_t index) const;
  void AcceptNextConnection();
  void OnReadyRead();
  void OnClientClosed();
  void Advance();
  bool PlayStep(const Step& step);  // false: the step waits for something
  void WritePieces(std::vector<std::string> pieces, int pauseMs);
  void WriteFlood(const std::string& wireLine, std::size_t count);
  void EndConnection(bool reset);
  void Fail(const std::string& what);

  std::unique_ptr<QTcpServer> server_;
  std::string host_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;  // index of the step to play
  bool busy_ = false;     // a stall or a split reply is under way
  bool stalledForever_ = false;
  std::size_t linesTaken_ = 0;  // by the ReceiveLines step under way
  QTcpSocket* peer_ = nullptr;  // current connection, child of server_
  std::string inbox_;           // bytes received, not yet a complete line
  std::deque<std::string> pendingLines_;
  std::vector<std::string> currentMessage_;
  std::vector<std::string> receivedLines_;
  std::vector<std::vector<std::string>> messages_;
  std::string failure_;
  int connectionCount_ = 0;
  bool clientClosed_ = false;
};
