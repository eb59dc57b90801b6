// The sendmail face's command line: what each form of each option sets, the options accepted
// and ignored, and those refused.
#include "app/sendmail/sendmail_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// One accepted case: a name for the trace, the argument list, and a check run on the options it
// parses to.
struct Accepted {
  const char* name;
  Args arguments;
  std::function<void(const SendmailOptions&)> check;
};

// Turns a refusal into a test failure that carries its reason. It then returns a static
// default-built SendmailOptions, so the case's check still runs on a real object.
const SendmailOptions& Parsed(const std::variant<SendmailOptions, UsageFault>& result) {
  static const SendmailOptions none;
  if (const auto* fault = std::get_if<UsageFault>(&result)) {
    ADD_FAILURE() << "refused: " << fault->reason;
    return none;
  }
  return std::get<SendmailOptions>(result);
}

// Defaults: no recipients, input ends at a "." line, deliver mode, no envelope sender, DSN or
// account.
TEST(SendmailOptionsTest, EachAcceptedFormSetsWhatItSays) {
  const std::vector<Accepted> cases{
      {"defaults", {}, [](const SendmailOptions& o) {
         EXPECT_TRUE(o.recipients.empty());
         EXPECT_FALSE(o.recipientsFromHeader);
         EXPECT_TRUE(o.dotEndsInput);
         EXPECT_FALSE(o.envelopeSender);
         EXPECT_FALSE(o.verbose);
         EXPECT_TRUE(o.dsn.Empty());
         EXPECT_EQ(o.account, "");
         EXPECT_EQ(o.mode, SendmailMode::deliver);
       }},
      {"-q flushes the queue", {"-q", "-v"}, [](const SendmailOptions& o) {
         EXPECT_EQ(o.mode, SendmailMode::flushQueue);
         EXPECT_TRUE(o.verbose);
       }},
      {"-bp lists it", {"-bp"}, [](const SendmailOptions& o) { EXPECT_EQ(o.mode, SendmailMode::listQueue); }},
      {"-bm after -bp delivers", {"-bp", "-bm"}, [](const SendmailOptions& o) { EXPECT_EQ(o.mode, SendmailMode::deliver); }},
      {"recipients", {"a@x.test", "b@y.test"}, [](const SendmailOptions& o) {
         EXPECT_EQ(o.recipients, (Args{"a@x.test", "b@y.test"}));
       }},
      {"-t -i -v", {"-t", "-i", "-v"}, [](const SendmailOptions& o) {
         EXPECT_TRUE(o.recipientsFromHeader);
         EXPECT_FALSE(o.dotEndsInput);
         EXPECT_TRUE(o.verbose);
       }},
      {"clustered -ti", {"-ti"}, [](const SendmailOptions& o) {
         EXPECT_TRUE(o.recipientsFromHeader);
         EXPECT_FALSE(o.dotEndsInput);
       }},
      {"-oi", {"-oi"}, [](const SendmailOptions& o) { EXPECT_FALSE(o.dotEndsInput); }},
      {"-f ADDR", {"-f", "me@x.test"}, [](const SendmailOptions& o) { EXPECT_EQ(o.envelopeSender, "me@x.test"); }},
      {"-fADDR", {"-fme@x.test"}, [](const SendmailOptions& o) { EXPECT_EQ(o.envelopeSender, "me@x.test"); }},
      {"-r ADDR", {"-r", "me@x.test"}, [](const SendmailOptions& o) { EXPECT_EQ(o.envelopeSender, "me@x.test"); }},
      {"-f <> (null sender)", {"-f", "<>"}, [](const SendmailOptions& o) { EXPECT_EQ(o.envelopeSender, "<>"); }},
      {"-F NAME and -FNAME", {"-F", "Cron Daemon", "-FLater"}, [](const SendmailOptions& o) {
         EXPECT_EQ(o.fullName, "Later");
       }},
      {"DSN, any case", {"-N", "failure,delay", "-Rhdrs", "-V", "id+1"}, [](const SendmailOptions& o) {
         EXPECT_EQ(o.dsn.notify, "FAILURE,DELAY");
         EXPECT_EQ(o.dsn.ret, "HDRS");
         EXPECT_EQ(o.dsn.envelopeId, "id+1");
       }},
      {"-N never", {"-Nnever"}, [](const SendmailOptions& o) { EXPECT_EQ(o.dsn.notify, "NEVER"); }},
      {"-a NAME", {"-a", "work"}, [](const SendmailOptions& o) { EXPECT_EQ(o.account, "work"); }},
      {"--account NAME", {"--account", "work"}, [](const SendmailOptions& o) { EXPECT_EQ(o.account, "work"); }},
      {"--account=NAME", {"--account=home"}, [](const SendmailOptions& o) { EXPECT_EQ(o.account, "home"); }},
      {"ignored options", {"-odi", "-oem", "-om", "-U", "-G", "-bm", "-B8BITMIME", "x@y.test"},
       [](const SendmailOptions& o) {
         EXPECT_EQ(o.recipients, (Args{"x@y.test"}));
         EXPECT_TRUE(o.dotEndsInput);
       }},
      {"a cron line", {"-FCronDaemon", "-i", "-B8BITMIME", "-oem", "-oi", "-t"}, [](const SendmailOptions& o) {
         EXPECT_EQ(o.fullName, "CronDaemon");
         EXPECT_TRUE(o.recipientsFromHeader);
         EXPECT_FALSE(o.dotEndsInput);
       }},
      {"options after a recipient", {"a@x.test", "-t"}, [](const SendmailOptions& o) {
         EXPECT_EQ(o.recipients, (Args{"a@x.test"}));
         EXPECT_TRUE(o.recipientsFromHeader);
       }},
      {"-- ends the options", {"-i", "--", "-t", "-odd@x.test"}, [](const SendmailOptions& o) {
         EXPECT_FALSE(o.recipientsFromHeader);
         EXPECT_EQ(o.recipients, (Args{"-t", "-odd@x.test"}));
       }},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Parsed(ParseSendmailOptions(c.arguments)));
  }
}

