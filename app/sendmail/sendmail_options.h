// The command line of the sendmail face: the options every caller of sendmail passes, parsed
// without side effects.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

// Delivery status notifications asked for (-N, -R, -V); each empty when not asked for.
struct DsnRequest {
  std::string notify;      // NEVER, or a list of SUCCESS, FAILURE, DELAY (upper case)
  std::string ret;         // FULL or HDRS
  std::string envelopeId;  // as given; xtext-encoded when it goes out

  bool Empty() const { return notify.empty() && ret.empty() && envelopeId.empty(); }
};

// What a run does: deliver the message of standard input (-bm, the default), send what the
// queue holds (-q), or list it (-bp).
enum class SendmailMode { deliver, flushQueue, listQueue };

struct SendmailOptions {
  SendmailMode mode = SendmailMode::deliver;
  std::vector<std::string> recipients;          // the arguments that are no option
  bool recipientsFromHeader = false;            // -t
  bool dotEndsInput = true;                     // cleared by -i and -oi
  std::optional<std::string> envelopeSender;    // -f, -r ("<>": the null reverse-path)
  std::optional<std::string> fullName;          // -F (UTF-8)
  bool verbose = false;                         // -v
  DsnRequest dsn;
  std::string account;                          // -a, --account
};

// An option the face refuses: why (UTF-8, French).
struct UsageFault {
  std::string reason;
};

// arguments: those after the program's name (or after --sendmail).
std::variant<SendmailOptions, UsageFault> ParseSendmailOptions(const std::vector<std::string>& arguments);

// The one-line usage written with a refused option.
std::string SendmailUsageLine();
