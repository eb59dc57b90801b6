// The queue of the sendmail face: messages that could not go for a temporary reason, kept on
// disk until a flush sends them.
//
// A folder (0700) holds each message as two files (0600) named by its id:
//   ID.msg   the message as it goes out: its lines, each ended by CR LF, not dot-stuffed
//   ID.env   its envelope, written last: a message exists only once its envelope is in place
// Both are flushed to disk before the envelope is renamed into place and the folder flushed, so
// that a crash leaves either a whole message or no message (an ID.msg without envelope, which
// the next flush removes). failed/ beside them holds the messages given up, in the same form.
// A message is locked (flock on its ID.msg) by whoever writes or sends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A queue that cannot be read or written. what(): UTF-8, French, one line.
class QueueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct QueueEnvelope {
  std::string sender;  // an address, or "<>"
  std::vector<std::string> recipients;
  std::string account;  // the section of the configuration file it goes through
  std::string notify;   // the DSN request, each empty when not asked for
  std::string ret;
  std::string envelopeId;
  int attempts = 0;          // sends tried, the first one included
  std::string lastReason;    // UTF-8, one line
  std::time_t queuedAt = 0;  // when it was first queued
  std::time_t lastTry = 0;   // when it was last tried
  std::string droppedBy{};   // the user who dropped it ("name (uid N)"); empty when queued directly

  bool operator==(const QueueEnvelope&) const = default;
};

struct QueuedMessage {
  std::string id;
  QueueEnvelope envelope;
};

// A value on an envelope's line: bytes that would end or split the line, and "%", as %XX; and
// back, nothing for a "%" not followed by two hexadecimal digits.
std::string EscapedEnvelopeValue(std::string_view value);
std::optional<std::string> UnescapedEnvelopeValue(std::string_view value);

// The envelope as its file holds it, and back. Read throws QueueError for a file that is not one.
std::string WriteEnvelopeText(const QueueEnvelope& envelope);
QueueEnvelope ReadEnvelopeText(std::string_view text);

// Produces the next line of a message (without its line end) into line; false at the end.
using MessageLines = std::function<bool(std::string_view& line)>;

// A message held for sending: its lock goes with the object.
class LockedMessage {
 public:
  LockedMessage(std::string id, QueueEnvelope envelope, int fd) : id_(std::move(id)), envelope_(std::move(envelope)), fd_(fd) {}
  ~LockedMessage();
  LockedMessage(LockedMessage&& other) noexcept;
  LockedMessage& operator=(LockedMessage&&) = delete;
  LockedMessage(const LockedMessage&) = delete;

  const std::string& Id() const { return id_; }
  QueueEnvelope& Envelope() { return envelope_; }
  const QueueEnvelope& Envelope() const { return envelope_; }

 private:
  std::string id_;
  QueueEnvelope envelope_;
  int fd_;
};

class QueueFolder {
 public:
  explicit QueueFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& Path() const { return folder_; }
  std::filesystem::path FailedPath() const { return folder_ / "failed"; }
  std::filesystem::path MessagePath(const std::string& id) const { return folder_ / (id + ".msg"); }
  std::filesystem::path EnvelopePath(const std::string& id) const { return folder_ / (id + ".env"); }

  // Writes a message durably (creating the folder when needed); its id. On any failure nothing
  // of it stays and QueueError says why (a full disk, a file too large); an exception of lines
  // goes through, after the same cleaning.
  std::string Add(const QueueEnvelope& envelope, const MessageLines& lines) const;

  // The messages in the queue, oldest first. Throws QueueError when the folder cannot be read;
  // a missing folder is an empty queue.
  std::vector<QueuedMessage> List() const;
  // The messages given up, oldest first.
  std::vector<QueuedMessage> ListFailed() const;

  // Takes the message's lock, and reads its envelope again under it; nothing when another
  // process holds it or the message is gone.
  std::optional<LockedMessage> Lock(const std::string& id) const;

  // Replaces the envelope of a locked message, durably.
  void Update(const LockedMessage& message) const;
  // Removes a locked message: its envelope first, so that it is no message any more.
  void Remove(const LockedMessage& message) const;
  // Moves a locked message, with its envelope as it is now, to failed/.
  void MoveToFailed(const LockedMessage& message) const;

  // Removes what a crash left: message files without an envelope that nobody holds, older than
  // minAge, and temporary files as old. Files of a message half moved to failed/ go there.
  void RemoveLeftovers(std::chrono::seconds minAge) const;

 private:
  void WriteEnvelope(const std::filesystem::path& folder, const std::string& id, const QueueEnvelope& envelope) const;
  std::vector<QueuedMessage> ListIn(const std::filesystem::path& folder) const;

  std::filesystem::path folder_;
};

// The queue of this run: $QUILLPOST_QUEUE, else /var/spool/quillpost for root (the system's
// queue), else $XDG_STATE_HOME/quillpost/queue (default ~/.local/state/quillpost/queue).
std::filesystem::path DefaultQueueFolder();
// The same for a run that is the system's (root) or a user's.
std::filesystem::path QueueFolderOf(bool systemRun);
inline constexpr const char* QueueFolderVariable = "QUILLPOST_QUEUE";
inline constexpr const char* SystemQueueFolder = "/var/spool/quillpost";
