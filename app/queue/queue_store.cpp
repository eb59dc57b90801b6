/*
 * Keeps the queue on disk as files named by each message's id. Add writes the body under an
 * exclusive flock. WriteEnvelope then writes the envelope to a hidden temporary file, renames it
 * into place and syncs the folder, so a message is listed only once it is whole. List parses and
 * sorts envelopes. Lock reopens the body, takes a non-blocking flock and rereads the envelope, and
 * Update, Remove and MoveToFailed then act on the resulting LockedMessage. RemoveLeftovers
 * finishes or clears what an interrupted Add or MoveToFailed left behind.
 */
#include "app/queue/queue_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <tuple>
#include <utility>

#include "app/files/system_reason.h"
#include "app/files/write_all.h"
#include "app/text/windows1252.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFormatLine = "quillpost-queue 1";
constexpr const char* kMessageSuffix = ".msg";
constexpr const char* kEnvelopeSuffix = ".env";

// "what : reason" for errno value error, in UTF-8.
[[noreturn]] void ThrowSystemError(const std::string& what, int error) {
  // SystemReason's text is converted from Windows-1252, so every QueueError message thrown here is
  // UTF-8.
  throw QueueError(what + " : " + Windows1252ToUtf8(SystemReason(error)));
}

std::string Shown(const fs::path& path) { return "\"" + path.string() + "\""; }

}  // namespace

std::string EscapedEnvelopeValue(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Space, control bytes, DEL and the escape character itself are encoded, so a value cannot
    // contain the space or newline that separate fields: "a b%" becomes "a%20b%25". Bytes from
    // 0x80 up pass through unchanged.
    if (byte <= 0x20 || byte == 0x7F || c == '%') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      escaped += hex;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::optional<std::string> UnescapedEnvelopeValue(std::string_view value) {
  std::string text;
  for (std::size_t at = 0; at < value.size(); ++at) {
    if (value[at] != '%') {
      text += value[at];
      continue;
    }
    // Two characters must follow the %: for "%4" at the end, at + 2 equals the size and the value
    // is refused.
    if (at + 2 >= value.size() || !std::isxdigit(static_cast<unsigned char>(value[at + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(value[at + 2])))
      return std::nullopt;
    text += static_cast<char>(std::stoi(std::string(value.substr(at + 1, 2)), nullptr, 16));
    at += 2;
  }
  return text;
}

namespace {

std::optional<long long> Number(const std::string& text) {
  // Eighteen digits cannot overflow long long in stoll; signs, spaces and an empty string are
  // refused.
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(text);
}

void SyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ThrowSystemError("dossier " + Shown(folder), errno);
  const bool synced = ::fsync(fd) == 0;
  // errno is saved before close, which may change it.
  const int error = errno;
  ::close(fd);
  if (!synced) ThrowSystemError("dossier " + Shown(folder), error);
}

// A folder of the queue, made private when it is made.
void MakeFolder(const fs::path& folder) {
  std::error_code error;
  // An existing folder keeps its mode. Only a folder made here gets 0700, while missing parents
  // get default permissions.
  if (fs::is_directory(folder, error)) return;
  fs::create_directories(folder.parent_path(), error);
  // EEXIST is accepted because the folder may be created between the check above and mkdir.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) ThrowSystemError("dossier " + Shown(folder), errno);
}

// A file larger than the process's limit (ulimit -f) fails its write with EFBIG instead of
// ending the process, while it is written.
class FileSizeSignalHeld {
 public:
  FileSizeSignalHeld() {
    struct sigaction action {};
    // With a handler installed in place of the default action, which ends the process, an
    // oversized write returns EFBIG instead.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXFSZ, &action, &previous_);
  }
  // The earlier disposition comes back when the holder goes out of scope, whether Add returns or
  // throws.
  ~FileSizeSignalHeld() { ::sigaction(SIGXFSZ, &previous_, nullptr); }
  FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
  FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

 private:
  struct sigaction previous_ {};
};

// Writes bytes into a new file at path (0600) and flushes it to disk; throws QueueError.
void WriteNewFile(const fs::path& path, std::string_view bytes) {
  // O_TRUNC lets a stale temporary file of the same name be reused, and O_NOFOLLOW refuses a
  // symbolic link at path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) ThrowSystemError("fichier " + Shown(path), errno);
  const bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!written) ThrowSystemError("fichier " + Shown(path), error);
}

// The time of queueing in microseconds, then randomness: ids sort in the order messages were
// queued, also within a second.
std::string NewId() {
  std::random_device entropy;
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  char id[48];
  // Zero-padding the microseconds to 14 hex digits makes the order of the strings match the order
  // in time; the 8 hex digits after the dot come from random_device.
  std::snprintf(id, sizeof id, "%014llx.%08x", static_cast<unsigned long long>(now.count()), entropy());
  return id;
}

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  // Only bad() counts as a failure, so an empty file gives an empty string.
  if (file.bad()) return std::nullopt;
  return text.str();
}

// The name must be longer than the suffix, so a file named just ".env" is not taken for an id.
bool EndsWith(const std::string& name, std::string_view suffix) { return name.size() > suffix.size() && name.ends_with(suffix); }

}  // namespace

