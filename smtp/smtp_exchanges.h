// The client's exchanges that span several replies, each a small object that knows where it
// stands and takes the replies to its commands one at a time: authentication, the STARTTLS
// negotiation and the message transfer (a fixed series of steps), and the recipient run. The
// engine keeps the socket, the reply reader, the state, what the next reply answers and the end
// of the request; it hands each judged reply of the request under way to its exchange.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "smtp/smtp_client.h"
#include "smtp/smtp_client_private.h"
#include "smtp/smtp_reply.h"

class TCustomSmtpClient::Private::Exchange {
 public:
  explicit Exchange(TCustomSmtpClient& client) : client_(client) {}
  virtual ~Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The reply to the exchange's last command, its final line in and judged.
  virtual void OnReply(const SmtpReply& reply) = 0;

 protected:
  TCustomSmtpClient& client_;
};

// Replies taken, in order, by a fixed series of the client's steps; each step sends the next
// command (Private::SendNext) or ends the request. A step left empty, or a reply past the last
// step, ends the request with the reply.
class TCustomSmtpClient::Private::ReplySteps final : public Exchange {
 public:
  using Step = TReplyContinuation;
  using ClientStep = void (TCustomSmtpClient::*)(const SmtpReply&);
  ReplySteps(TCustomSmtpClient& client, std::vector<Step> steps)
      : Exchange(client), steps_(std::move(steps)) {}
  ReplySteps(TCustomSmtpClient& client, std::initializer_list<ClientStep> steps) : Exchange(client) {
    for (const ClientStep step : steps)
      steps_.push_back(step ? Step([&client, step](const SmtpReply& reply) { (client.*step)(reply); })
                            : Step());
  }

  void OnReply(const SmtpReply& reply) override {
    const Step step = next_ < steps_.size() ? steps_[next_] : nullptr;
    ++next_;
    if (step)
      step(reply);
    else
      EndWithReply(client_, reply);
  }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
};

// One RCPT TO per recipient of RcptName, each sent once the previous one is answered. A refused
// recipient ends the run unless the application's OnRcptToError skips it or has it sent again;
// the reply for the last recipient ends it whatever it says.
class TCustomSmtpClient::Private::RecipientRun final
    : public Exchange, public std::enable_shared_from_this<RecipientRun> {
 public:
  using Exchange::Exchange;

  // Starts the request with the first recipient's command.
  void Start();
  void OnReply(const SmtpReply& reply) override;
  // The command for the current recipient, as the next of the run.
  void SendCurrent();
  // What follows a reply for a recipient other than the last one sent.
  void Continue(const SmtpReply& reply);

 private:
  int index_ = 0;           // the recipient of RcptName the last RCPT TO was sent for
  bool lastSent_ = false;   // it was the last of the list when it was sent
};
