// What a server offers, read from its reply to EHLO alone: a pure function of the reply, so that
// the session, the STARTTLS negotiation and the fuzz target all read it the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/smtp_reply.h"

struct EhloCapabilities {
  // A server may send any number of lines; this many keywords are kept.
  static constexpr std::size_t MaxKeywords = 64;

  // The first word of each line after the first (which names the server), upper case, once
  // each: "250-PIPELINING" and "250 SIZE 1000" give PIPELINING and SIZE.
  std::vector<std::string> keywords;
  // The mechanisms of every "AUTH LOGIN PLAIN" or "AUTH=LOGIN" line, upper case, once each.
  std::vector<std::string> authMechanisms;
  // A line that is exactly "STARTTLS" after its code.
  bool startTls = false;

  bool Offers(std::string_view keyword) const;
};

EhloCapabilities ReadEhloCapabilities(const SmtpReply& reply);
