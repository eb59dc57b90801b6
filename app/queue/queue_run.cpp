/*
 * Runs the queue's commands. A flush walks the listed messages oldest first and tests whether each
 * is due. It locks the message, tests again under the lock, and sends it through a sendmail client
 * built from the envelope's account. It then removes the message, rewrites its envelope for a
 * later try, or moves it to failed/ and reports it. The listing turns each envelope into one line.
 * RunMailSystemCommand picks the mode from argv[0] or the arguments, and RunFlush creates the
 * QCoreApplication before FlushQueue runs.
 */
#include "app/queue/queue_run.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "app/files/body_stream.h"
#include "app/files/regular_file.h"
#include "app/queue/drop_folder.h"
#include "app/sendmail/outgoing_message.h"
#include "app/sendmail/sendmail_account.h"
#include "app/sendmail/sendmail_program.h"
#include "app/sendmail/sendmail_send.h"

namespace {

// Tests stop a flush at a stage (and kill it there) through this variable: "connect" before the
// session, "data" once the first line of a message has gone, "sent" after the server accepted
// it and before it leaves the queue. The process says so on standard error, then waits.
constexpr const char* kPauseVariable = "QUILLPOST_TEST_PAUSE_AT";

// The loop keeps the process blocked in pause() even after a caught signal, so a test can kill it
// at this exact stage. Any other value, or none, returns at once.
void PauseIfAskedAt(const char* stage) {
  const char* asked = std::getenv(kPauseVariable);
  if (asked == nullptr || std::strcmp(asked, stage) != 0) return;
  std::cerr << "pause " << stage << std::endl;
  for (;;) ::pause();
}

class FlushClient : public SendmailClient {
 protected:
  void FireGetData(int lineNum, char* msgLine, int maxLen, bool& more) override {
    // The second request for a line means the first line has already been handed over, which is
    // the "data" stage.
    if (++linesAsked_ == 2) PauseIfAskedAt("data");
    SendmailClient::FireGetData(lineNum, msgLine, maxLen, more);
  }

