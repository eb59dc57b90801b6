/*
 * Parses the sendmail command line into SendmailOptions, touching nothing else. Parser walks the
 * arguments once with a shared index. Short clusters such as -ti are read letter by letter. A
 * letter that takes a value consumes the rest of the cluster, or the next argument through
 * NextArgument, which advances that index. Value letters are looked up in a static table of
 * actions that check and store their value, while -b goes to ApplyMode instead. The first refused
 * option ends the parse with a UsageFault.
 */
#include "app/sendmail/sendmail_options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <sstream>
#include <string_view>

namespace {

std::string Upper(std::string_view text) {
  std::string upper(text);
  // toupper is given unsigned char values, as it requires, so bytes above 127 never reach it as
  // negative numbers.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper;
}

// NEVER alone, or SUCCESS, FAILURE and DELAY in any order and case, once each.
std::optional<std::string> NotifyValue(std::string_view value) {
  const std::string upper = Upper(value);
  // NEVER only passes alone: in a list it fails the item check below, e.g. "never,delay".
  if (upper == "NEVER") return upper;
  std::vector<std::string> seen;
  std::stringstream items(upper);
  std::string item;
  // Items are split on commas; an empty item fails the check, e.g. "success,,delay" gives
  // "SUCCESS", "" and is refused.
  while (std::getline(items, item, ',')) {
    if (item != "SUCCESS" && item != "FAILURE" && item != "DELAY") return std::nullopt;
    // Case is folded first, so "delay,DELAY" is a duplicate and is refused.
    if (std::find(seen.begin(), seen.end(), item) != seen.end()) return std::nullopt;
    seen.push_back(item);
  }
  // getline yields no empty item after a trailing comma, so "SUCCESS," passes the loop and is
  // refused here; seen.empty() is tested first, so back() is never called on an empty value.
  if (seen.empty() || upper.back() == ',') return std::nullopt;
  return upper;
}

// What an option with a value does; a fault text when the value is refused.
using ValueAction = std::function<std::optional<std::string>(SendmailOptions&, const std::string&)>;

struct ValueOption {
  char letter;
  ValueAction apply;
};

std::optional<std::string> SetSender(SendmailOptions& options, const std::string& value) {
  options.envelopeSender = value;
  return std::nullopt;
}

// The letters that take a value, attached (-fme@x) or as the next argument (-f me@x).
const std::array<ValueOption, 9>& ValueOptions() {
  // Built once on first use; -f and -r share one action, so whichever comes later on the line
  // wins.
  static const std::array<ValueOption, 9> table{{
      {'f', SetSender},
      {'r', SetSender},
      {'F', [](SendmailOptions& o, const std::string& v) -> std::optional<std::string> { o.fullName = v; return std::nullopt; }},
      {'a', [](SendmailOptions& o, const std::string& v) -> std::optional<std::string> { o.account = v; return std::nullopt; }},
      {'N', [](SendmailOptions& o, const std::string& v) -> std::optional<std::string> {
         const auto notify = NotifyValue(v);
         // A refused value leaves dsn.notify as it was, and the text becomes the usage fault.
         if (!notify) return "-N attend NEVER ou une liste de SUCCESS, FAILURE, DELAY";
         o.dsn.notify = *notify;
         return std::nullopt;
       }},
      {'R', [](SendmailOptions& o, const std::string& v) -> std::optional<std::string> {
         const std::string ret = Upper(v);
         if (ret != "FULL" && ret != "HDRS") return "-R attend FULL ou HDRS";
         o.dsn.ret = ret;
         return std::nullopt;
       }},
      {'V', [](SendmailOptions& o, const std::string& v) -> std::optional<std::string> {
         // size() counts bytes, so the limit is 100 bytes, not 100 characters.
         if (v.size() > 100) return "-V : identifiant de plus de 100 caractères";
         o.dsn.envelopeId = v;
         return std::nullopt;
       }},
      // The body's type: the face decides BODY=8BITMIME from the message's own bytes.
      {'B', [](SendmailOptions&, const std::string& v) -> std::optional<std::string> {
         // The value is only checked; nothing in options records it.
         const std::string type = Upper(v);
         if (type != "7BIT" && type != "8BITMIME") return "-B attend 7BIT ou 8BITMIME";
         return std::nullopt;
       }},
      // -oi is -i; the delivery and error modes (-odi, -oem, -om) change nothing here.
      {'o', [](SendmailOptions& o, const std::string& v) -> std::optional<std::string> {
         // Reached for both -oi and -o i, since o is a value letter.
         if (v == "i") {
           o.dotEndsInput = false;
           return std::nullopt;
         }
         if (v == "di" || v == "em" || v == "m") return std::nullopt;
         return "option -o" + v + " inconnue";
       }},
  }};
  return table;
}

// -bm delivers a message (the default), -bp lists the queue.
std::optional<std::string> ApplyMode(SendmailOptions& options, const std::string& value) {
  // -b has no table entry, so ShortOptions routes it here after the lookup fails.
  if (value == "m") options.mode = SendmailMode::deliver;
  else if (value == "p") options.mode = SendmailMode::listQueue;
  else return "mode -b" + value + " non pris en charge";
  return std::nullopt;
}

const ValueOption* FindValueOption(char letter) {
  for (const ValueOption& option : ValueOptions())
    if (option.letter == letter) return &option;
  return nullptr;
}

class Parser {
 public:
  // Only a reference is kept, so the vector must outlive the Parser; ParseSendmailOptions uses it
  // within one expression.
  explicit Parser(const std::vector<std::string>& arguments) : arguments_(arguments) {}