std::string WriteEnvelopeText(const QueueEnvelope& envelope) {
  // The format line comes first, and ReadEnvelopeText refuses anything that does not start with
  // it.
  std::string text(kFormatLine);
  text += '\n';
  const auto line = [&](std::string_view key, std::string_view value) {
    text.append(key).append(" ").append(EscapedEnvelopeValue(value)).append("\n");
  };
  line("sender", envelope.sender);
  for (const std::string& recipient : envelope.recipients) line("recipient", recipient);
  line("account", envelope.account);
  line("notify", envelope.notify);
  line("ret", envelope.ret);
  line("envid", envelope.envelopeId);
  line("attempts", std::to_string(envelope.attempts));
  line("reason", envelope.lastReason);
  line("queued", std::to_string(envelope.queuedAt));
  line("tried", std::to_string(envelope.lastTry));
  // user is written only when set; an envelope without it reads back with droppedBy empty.
  if (!envelope.droppedBy.empty()) line("user", envelope.droppedBy);
  return text;
}

QueueEnvelope ReadEnvelopeText(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  if (!std::getline(lines, line) || line != kFormatLine) throw QueueError("enveloppe d'un format inconnu");
  QueueEnvelope envelope;
  bool sawQueued = false;
  while (std::getline(lines, line)) {
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::optional<std::string> value = UnescapedEnvelopeValue(space == std::string::npos ? "" : line.substr(space + 1));
    // A line without a space, an empty line included, is refused. "reason " with nothing after the
    // space gives an empty value.
    if (space == std::string::npos || !value) throw QueueError("ligne d'enveloppe illisible : " + EscapedEnvelopeValue(line));
    const auto number = [&]() {
      const auto parsed = Number(*value);
      if (!parsed) throw QueueError("nombre attendu après " + key);
      return *parsed;
    };
    if (key == "sender") envelope.sender = *value;
    else if (key == "recipient") envelope.recipients.push_back(*value);
    else if (key == "account") envelope.account = *value;
    else if (key == "notify") envelope.notify = *value;
    else if (key == "ret") envelope.ret = *value;
    else if (key == "envid") envelope.envelopeId = *value;
    else if (key == "attempts") envelope.attempts = static_cast<int>(std::min<long long>(number(), 1000000));
    else if (key == "reason") envelope.lastReason = *value;
    else if (key == "queued") envelope.queuedAt = static_cast<std::time_t>(number()), sawQueued = true;
    else if (key == "tried") envelope.lastTry = static_cast<std::time_t>(number());
    else if (key == "user") envelope.droppedBy = *value;
    else throw QueueError("clé d'enveloppe inconnue : " + EscapedEnvelopeValue(key));
  }
  // Apart from at least one recipient, queued is the only key that must appear. Repeated keys
  // other than recipient keep their last value.
  if (envelope.recipients.empty() || !sawQueued) throw QueueError("enveloppe incomplète");
  return envelope;
}

LockedMessage::~LockedMessage() {
  if (fd_ >= 0) ::close(fd_);
}

LockedMessage::LockedMessage(LockedMessage&& other) noexcept
    : id_(std::move(other.id_)), envelope_(std::move(other.envelope_)), fd_(std::exchange(other.fd_, -1)) {}

