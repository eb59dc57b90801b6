// The window of commands sent ahead of their replies.
#include "smtp/smtp_pipeline.h"

namespace {
constexpr std::size_t LineEndBytes = 2;  // CR LF

// The bytes one command takes on the wire: its text plus CR LF, so "DATA" counts 6; every count
// added to or taken from aheadBytes_ uses this same size, which keeps it equal to the sum over
// ahead_.
std::size_t WireSize(const std::string& command) { return command.size() + LineEndBytes; }
}  // namespace

void CommandPipeline::Plan(const std::vector<std::string>& commands) {
  Reset();
  for (const std::string& command : commands) {
    // The plan stops at the first command holding CR or LF: with MAIL, a RCPT holding LF, and
    // DATA, only MAIL is planned.
    if (command.find_first_of("\r\n") != std::string::npos) break;
    planned_.push_back(command);
  }
}

void CommandPipeline::Reset() {
  planned_.clear();
  ahead_.clear();
  aheadBytes_ = 0;
}

// The adopted commands are counted whatever their size, even beyond WindowBytes, since they are
// already on the wire.
void CommandPipeline::AdoptSentAhead(const std::vector<std::string>& commands) {
  Reset();
  for (const std::string& command : commands) {
    aheadBytes_ += WireSize(command);
    ahead_.push_back(command);
  }
}

bool CommandPipeline::FitsWindow(const std::vector<std::string>& commands) {
  std::size_t bytes = 0;
  for (const std::string& command : commands) {
    if (command.find_first_of("\r\n") != std::string::npos) return false;
    bytes += WireSize(command);
  }
  // Both limits hold for the whole list together, e.g. 1024 commands pass the count check and fail
  // only if their summed wire sizes exceed 65536.
  return commands.size() <= WindowCommands && bytes <= WindowBytes;
}

bool CommandPipeline::PlannedNext(std::string_view command) const {
  return !planned_.empty() && planned_.front() == command;
}

std::vector<std::string> CommandPipeline::TakeSendable() {
  std::vector<std::string> sendable;
  // Nothing goes until at most half the window awaits replies (512 commands, 32768 bytes), so
  // commands leave in batches.
  if (ahead_.size() > WindowCommands / 2 || aheadBytes_ > WindowBytes / 2) return sendable;
  while (!planned_.empty() && ahead_.size() < WindowCommands &&
         (sendable.empty() || aheadBytes_ + WireSize(planned_.front()) <= WindowBytes)) {
    aheadBytes_ += WireSize(planned_.front());
    ahead_.push_back(planned_.front());
    sendable.push_back(std::move(planned_.front()));
    planned_.pop_front();
  }
  return sendable;
}

bool CommandPipeline::Claim(std::string_view command) {
  // A mismatch drops only the plan; ahead_ keeps the commands whose replies are still owed.
  if (ahead_.empty() || ahead_.front() != command) {
    planned_.clear();
    return false;
  }
  // The claiming step reads this reply itself, so the command leaves ahead_ here.
  TakeAnswered();
  return true;
}

std::string CommandPipeline::TakeAnswered() {
  // With nothing owed, the result is empty and no count changes.
  if (ahead_.empty()) return {};
  std::string command = std::move(ahead_.front());
  ahead_.pop_front();
  aheadBytes_ -= WireSize(command);
  return command;
}
