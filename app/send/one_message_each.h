// One message per address of a "-y" file, over one connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/files/address_file.h"
#include "app/send/later_delivery.h"
#include "app/send/outcome_report.h"
#include "smtp/smtp_blocking_client.h"

// Each address of the file gets its own message, numbered by its line in the file; on a
// pipelining server each message announces the next line's address, whose envelope then goes
// out behind its final ".". After a failed message the transaction is reset (RSET) before the
// next one while the connection is open, unless that envelope followed a refused ".", which
// ended the transaction. A lost connection is opened again once; when that fails, or the connection is lost
// again, or the run is ending (the watchdog), one message names the messages not sent instead
// of one failure per address. With a queue (later), when that happens for a temporary reason,
// each of those messages is queued instead, and one message says how many.
class OneMessageEach {
 public:
  OneMessageEach(AddressFileReader& reader, bool senderNeedsSmtpUtf8, TSyncSmtpCli& client, OutcomeReport& report,
                 LaterDelivery* later = nullptr)
      : reader_(reader), senderNeedsSmtpUtf8_(senderNeedsSmtpUtf8), client_(client), report_(report), later_(later) {}

  // Sends from the address first (already read) to the end of the file.
  void Send(AddressFileReader::Address first);

 private:
  // What follows a line: the next line, the same line again (on a new connection), or the end
  // of the run with every line from this one not sent.
  enum class Then { nextLine, sameLineAgain, stop };

  Then SendLine(const AddressFileReader::Address& line);
  bool SendTo(const std::string& address);
  std::vector<std::string> NextToAnnounce();
  bool ReconnectedOnce();
  void ReportNotSent(AddressFileReader::Address first);
  std::optional<AddressFileReader::Address> QueueFrom(AddressFileReader::Address line, std::string& reason);

  AddressFileReader& reader_;
  bool senderNeedsSmtpUtf8_;
  TSyncSmtpCli& client_;
  OutcomeReport& report_;
  LaterDelivery* later_;
  bool reconnected_ = false;
  bool previousFailed_ = false;
};
