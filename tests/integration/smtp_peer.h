// A real SMTP server for tests: starts tests/integration/smtp_peer.py (aiosmtpd) on a free
// loopback port in a child process, and reads back what it received.
//
//   SmtpPeer peer({.user = "jane", .password = "s3cret"});
//   ASSERT_TRUE(peer.Start()) << peer.Failure();
//   client.SetHost(peer.Host()); client.SetPort(peer.Port());
//   ... send ...
//   ASSERT_TRUE(peer.WaitForMessages(1));
//   EXPECT_EQ(peer.Messages()[0].rcptTos, ...);
//
// The peer stops when the object is destroyed (or at Stop()); its records go with it.
#pragma once

#include <QProcess>
#include <QTemporaryDir>
#include <string>
#include <vector>

class SmtpPeer {
 public:
  struct Options {
    std::string user{};  // empty: no AUTH offered
    std::string password{};
    std::string mechanisms = "PLAIN LOGIN CRAM-MD5";  // offered with a user
    std::string token{};  // the bearer token that XOAUTH2 and OAUTHBEARER accept
    std::vector<std::string> refusedRecipients{};     // answered with 550
    // TLS: "" (none), "starttls" (offered, and required before anything else) or "implicit";
    // the server's certificate chain and key (PEM files) for it.
    std::string tls{};
    std::string certFile{};
    std::string keyFile{};
    bool smtpUtf8 = false;  // offer SMTPUTF8
    bool noSizeLimit = false;  // takes messages of any size (else at most 32 MiB)
    bool authRequired = false;  // refuses mail from a session that has not logged in
  };

  struct Message {
    std::string helo;    // the name the client announced
    std::string login;   // the user the session authenticated as; empty without AUTH
    std::string mailFrom;
    std::vector<std::string> mailOptions;  // the parameters after MAIL FROM's address
    bool esmtp = false;                    // the session opened with EHLO
    std::vector<std::string> rcptTos;  // the accepted recipients
    std::string bytes;   // the message as received: CR LF line ends, dot-stuffing undone
    int clientPort = 0;  // the client's end of the connection: equal ports, one connection
    bool tls = false;    // the message came over an encrypted connection
  };

  struct AuthAttempt {
    std::string mechanism;
    std::string login;
    bool success = false;
  };

  SmtpPeer() : SmtpPeer(Options{}) {}
  explicit SmtpPeer(Options options);
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  // Starts the server and waits until it listens; false with Failure() when it cannot.
  bool Start(int timeoutMs = 15000);
  void Stop();
  const std::string& Failure() const { return failure_; }

  std::string Host() const { return "127.0.0.1"; }
  const std::string& Port() const { return port_; }
  std::string RecordDir() const;

  // The messages recorded so far, in the order accepted.
  std::vector<Message> Messages() const;
  // Waits (without an event loop) until at least count messages have been recorded.
  bool WaitForMessages(std::size_t count, int timeoutMs = 5000) const;
  std::vector<AuthAttempt> AuthAttempts() const;

 private:
  Options options_;
  QTemporaryDir records_;
  QProcess process_;
  std::string port_;
  std::string failure_;
};

// A recorded message cut at its CR LFs: the header lines up to the first empty line, and the
// body lines after it.
struct ReceivedMessage {
  std::vector<std::string> header;
  std::vector<std::string> body;
};
ReceivedMessage SplitMessage(const std::string& bytes);
