// The drop folder: how a user whose sendmail cannot read the system's configuration file (it
// holds root's secret) hands a message to root's queue, which sends it through the system's
// account. Nothing runs with more rights than its caller.
//
// The folder (root's, mode 1733) lets anyone create a file, and nobody but root list the folder
// or remove another's file. A user's message is one file (0600, the user's):
//   quillpost-drop 1            the format
//   sender ADDRESS              -f as given ("<>" for the null sender); none: chosen by root
//   from ADDRESS                the From field's first mailbox, to choose the account by
//   recipient ADDRESS           one line each, at least one
//   account NAME                -a or QUILLPOST_ACCOUNT; none: chosen by sender or the default
//   notify, ret, envid VALUE    the delivery status notifications asked for
//   (an empty line)
//   the message, each line ended by CR LF
// Values are escaped as in the queue's envelopes (%XX). It is written under a temporary name
// (starting with ".") and renamed once it is whole and on disk; a name without a leading dot is
// a finished message. Root's flush takes each finished file into its queue as a new message of
// its own (the user can then no longer change what root sends) and removes it; a file that is
// not a sound message is moved aside into the queue's failed/ folder, with the reason on
// standard error and in the system log. Nothing in a file is trusted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/queue/queue_store.h"

struct DropEnvelope {
  std::string sender;      // -f as given; empty: root chooses it (the account's, else the user's)
  std::string fromHint;    // the From field's first mailbox; empty when none
  std::vector<std::string> recipients;
  std::string account;     // empty: chosen by sender, else the default
  std::string notify;      // NEVER, or a list of SUCCESS, FAILURE, DELAY; empty when not asked
  std::string ret;         // FULL, HDRS or empty
  std::string envelopeId;

  bool operator==(const DropEnvelope&) const = default;
};

// A message larger than this is neither dropped nor taken.
inline constexpr std::size_t MaxDropBytes = 256 * 1024 * 1024;
// The envelope part of a drop file (every recipient of a long list included).
inline constexpr std::size_t MaxDropEnvelopeBytes = 1024 * 1024;

// A message too large for the drop folder (MaxDropBytes).
class DropTooLarge : public QueueError {
 public:
  using QueueError::QueueError;
};

// The envelope as a drop file begins, its empty line included, and back. Read is strict:
// anything but a well-formed envelope (an unknown or repeated key, a control character in a
// value, a value too long, no recipient, a DSN value sendmail would not take) throws QueueError.
std::string WriteDropEnvelopeText(const DropEnvelope& envelope);
DropEnvelope ReadDropEnvelopeText(std::string_view text);

// $QUILLPOST_DROP_FOLDER, else /var/spool/quillpost/incoming.
std::filesystem::path DropFolderPath();
inline constexpr const char* DropFolderVariable = "QUILLPOST_DROP_FOLDER";
inline constexpr const char* SystemDropFolder = "/var/spool/quillpost/incoming";

// Writes a message into folder durably (temporary name, flushed to disk, renamed); the name it
// got. Throws DropTooLarge past MaxDropBytes, QueueError when it cannot be written; nothing of
// it stays then. An exception of lines goes through, after the same cleaning.
std::string DropMessage(const std::filesystem::path& folder, const DropEnvelope& envelope, const MessageLines& lines);

// A finished drop file that passed the checks, as root's flush takes it.
struct DroppedMessage {
  std::string name;  // in the drop folder
  DropEnvelope envelope;
  uid_t owner = 0;
};

// What a taken drop becomes in root's queue: its envelope there (sender and account settled).
using DropToQueue = std::function<QueueEnvelope(const DroppedMessage& drop)>;

struct DropsTaken {
  int taken = 0;
  int refused = 0;       // moved aside (failed/) or removed, with the reason reported
  bool failed = false;   // the folder or the queue could not be read or written
};

// Takes each finished file of folder into queue (root's flush, before it sends): opened without
// following a link and without waiting on a FIFO, then held to one regular file with one link,
// at most MaxDropBytes, with a sound envelope; copied into queue as a new message (its envelope
// from toQueue), then removed. A refused file is moved into queue's failed/ folder (removed when
// it cannot be), its reason on standard error and in the system log. Temporary files are left
// alone unless older than leftoverAge, then removed. A missing folder holds nothing; a folder
// that is not the caller's own, or that others may list or empty, is not taken from.
DropsTaken TakeDrops(const std::filesystem::path& folder, const QueueFolder& queue, const DropToQueue& toQueue,
                     std::chrono::seconds leftoverAge);
