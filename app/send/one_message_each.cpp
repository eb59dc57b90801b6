#include "app/send/one_message_each.h"

#include <utility>

#include "app/send/recipients.h"
#include "platform/application.h"

namespace {

// A line of the file as it goes out, or why it cannot.
struct Outgoing {
  std::string text;
  bool needsSmtpUtf8 = false;
  std::optional<std::string> fault;
};

Outgoing OutgoingOf(const std::string& line) {
  try {
    OutgoingAddress address = AddressOfFileLine(line);
    std::optional<std::string> fault = EnvelopeFault(address.text);
    return {std::move(address.text), address.needsSmtpUtf8, std::move(fault)};
  } catch (const AddressError& error) {
    return {{}, false, std::string(error.what())};
  }
}

std::string Numbered(std::size_t lineNumber) {
  return std::string(NumberedSendFailedMessage) + std::to_string(lineNumber);
}

}  // namespace

void OneMessageEach::Send(AddressFileReader::Address first) {
  std::optional<AddressFileReader::Address> current = std::move(first);
  while (current) {
    if (Application().Terminated()) return ReportNotSent(std::move(*current));
    switch (SendLine(*current)) {
      case Then::nextLine: current = reader_.Next(); break;
      case Then::sameLineAgain: break;
      case Then::stop: return ReportNotSent(std::move(*current));
    }
  }
}

OneMessageEach::Then OneMessageEach::SendLine(const AddressFileReader::Address& line) {
  const Outgoing address = OutgoingOf(line.text);
  if (address.fault) {
    report_.Failed(Numbered(line.lineNumber), *address.fault, FailureClass::permanent);
    return Then::nextLine;
  }
  if (!CanCarry(senderNeedsSmtpUtf8_ || address.needsSmtpUtf8, client_)) {
    report_.Failed(Numbered(line.lineNumber), NoSmtpUtf8Message, FailureClass::permanent);
    return Then::nextLine;
  }
  if (SendTo(address.text)) return Then::nextLine;
  if (client_.Connected()) {
    report_.Failed(Numbered(line.lineNumber), client_);
    return Then::nextLine;
  }
  return ReconnectedOnce() ? Then::sameLineAgain : Then::stop;
}

bool OneMessageEach::SendTo(const std::string& address) {
  // A failed transaction may still be open at the server, which would refuse the next
  // MAIL FROM ("nested MAIL command"): end it first. A refused "." ended it, and this message's
  // envelope may have gone out behind it already.
  if (previousFailed_ && client_.Connected() && !client_.NextEnvelopeSentAhead()) client_.RsetBlocking();
  client_.SetHdrTo(address);
  client_.SetRcptName({address});
  client_.SetNextRcptName(NextToAnnounce());
  previousFailed_ = !client_.MailBlocking();
  if (!previousFailed_) report_.Sent();
  return !previousFailed_;
}

// The next line's address, so that its envelope may go out behind this message's final "." on
// a pipelining server; none when that line fails before anything of it is sent.
std::vector<std::string> OneMessageEach::NextToAnnounce() {
  const AddressFileReader::Address* next = reader_.Peek();
  if (next == nullptr) return {};
  const Outgoing address = OutgoingOf(next->text);
  if (address.fault || !CanCarry(senderNeedsSmtpUtf8_ || address.needsSmtpUtf8, client_)) return {};
  return {address.text};
}

// The first lost connection is opened again, unless the run is ending.
bool OneMessageEach::ReconnectedOnce() {
  if (reconnected_ || Application().Terminated()) return false;
  reconnected_ = true;
  if (!client_.OpenBlocking()) return false;
  previousFailed_ = false;  // a new session has no transaction to end
  return true;
}

// The message of line first and every one after it were not sent: queued when they may be.
void OneMessageEach::ReportNotSent(AddressFileReader::Address first) {
  // The client says why; when it has nothing to say, the connection went away between two
  // messages or the run is ending: both are temporary.
  const bool reasonKnown = client_.FailureKind() != smtpFailureNone;
  const FailureClass kind = reasonKnown ? ClassifyFailure(client_.FailureKind()) : FailureClass::temporary;
  std::string reason = client_.ErrorMessage();
  if (!reasonKnown) reason = Application().Terminated() ? "426 Timeout" : "connexion perdue";
  std::optional<AddressFileReader::Address> notQueued = std::move(first);
  if (later_ && kind == FailureClass::temporary) notQueued = QueueFrom(std::move(*notQueued), reason);
  if (!notQueued) return;
  const std::size_t firstNumber = notQueued->lineNumber;
  std::size_t lastNumber = firstNumber;
  int count = 1;
  while (const auto rest = reader_.Next()) {
    lastNumber = rest->lineNumber;
    ++count;
  }
  std::string text = "Echec lors de l'envoi des messages N\xB0 " + std::to_string(firstNumber);
  if (count > 1) text += " \xE0 " + std::to_string(lastNumber);
  text += " : " + std::to_string(count) + (count > 1 ? " messages non envoy\xE9s" : " message non envoy\xE9");
  report_.Failed(text, reason, kind, count);
}

// Queues the message of line and of every line after it, as each would have gone (a line
// whose address cannot go fails on its own, as when sending). The line whose message could
// not be queued, reason then telling why too; nothing when every one was.
std::optional<AddressFileReader::Address> OneMessageEach::QueueFrom(AddressFileReader::Address line,
                                                                    std::string& reason) {
  std::optional<AddressFileReader::Address> current = std::move(line);
  for (; current; current = reader_.Next()) {
    const Outgoing address = OutgoingOf(current->text);
    if (address.fault) {
      report_.Failed(Numbered(current->lineNumber), *address.fault, FailureClass::permanent);
      continue;
    }
    try {
      later_->Queue(address.text, reason);
    } catch (const std::exception& error) {
      later_->ReportQueued(report_, reason);
      reason += std::string(" ; mise en file d'attente impossible : ") + error.what();
      return current;
    }
  }
  later_->ReportQueued(report_, reason);
  return std::nullopt;
}