 private:
  int linesAsked_ = 0;
};

enum class Outcome { sent, tryLater, refused };

struct Attempt {
  Outcome outcome;
  std::string reason;
};

// A failure that the message itself cannot cure: 5xx, a certificate refused, an address that
// cannot go. A login refused or a configuration that does not work may be mended meanwhile.
Outcome OutcomeOfStatus(int status) {
  // Only these two statuses make the message unsendable as it stands; every other failure status
  // is tried again later.
  return status == SendmailRefused || status == SendmailBadMessage ? Outcome::refused : Outcome::tryLater;
}

Attempt Send(const QueueFolder& queue, const LockedMessage& locked, bool verbose) {
  const QueueEnvelope& envelope = locked.Envelope();
  // A failure to load the account or set up the client is temporary, since the configuration may
  // be mended before the next flush.
  auto loaded = LoadAccount(envelope.account, envelope.sender);
  if (const auto* failure = std::get_if<SendmailFailure>(&loaded)) return {Outcome::tryLater, failure->reason};
  FlushClient client;
  std::optional<SmtpTrace> trace;
  const DsnRequest dsn{envelope.notify, envelope.ret, envelope.envelopeId};
  if (const auto failure = SetUpClient(client, std::get<LoadedAccount>(loaded).account, dsn, verbose, trace))
    return {Outcome::tryLater, failure->reason};
  try {
    // A FileReadError from opening or reading the queued body is caught below and counts as
    // temporary.
    OutgoingMessage message({}, BodyStream::OpenFile(queue.MessagePath(locked.Id()).string()), 0);
    // The pause comes after the body is opened and before SendOutgoing starts the session.
    PauseIfAskedAt("connect");
    if (const auto failure = SendOutgoing(client, Envelope{envelope.sender, envelope.recipients}, message))
      return {OutcomeOfStatus(failure->status), failure->reason};
  } catch (const FileReadError& error) {
    return {Outcome::tryLater, OneLine(error.what())};
  }
  return {Outcome::sent, {}};
}

std::string Recipients(const QueueEnvelope& envelope) {
  std::string list;
  // Joins with ", " and no leading separator: {a, b} gives "a, b", and no recipients give an empty
  // string.
  for (const std::string& recipient : envelope.recipients) list += (list.empty() ? "" : ", ") + recipient;
  return list;
}

void ReportGivenUp(const QueueFolder& queue, const LockedMessage& locked) {
  const QueueEnvelope& envelope = locked.Envelope();
  const std::string text = "message " + locked.Id() + " de " + envelope.sender + " pour " + Recipients(envelope) +
                           " abandonné (" + (queue.FailedPath() / (locked.Id() + ".msg")).string() +
                           ") : " + envelope.lastReason;
  // Goes both to standard error and to the system log's mail facility with the process id. The
  // path shown is where MoveToFailed has already put the message.
  std::cerr << "quillpost : " << text << std::endl;
  ::openlog("quillpost", LOG_PID, LOG_MAIL);
  ::syslog(LOG_ERR, "%s", text.c_str());
  ::closelog();
}

// Whether the message's turn has come: its wait after the last try is over (the policy of this
// flush decides it, so that a changed setting counts at once), or it has waited its lifetime
// (it then gets a last try).
bool IsDue(const QueueEnvelope& envelope, const QueuePolicy& policy, std::time_t now) {
  // With attempts 2, lastTry 1000 and the default policy, RetryDelay gives 600, so the message is
  // due from now = 1600. Once lifetime has passed since queuedAt, it is due whatever lastTry says.
  return envelope.lastTry + policy.RetryDelay(envelope.attempts).count() <= now ||
         now - envelope.queuedAt >= policy.lifetime.count();
}

// Sends one message under its lock and files the outcome; whether it was given up.
bool FlushOne(const QueueFolder& queue, const QueuePolicy& policy, LockedMessage& locked, bool verbose) {
  const Attempt attempt = Send(queue, locked, verbose);
  if (attempt.outcome == Outcome::sent) {
    // Between the server's acceptance and the removal, so a test can stop with a message that was
    // sent but is still queued.
    PauseIfAskedAt("sent");
    queue.Remove(locked);
    return false;
  }
  QueueEnvelope& envelope = locked.Envelope();
  const std::time_t now = std::time(nullptr);
  // Only the in-memory envelope changes here; Update or MoveToFailed writes it to disk.
  envelope.attempts += 1;
  envelope.lastReason = attempt.reason;
  envelope.lastTry = now;
  // Expiry is judged after this try, so a message past its lifetime has still had one last attempt
  // before it is given up.
  const bool expired = now - envelope.queuedAt >= policy.lifetime.count();
  if (attempt.outcome == Outcome::tryLater && !expired) {
    queue.Update(locked);
    return false;
  }
  // A refused message keeps the server's reason as is; only an expired one gets its age and the
  // expiry put in front.
  if (attempt.outcome == Outcome::tryLater)
    envelope.lastReason = "en file d'attente depuis " + AgeText(now - envelope.queuedAt) + ", délai dépassé : " + attempt.reason;
  queue.MoveToFailed(locked);
  ReportGivenUp(queue, locked);
  return true;
}

int ListQueue() {
  const QueueFolder queue(DefaultQueueFolder());
  try {
    const std::string listing = QueueListing(queue.List(), queue.ListFailed().size(), queue.FailedPath().string(), std::time(nullptr));
    std::cout << listing << std::flush;
    // Status 1 when writing the listing to standard output failed.
    return std::cout ? 0 : 1;
  } catch (const QueueError& error) {
    std::cerr << "mailq : " << error.what() << std::endl;
    return FlushQueueUnreadable;
  }
}

int RunFlush(char* programName, bool verbose) {
  QuietQt();
  try {
    // The policy is read first, so a bad variable ends the run with FlushQueueUnreadable before
    // the queue is touched.
    const QueuePolicy policy = ReadQueuePolicy();
    // QCoreApplication keeps a reference to argc, so argc must be a variable that outlives the
    // application.
    int qtArgc = 1;
    QCoreApplication application(qtArgc, &programName);
    const QueueFolder queue(DefaultQueueFolder());
    // Root's flush first takes what users dropped for the system's account.
    DropsTaken drops;
    // Only root takes drops, and it does so before FlushQueue runs.
    if (::geteuid() == 0) drops = TakeDrops(DropFolderPath(), queue, QueuedDrop, std::chrono::hours(1));
    const int status = FlushQueue(queue, policy, verbose);
    // A failure taking drops raises the status to at least FlushQueueUnreadable. Refused drops
    // turn the status into FlushGaveUp only when the flush itself ended with FlushDone.
    if (drops.failed) return std::max(status, FlushQueueUnreadable);
    return status == FlushDone && drops.refused > 0 ? FlushGaveUp : status;
  } catch (const QueueError& error) {
    std::cerr << "quillpost : " << error.what() << std::endl;
    return FlushQueueUnreadable;
  }
}

}  // namespace