// Every case must yield a UsageFault whose reason contains the offending argument. The cases are
// unknown options, unsupported modes (-bs, -bd, -q with an interval, -qf after valid flags) and
// options missing their value. The rest are bad values: an unknown NOTIFY word, NEVER combined
// with another word, a repeated word, RET "body" and -B BINARYMIME.
TEST(SendmailOptionsTest, RefusedOptionsSayWhich) {
  const std::vector<std::pair<Args, std::string>> cases{
      {{"-x"}, "-x"},
      {{"-bs"}, "-bs"},
      {{"-bd"}, "-bd"},
      {{"-q30m"}, "-q30m"},
      {{"-oQ/tmp"}, "-oQ/tmp"},
      {{"--version"}, "--version"},
      {{"-f"}, "-f"},          // a value is missing
      {{"-t", "-F"}, "-F"},
      {{"--account"}, "--account"},
      {{"-N", "sometimes"}, "-N"},
      {{"-N", "never,success"}, "-N"},
      {{"-N", "success,success"}, "-N"},
      {{"-R", "body"}, "-R"},
      {{"-B", "BINARYMIME"}, "-B"},
      {{"-ti", "-qf"}, "-qf"},
  };
  for (const auto& [arguments, named] : cases) {
    const auto result = ParseSendmailOptions(arguments);
    const auto* fault = std::get_if<UsageFault>(&result);
    // The first argument names the case in the failure message.
    ASSERT_NE(fault, nullptr) << arguments.front();
    EXPECT_NE(fault->reason.find(named), std::string::npos) << fault->reason;
  }
  // The usage text must be a single line.
  EXPECT_EQ(SendmailUsageLine().find('\n'), std::string::npos);
}

}  // namespace
