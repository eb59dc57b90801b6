// The commands of one mail transaction sent ahead of their replies, for a server that offers
// PIPELINING: the commands planned for the coming steps, those sent and not yet claimed by a
// step, and how many more may go. It sends nothing itself; the client puts on the wire what
// TakeSendable hands out.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

class CommandPipeline {
 public:
  // At most this many commands, and about this many bytes of them, go out ahead of their
  // replies: the socket never holds an unbounded amount, and the server's replies are read as
  // they come, so neither side can block the other.
  static constexpr std::size_t WindowCommands = 1024;
  static constexpr std::size_t WindowBytes = 64 * 1024;

  // The command lines (without CR LF) the coming steps will start, in order. A line holding CR
  // or LF ends the plan before it: such a command is refused locally, never sent.
  void Plan(const std::vector<std::string>& commands);
  // Forgets the plan and every command sent ahead.
  void Reset();
  // Drops what has not been sent; the commands sent ahead stay owed their replies.
  void DropPlan() { planned_.clear(); }
  // Forgets the plan; commands, which went out already (behind the previous message's end of
  // data), are owed their replies in order, as if TakeSendable had handed them out.
  void AdoptSentAhead(const std::vector<std::string>& commands);
  // Whether commands fit in one window: all of them may go out ahead of their replies at once.
  static bool FitsWindow(const std::vector<std::string>& commands);

  bool Active() const { return !planned_.empty() || !ahead_.empty(); }
  // Whether command is the next one planned.
  bool PlannedNext(std::string_view command) const;

  // The planned commands that may go now, in order, counted as sent ahead: none while more than
  // half the window awaits replies, else as many as fill the window (at least one).
  std::vector<std::string> TakeSendable();

  // A step starts command: true when it is the oldest command sent ahead, whose reply is then
  // the next to come. Any other command ends the plan.
  bool Claim(std::string_view command);

  // Commands sent ahead that no step has claimed; their replies come before anything sent later.
  std::size_t Unclaimed() const { return ahead_.size(); }
  // The final reply line to the oldest unclaimed command arrived: that command, now answered.
  std::string TakeAnswered();

 private:
  std::deque<std::string> planned_;
  std::deque<std::string> ahead_;
  std::size_t aheadBytes_ = 0;
};