int FlushQueue(const QueueFolder& queue, const QueuePolicy& policy, bool verbose) {
  // Leftovers must be at least an hour old, and RemoveLeftovers also skips any body whose lock is
  // held, so an Add still writing is spared.
  queue.RemoveLeftovers(std::chrono::hours(1));
  int status = FlushDone;
  for (const QueuedMessage& listed : queue.List()) {
    // The first test uses the listing's copy of the envelope, which avoids locking messages that
    // are not due. The second test, under the lock, sees the envelope as the last holder wrote it.
    if (!IsDue(listed.envelope, policy, std::time(nullptr))) continue;
    std::optional<LockedMessage> locked = queue.Lock(listed.id);
    // Another flush holds it, has just sent it, or has just tried it.
    if (!locked || !IsDue(locked->Envelope(), policy, std::time(nullptr))) continue;
    try {
      if (FlushOne(queue, policy, *locked, verbose)) status = FlushGaveUp;
    } catch (const QueueError& error) {
      // A QueueError on one message sets the status but lets the remaining messages still be
      // tried.
      std::cerr << "quillpost : message " << listed.id << " : " << error.what() << std::endl;
      status = FlushQueueUnreadable;
    }
  }
  return status;
}

std::string AgeText(std::time_t seconds) {
  // Negative ages show as "0s".
  if (seconds < 0) seconds = 0;
  char text[32];
  // 3900 s shows as "1h05" and 187200 s as "2j04h": the smaller unit is zero-padded to two digits
  // after the larger one.
  if (seconds < 60)
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds));
  else if (seconds < 3600)
    std::snprintf(text, sizeof text, "%lldm", static_cast<long long>(seconds / 60));
  else if (seconds < 86400)
    std::snprintf(text, sizeof text, "%lldh%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60));
  else
    std::snprintf(text, sizeof text, "%lldj%02lldh", static_cast<long long>(seconds / 86400),
                  static_cast<long long>(seconds % 86400 / 3600));
  return text;
}

std::string QueueListing(const std::vector<QueuedMessage>& messages, std::size_t failedCount,
                         const std::string& failedFolder, std::time_t now) {
  std::ostringstream listing;
  if (messages.empty()) listing << "file d'attente vide\n";
  for (const QueuedMessage& message : messages) {
    const QueueEnvelope& envelope = message.envelope;
    listing << message.id << "  " << AgeText(now - envelope.queuedAt) << "  " << OneLine(envelope.sender) << " -> "
            << OneLine(Recipients(envelope));
    if (!envelope.droppedBy.empty()) listing << "  [déposé par " << OneLine(envelope.droppedBy) << "]";
    if (envelope.attempts == 0)
      listing << "  (pas encore essayé)\n";
    else
      listing << "  (" << envelope.attempts << (envelope.attempts > 1 ? " essais" : " essai") << " : "
              << OneLine(envelope.lastReason) << ")\n";
  }
  // The count of given-up messages is printed even after "file d'attente vide".
  if (failedCount > 0) listing << failedCount << " message(s) abandonné(s) dans " << failedFolder << "\n";
  return listing.str();
}

std::optional<int> RunMailSystemCommand(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return std::nullopt;
  // Called as mailq under any path, the program lists the queue whatever its arguments.
  if (std::filesystem::path(argv[0]).filename() == "mailq") return ListQueue();
  // These two forms match only as the sole argument; every other command line goes to the sendmail
  // parser.
  if (argc == 2 && std::strcmp(argv[1], "--list-queue") == 0) return ListQueue();
  if (argc == 2 && std::strcmp(argv[1], "--flush-queue") == 0) return RunFlush(argv[0], false);
  const auto arguments = SendmailArguments(argc, argv);
  if (!arguments) return std::nullopt;
  auto command = SendmailCommand(*arguments);
  // An int from SendmailCommand is a finished status, returned without running anything.
  if (const int* status = std::get_if<int>(&command)) return *status;
  const SendmailOptions& options = std::get<SendmailOptions>(command);
  switch (options.mode) {
    case SendmailMode::listQueue: return ListQueue();
    case SendmailMode::flushQueue: return RunFlush(argv[0], options.verbose);
    case SendmailMode::deliver: break;
  }
  // Only deliver mode reaches this point.
  return RunSendmail(argv[0], options);
}
