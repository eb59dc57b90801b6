// What a server's EHLO reply offers, read from the reply alone.
#include "smtp/ehlo_capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each line keeps its own "250-" or "250 " prefix as a server would send it; the code is set after
// the lines, so every case is read as a 250 reply.
SmtpReply ReplyOf(const std::vector<std::string>& lines) {
  SmtpReply reply;
  for (const std::string& line : lines) reply.AddLine(line);
  reply.code = 250;
  return reply;
}

// Expected keywords are upper-cased, listed once each, and in order of first appearance;
// mechanisms likewise.
struct CapabilitiesCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> keywords;
  std::vector<std::string> mechanisms;
  bool startTls;
};

class EhloCapabilitiesTest : public testing::TestWithParam<CapabilitiesCase> {};

// Vector equality means the order and the absence of duplicates are both checked, not just
// membership.
TEST_P(EhloCapabilitiesTest, ReadsKeywordsMechanismsAndStartTls) {
  const CapabilitiesCase& c = GetParam();
  const EhloCapabilities offered = ReadEhloCapabilities(ReplyOf(c.lines));
  EXPECT_EQ(offered.keywords, c.keywords);
  EXPECT_EQ(offered.authMechanisms, c.mechanisms);
  EXPECT_EQ(offered.startTls, c.startTls);
}

// In AuthBothForms, "AUTH LOGIN plain" gives keyword AUTH with LOGIN and PLAIN. "auth=LOGIN
// CRAM-MD5" adds keyword AUTH=LOGIN and only CRAM-MD5, since LOGIN is already listed. A bare
// "AUTH" adds nothing, and "AUTH  XOAUTH2 " still yields XOAUTH2 despite the extra spaces.
INSTANTIATE_TEST_SUITE_P(
    Replies, EhloCapabilitiesTest,
    testing::Values(
        CapabilitiesCase{"GreetingOnly", {"250 mail.example.test hello"}, {}, {}, false},
        // The greeting line names the server, never an extension, even when it looks like one.
        CapabilitiesCase{"GreetingIsNoKeyword", {"250-PIPELINING", "250 SIZE 10"}, {"SIZE"}, {}, false},
        CapabilitiesCase{"KeywordsUpperCaseOnce",
                         {"250-mail", "250-pipelining", "250-PIPELINING", "250-size 1000", "250 8BITMIME"},
                         {"PIPELINING", "SIZE", "8BITMIME"}, {}, false},
        CapabilitiesCase{"StartTlsAlone", {"250-mail", "250-STARTTLS", "250 starttls now"},
                         {"STARTTLS"}, {}, true},
        CapabilitiesCase{"AuthBothForms",
                         {"250-mail", "250-AUTH LOGIN plain", "250-auth=LOGIN CRAM-MD5", "250-AUTH",
                          "250 AUTH  XOAUTH2 "},
                         {"AUTH", "AUTH=LOGIN"}, {"LOGIN", "PLAIN", "CRAM-MD5", "XOAUTH2"}, false},
        CapabilitiesCase{"NoNumberNoKeyword", {"250-mail", "250-", "250"}, {}, {}, false}),
    [](const testing::TestParamInfo<CapabilitiesCase>& info) { return std::string(info.param.name); });

// Offers matches "x63" against the stored "X63", so lookup ignores case. With X0 first, keeping
// X63 but not X64 fixes the limit at 64, so the later keywords, PIPELINING included, are dropped.
TEST(EhloCapabilitiesLimitTest, KeepsAtMostMaxKeywordsFromAnEndlessReply) {
  std::vector<std::string> lines{"250-mail"};
  for (int i = 0; i < 300; ++i) lines.push_back("250-X" + std::to_string(i));
  lines.push_back("250 PIPELINING");
  const EhloCapabilities offered = ReadEhloCapabilities(ReplyOf(lines));
  ASSERT_EQ(offered.keywords.size(), EhloCapabilities::MaxKeywords);
  EXPECT_EQ(offered.keywords.front(), "X0");
  EXPECT_TRUE(offered.Offers("x63"));
  EXPECT_FALSE(offered.Offers("X64"));
}

}  // namespace