void QueueFolder::WriteEnvelope(const fs::path& folder, const std::string& id, const QueueEnvelope& envelope) const {
  // The leading dot keeps the temporary file out of ListIn, and the .tmp suffix lets
  // RemoveLeftovers clear it once it is old.
  const fs::path temporary = folder / ("." + id + kEnvelopeSuffix + ".tmp");
  try {
    WriteNewFile(temporary, WriteEnvelopeText(envelope));
    // The rename replaces any earlier envelope in one step, so a reader sees either the old
    // envelope or the new one, never part of one.
    if (::rename(temporary.c_str(), (folder / (id + kEnvelopeSuffix)).c_str()) != 0)
      ThrowSystemError("fichier " + Shown(temporary), errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // Syncing the folder makes the rename itself durable.
  SyncFolder(folder);
}

std::string QueueFolder::Add(const QueueEnvelope& envelope, const MessageLines& lines) const {
  const FileSizeSignalHeld fileSizeSignal;
  MakeFolder(folder_);
  std::string id;
  int fd = -1;
  // O_EXCL makes a clash with an existing id fail with EEXIST, which allows up to 10 fresh ids;
  // any other open error ends Add at once.
  for (int tries = 0; fd < 0 && tries < 10; ++tries) {
    id = NewId();
    fd = ::open(MessagePath(id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) ThrowSystemError("file d'attente " + Shown(folder_), errno);
  }
  if (fd < 0) ThrowSystemError("file d'attente " + Shown(folder_), EEXIST);
  // Held until the envelope is in place: no flush takes the message half written.
  ::flock(fd, LOCK_EX);
  try {
    std::string block;
    std::string_view line;
    const auto flush = [&]() {
      if (!WriteAll(fd, block)) ThrowSystemError("file d'attente " + Shown(folder_), errno);
      block.clear();
    };
    while (lines(line)) {
      block.append(line).append("\r\n");
      // Lines are gathered into blocks of about 64 KiB before each write, each line with CR LF
      // appended.
      if (block.size() >= 64 * 1024) flush();
    }
    flush();
    if (::fsync(fd) != 0) ThrowSystemError("file d'attente " + Shown(folder_), errno);
    // The envelope is written only after the body is synced, so an envelope in place never stands
    // beside a partial body.
    WriteEnvelope(folder_, id, envelope);
  } catch (...) {
    ::unlink(MessagePath(id).c_str());
    ::close(fd);
    throw;
  }
  ::close(fd);
  return id;
}

std::vector<QueuedMessage> QueueFolder::ListIn(const fs::path& folder) const {
  std::vector<QueuedMessage> messages;
  std::error_code error;
  // A missing folder, or one whose existence cannot be checked, gives an empty list.
  if (!fs::exists(folder, error)) return messages;
  fs::directory_iterator entries(folder, error);
  if (error) ThrowSystemError("file d'attente " + Shown(folder), error.value());
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") || !EndsWith(name, kEnvelopeSuffix)) continue;
    const std::string id = name.substr(0, name.size() - std::string_view(kEnvelopeSuffix).size());
    const std::optional<std::string> text = ReadWholeFile(entry.path());
    if (!text) continue;  // gone meanwhile: sent by a flush
    try {
      messages.push_back({id, ReadEnvelopeText(*text)});
    } catch (const QueueError&) {
      // Not written by this program: left where it is, for a person to look at.
    }
  }
  // Messages with the same queuedAt, a whole second, are ordered by id, whose time prefix orders
  // them within that second.
  std::sort(messages.begin(), messages.end(), [](const QueuedMessage& a, const QueuedMessage& b) {
    return std::tie(a.envelope.queuedAt, a.id) < std::tie(b.envelope.queuedAt, b.id);
  });
  return messages;
}

std::vector<QueuedMessage> QueueFolder::List() const { return ListIn(folder_); }

std::vector<QueuedMessage> QueueFolder::ListFailed() const { return ListIn(FailedPath()); }

std::optional<LockedMessage> QueueFolder::Lock(const std::string& id) const {
  const int fd = ::open(MessagePath(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  // A link count of 0 means the body was unlinked after this open, so the message no longer exists
  // even though the lock was taken.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &status) != 0 || status.st_nlink == 0) {
    ::close(fd);
    return std::nullopt;
  }
  LockedMessage locked(id, {}, fd);
  // The envelope as the last holder left it; none when the message was sent meanwhile.
  const std::optional<std::string> text = ReadWholeFile(EnvelopePath(id));
  // Returning here destroys locked, which closes the descriptor and releases the lock.
  if (!text) return std::nullopt;
  try {
    locked.Envelope() = ReadEnvelopeText(*text);
  } catch (const QueueError&) {
    return std::nullopt;
  }
  return locked;
}

void QueueFolder::Update(const LockedMessage& message) const {
  WriteEnvelope(folder_, message.Id(), message.Envelope());
}

void QueueFolder::Remove(const LockedMessage& message) const {
  // A missing envelope is accepted. Once the envelope is gone the message is no longer listed, and
  // the result of the body's unlink is not checked; a body left without its envelope is a leftover
  // for RemoveLeftovers.
  if (::unlink(EnvelopePath(message.Id()).c_str()) != 0 && errno != ENOENT)
    ThrowSystemError("fichier " + Shown(EnvelopePath(message.Id())), errno);
  // The removal of the envelope is made durable before the body goes.
  SyncFolder(folder_);
  ::unlink(MessagePath(message.Id()).c_str());
}

// The envelope goes first: from then on the message is no longer in the queue. A crash before
// the message file follows leaves it to RemoveLeftovers, which finishes the move.
void QueueFolder::MoveToFailed(const LockedMessage& message) const {
  const fs::path failed = FailedPath();
  MakeFolder(failed);
  // The failed/ copy of the envelope goes through the same temporary-file-and-rename path.
  WriteEnvelope(failed, message.Id(), message.Envelope());
  ::unlink(EnvelopePath(message.Id()).c_str());
  if (::rename(MessagePath(message.Id()).c_str(), (failed / (message.Id() + kMessageSuffix)).c_str()) != 0)
    ThrowSystemError("fichier " + Shown(MessagePath(message.Id())), errno);
  // Both folders are synced because the rename changes entries in each.
  SyncFolder(folder_);
  SyncFolder(failed);
}

void QueueFolder::RemoveLeftovers(std::chrono::seconds minAge) const {
  std::error_code error;
  fs::directory_iterator entries(folder_, error);
  // A queue folder that cannot be read is left alone here; List throws for it later.
  if (error) return;
  const auto oldEnough = [&](const fs::path& path) {
    std::error_code ageError;
    const auto written = fs::last_write_time(path, ageError);
    return !ageError && fs::file_time_type::clock::now() - written >= minAge;
  };
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    // Temporary files from an interrupted WriteEnvelope are removed only when older than minAge,
    // so one being written now is spared.
    if (name.starts_with(".") && EndsWith(name, ".tmp")) {
      if (oldEnough(entry.path())) ::unlink(entry.path().c_str());
      continue;
    }
    if (!EndsWith(name, kMessageSuffix)) continue;
    const std::string id = name.substr(0, name.size() - std::string_view(kMessageSuffix).size());
    // A body beside its envelope is a real message. The test is repeated under the lock below, in
    // case an Add finished between the two tests.
    if (fs::exists(EnvelopePath(id), error)) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // The non-blocking lock skips bodies that an Add is still writing or that a flush holds.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && !fs::exists(EnvelopePath(id), error)) {
      // An envelope already in failed/ means MoveToFailed stopped between its two steps, so the
      // body is moved there to join it, whatever its age.
      if (fs::exists(FailedPath() / (id + kEnvelopeSuffix), error))
        ::rename(entry.path().c_str(), (FailedPath() / name).c_str());
      else if (oldEnough(entry.path()))
        ::unlink(entry.path().c_str());
    }
    ::close(fd);
  }
}

// Root gets the system folder and any other user a folder of their own, unless QUILLPOST_QUEUE is
// set.
fs::path DefaultQueueFolder() { return QueueFolderOf(::geteuid() == 0); }

fs::path QueueFolderOf(bool systemRun) {
  if (const char* folder = std::getenv(QueueFolderVariable); folder != nullptr && *folder != '\0') return folder;
  if (systemRun) return SystemQueueFolder;
  // XDG_STATE_HOME is used only when it is an absolute path. Otherwise the path is built under
  // HOME, or under / when HOME is unset or empty.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/')
    return fs::path(state) / "quillpost" / "queue";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && *home != '\0' ? home : "/") / ".local" / "state" / "quillpost" / "queue";
}