  std::variant<SendmailOptions, UsageFault> Run() {
    // index_ is a member because NextArgument advances it when an option takes the following
    // argument, and the loop's increment then skips that argument.
    for (index_ = 0; index_ < arguments_.size(); ++index_) {
      const std::string& argument = arguments_[index_];
      std::optional<std::string> fault;
      // After -- every argument is a recipient; so is a lone "-" or anything not starting with
      // '-', e.g. "bob@x".
      if (endOfOptions_ || argument.size() < 2 || argument[0] != '-')
        options_.recipients.push_back(argument);
      else if (argument == "--")
        endOfOptions_ = true;
      else if (argument.starts_with("--"))
        fault = LongOption(argument);
      else
        fault = ShortOptions(argument);
      // The first fault ends the parse, and the options gathered so far are dropped.
      if (fault) return UsageFault{*fault};
    }
    return options_;
  }

 private:
  std::optional<std::string> LongOption(const std::string& argument) {
    constexpr std::string_view account = "--account";
    if (argument == account) {
      const auto value = NextArgument();
      if (!value) return "--account attend un nom de compte";
      options_.account = *value;
      return std::nullopt;
    }
    // --account=name takes everything after '='; "--account=" is accepted and leaves account
    // empty.
    if (argument.starts_with(std::string(account) + "=")) {
      options_.account = argument.substr(account.size() + 1);
      return std::nullopt;
    }
    return "option " + argument + " inconnue";
  }

  // A cluster of letters, "-ti"; a letter that takes a value takes the rest, or the next argument.
  std::optional<std::string> ShortOptions(const std::string& argument) {
    for (std::size_t at = 1; at < argument.size(); ++at) {
      const char letter = argument[at];
      switch (letter) {
        // Flag letters continue the cluster, so -tiv sets three flags.
        case 't': options_.recipientsFromHeader = true; continue;
        case 'i': options_.dotEndsInput = false; continue;
        case 'v': options_.verbose = true; continue;
        case 'U': case 'G': continue;  // an initial submission, a relay: nothing changes
        case 'q':
          // A flush now; a flush every so often (-q30m) is the timer's business.
          if (at + 1 != argument.size()) return "option -" + argument.substr(at) + " non prise en charge (-q seul)";
          options_.mode = SendmailMode::flushQueue;
          continue;
        default: break;
      }
      const ValueOption* option = FindValueOption(letter);
      // An unknown letter ends the parse even after earlier letters of the cluster took effect,
      // e.g. -tx.
      if (option == nullptr && letter != 'b') return std::string("option -") + letter + " inconnue";
      std::optional<std::string> value;
      // -fme@x takes "me@x" from the cluster; -tf me@x takes the next argument. Either way the
      // value ends the cluster.
      if (at + 1 < argument.size())
        value = argument.substr(at + 1);
      else
        value = NextArgument();
      // An empty value is refused for every value letter, whether attached or not, so -f "" cannot
      // set an empty sender.
      if (!value || value->empty()) return std::string("l'option -") + letter + " attend une valeur";
      return option != nullptr ? option->apply(options_, *value) : ApplyMode(options_, *value);
    }
    return std::nullopt;
  }

  std::optional<std::string> NextArgument() {
    // Nothing when the option is the last argument; otherwise index_ moves onto the value so Run
    // does not also take it as a recipient.
    if (index_ + 1 >= arguments_.size()) return std::nullopt;
    return arguments_[++index_];
  }

  const std::vector<std::string>& arguments_;
  std::size_t index_ = 0;
  bool endOfOptions_ = false;
  SendmailOptions options_;
};

}  // namespace

std::variant<SendmailOptions, UsageFault> ParseSendmailOptions(const std::vector<std::string>& arguments) {
  return Parser(arguments).Run();
}

std::string SendmailUsageLine() {
  return "usage : sendmail [-t] [-i] [-f expéditeur] [-F nom] [-v] [-N dsn] [-R ret] [-V envid] "
         "[-a compte] [--] [destinataire ...] | sendmail -q | sendmail -bp";
}
