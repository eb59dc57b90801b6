// The queue a "-y" run sends through when its account queues (login/accounts.h, AccountQueues):
// a message that could not go for a temporary reason is kept there, as the client would have
// sent it, for a flush (quillpost --flush-queue) to deliver.
#pragma once

#include <string>

#include "app/queue/queue_store.h"
#include "app/send/outcome_report.h"
#include "smtp/smtp_blocking_client.h"

class ProgressWatchdog;

class LaterDelivery {
 public:
  // Messages of client go through the account named accountName; each one queued is progress
  // for the watchdog (when there is one).
  LaterDelivery(TSyncSmtpCli& client, std::string accountName, QueueFolder queue, ProgressWatchdog* watchdog)
      : client_(client), accountName_(std::move(accountName)), queue_(std::move(queue)), watchdog_(watchdog) {}

  // Writes the message to address to the queue as the client would send it now: its header
  // (Date, Message-ID, To address...) and body, a body file read from its start. Its envelope:
  // the client's sender, address, the account; reason is the outcome of its first attempt.
  // Nothing is queued when it throws: QueueError, FileReadError (the body file, or the
  // temporary copy of the message), std::runtime_error (the message cannot be composed).
  void Queue(const std::string& address, const std::string& reason);

  // "N messages mis en file d'attente pour un envoi ultérieur : reason" when any was.
  void ReportQueued(OutcomeReport& report, const std::string& reason) const;

 private:
  TSyncSmtpCli& client_;
  std::string accountName_;
  QueueFolder queue_;
  ProgressWatchdog* watchdog_;
  int queued_ = 0;
};
