// The recipients of a request: one address, every address of a "-x" file in one envelope, or
// the addresses of a "-y" file, each to get its own message; and what an address needs to go.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/files/address_file.h"
#include "app/send/outgoing_address.h"
#include "smtp/smtp_blocking_client.h"

// "500 Mailbox "..." refused: <why>" when text's mailbox cannot go into the envelope, as the
// client itself would refuse it, or when the text holds more than one address; nothing when
// it can go.
std::optional<std::string> EnvelopeFault(const std::string& text);

// A line of an address file (its bytes, UTF-8 or Windows-1252) as it goes out.
OutgoingAddress AddressOfFileLine(const std::string& line);

// A message whose envelope needs SMTPUTF8 goes only to a server that offered it; otherwise
// nothing of it is sent.
bool CanCarry(bool needsSmtpUtf8, const TSyncSmtpCli& client);

// The envelope and the To header, or the file of addresses that each get their own message.
struct Recipients {
  std::vector<OutgoingAddress> envelope;
  std::string fileName;
  std::unique_ptr<AddressFileReader> oneMessageEach;  // "-y", read as the messages go
  std::optional<AddressFileReader::Address> firstEach;
  bool eachNeedsSmtpUtf8 = false;  // an address of the "-y" file needs SMTPUTF8
  std::optional<std::string> fault;  // why the envelope cannot be sent

  bool NeedSmtpUtf8() const {
    return eachNeedsSmtpUtf8 || std::any_of(envelope.begin(), envelope.end(),
                                            [](const OutgoingAddress& a) { return a.needsSmtpUtf8; });
  }
};

// The recipients of request.recipient: an address, "-x" or "-y" and a file name. A file that
// cannot be read, holds no address or too many, or an address without an A-label throws
// (FileReadError, AddressError, std::runtime_error) before any connection is made.
Recipients RecipientsOf(const std::string& recipient);
