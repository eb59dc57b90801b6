/*
 * Writes and takes drop files. DropMessage writes the envelope text and the message lines, each
 * ended by CR LF, under a dot-prefixed temporary name. It then syncs the file, renames it and
 * syncs the folder. TakeDrops opens the folder once, checks its owner and mode, and lists its
 * names; DropTaker then handles each name. Dot names are removed when old. Other names are opened
 * relative to the folder, checked with fstat, read through DropReader, added to the queue and
 * unlinked. A refused entry is moved into the queue's failed folder, or removed, and reported. A
 * queue error leaves the file for a later flush.
 */
#include "app/queue/drop_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include "app/files/system_reason.h"
#include "app/files/write_all.h"
#include "app/text/windows1252.h"

namespace fs = std::filesystem;

namespace {

// The first line of every drop file; ReadDropEnvelopeText refuses any other.
constexpr std::string_view kFormatLine = "quillpost-drop 1";
// An address or an account name longer than a whole header line is no address.
constexpr std::size_t kMaxValueBytes = 998;
constexpr std::size_t kMaxEnvIdBytes = 100;  // RFC 3461
// ReadDropEnvelopeText throws on the recipient line past this count.
constexpr std::size_t kMaxRecipients = 1000;
// The unit for both directions: DropReader reads this much at a time, and DropMessage writes once
// its block reaches it.
constexpr std::size_t kBlockBytes = 64 * 1024;

// Converts system reasons from Windows-1252, so every message built here is UTF-8.
std::string Reason(int error) { return Windows1252ToUtf8(SystemReason(error)); }

[[noreturn]] void ThrowSystemError(const std::string& what, int error) { throw QueueError(what + " : " + Reason(error)); }

std::string Shown(const fs::path& path) { return "\"" + path.string() + "\""; }

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A name for a new drop: the time in microseconds, then randomness.
std::string NewName() {
  std::random_device entropy;
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  char name[48];
  // 14 zero-padded hex digits of microseconds, then 16 random hex digits. With equal widths,
  // sorting names sorts them by time. The random part keeps two writers in the same microsecond
  // apart.
  std::snprintf(name, sizeof name, "%014llx.%08x%08x", static_cast<unsigned long long>(now.count()), entropy(), entropy());
  return name;
}

bool HasControlByte(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x00 to 0x1F and DEL count; bytes above 0x7F, as in UTF-8, pass.
    return byte < 0x20 || byte == 0x7F;
  });
}

bool IsNotifyValue(const std::string& value) {
  // NEVER counts only alone. Otherwise the value is a comma list of the three words, each at most
  // once. "SUCCESS,DELAY" passes; "NEVER,DELAY", ",SUCCESS" and "SUCCESS,SUCCESS" fail.
  if (value == "NEVER") return true;
  std::set<std::string> seen;
  std::istringstream words(value);
  std::string word;
  while (std::getline(words, word, ','))
    if ((word != "SUCCESS" && word != "FAILURE" && word != "DELAY") || !seen.insert(word).second) return false;
  // getline yields no empty last word, so without the last-character check "SUCCESS," would pass.
  return !seen.empty() && value.back() != ',';
}

// The keys of the format: where each value goes, and whether it may come more than once.
struct DropKey {
  std::string_view name;
  // The value is stored through envelope.*field. Recipients have no field because they go into a
  // vector.
  std::string DropEnvelope::*field;  // null for the recipients
};
// Reading accepts the keys in any order. Writing uses WriteDropEnvelopeText's own fixed order, not
// this one.
constexpr std::array<DropKey, 7> kKeys{{{"sender", &DropEnvelope::sender},
                                        {"from", &DropEnvelope::fromHint},
                                        {"recipient", nullptr},
                                        {"account", &DropEnvelope::account},
                                        {"notify", &DropEnvelope::notify},
                                        {"ret", &DropEnvelope::ret},
                                        {"envid", &DropEnvelope::envelopeId}}};

void CheckValues(const DropEnvelope& envelope) {
  // Runs after all lines are read, so these rules hold whatever order the keys came in.
  if (envelope.recipients.empty()) throw QueueError("enveloppe de dépôt sans destinataire");
  if (!envelope.notify.empty() && !IsNotifyValue(envelope.notify))
    throw QueueError("enveloppe de dépôt : notify invalide");
  if (!envelope.ret.empty() && envelope.ret != "FULL" && envelope.ret != "HDRS")
    throw QueueError("enveloppe de dépôt : ret invalide");
  if (envelope.envelopeId.size() > kMaxEnvIdBytes) throw QueueError("enveloppe de dépôt : envid trop long");
}

// Reason of a refused file, reported where a person looks: standard error and the system log.
void ReportRefused(const fs::path& folder, const std::string& name, std::optional<uid_t> owner,
                   const std::string& reason, const std::string& keptAs) {
  // The name comes straight from the folder listing and is escaped before reaching the terminal or
  // the log.
  std::string text = "dépôt " + Shown(folder / EscapedEnvelopeValue(name));
  if (owner) text += " (uid " + std::to_string(*owner) + ")";
  text += " refusé : " + reason + (keptAs.empty() ? " ; supprimé" : " ; mis de côté dans " + keptAs);
  std::cerr << "quillpost : " << text << std::endl;
  ::openlog("quillpost", LOG_PID, LOG_MAIL);
  ::syslog(LOG_ERR, "%s", text.c_str());
  ::closelog();
}

// Reads a drop file through its descriptor (never again by name): its envelope, then its
// message line by line, as QueueFolder::Add takes them. Throws QueueError.
class DropReader {
 public:
  explicit DropReader(int fd) : fd_(fd) {}

  // Reads blocks until the first blank line. The text handed on includes that "\n\n", as
  // ReadDropEnvelopeText requires, and at_ then marks the message's first byte.
  DropEnvelope ReadEnvelope() {
    std::size_t end;
    while ((end = buffer_.find("\n\n")) == std::string::npos) {
      // Checked before each further block, so a file with no blank line stops soon after the limit
      // instead of being read whole.
      if (buffer_.size() > MaxDropEnvelopeBytes) throw QueueError("enveloppe de dépôt trop longue");
      if (!ReadBlock()) throw QueueError("fichier de dépôt incomplet");
    }
    // The blank line can arrive in the last block beyond the limit; end + 1 is the envelope's
    // length up to its first newline.
    if (end + 1 > MaxDropEnvelopeBytes) throw QueueError("enveloppe de dépôt trop longue");
    DropEnvelope envelope = ReadDropEnvelopeText(std::string_view(buffer_).substr(0, end + 2));
    at_ = end + 2;
    return envelope;
  }

  // The next line of the message, without its line end; false at the end.
  bool NextLine(std::string_view& line) {
    std::size_t lf;
    // ReadBlock first drops the bytes before at_, so the search is repeated on the shifted buffer
    // after every block.
    while ((lf = buffer_.find('\n', at_)) == std::string::npos) {
      // A line still without a newline past 32 MiB throws DropTooLarge. Take reports that as a
      // refusal, not as a queue failure.
      if (buffer_.size() - at_ > MaxLineBytes) throw DropTooLarge("ligne du message trop longue");
      if (!ReadBlock()) break;
    }
    if (lf == std::string::npos) {
      // A last line without a newline is returned once; the next call returns false.
      if (at_ == buffer_.size()) return false;
      line = std::string_view(buffer_).substr(at_);
      at_ = buffer_.size();
      return true;
    }
    std::size_t end = lf;
    // Only a CR directly before the LF is removed, so a bare LF ending is accepted. The end > at_
    // test keeps an empty line empty.
    if (end > at_ && buffer_[end - 1] == '\r') --end;
    // The view points into buffer_ and is valid only until the next call, which may erase or
    // reallocate it.
    line = std::string_view(buffer_).substr(at_, end - at_);
    at_ = lf + 1;
    return true;
  }

 private:
  static constexpr std::size_t MaxLineBytes = 32 * 1024 * 1024;

  // One more block after the bytes not taken yet; false at the end of the file.
  bool ReadBlock() {
    // Dropping consumed bytes keeps the buffer to about one pending line plus one block.
    if (at_ > 0) {
      buffer_.erase(0, at_);
      at_ = 0;
    }
    const std::size_t kept = buffer_.size();
    // The buffer grows by a full block and is then cut back to what read returned.
    buffer_.resize(kept + kBlockBytes);
    ssize_t got;
    do got = ::read(fd_, buffer_.data() + kept, kBlockBytes);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
      const int error = errno;
      buffer_.resize(kept);
      ThrowSystemError("fichier de dépôt", error);
    }
    buffer_.resize(kept + static_cast<std::size_t>(got));
    total_ += static_cast<std::size_t>(got);
    // Counts every byte read, envelope included. The limit therefore holds even if the file grew
    // after fstat.
    if (total_ > MaxDropBytes) throw DropTooLarge("fichier de dépôt trop volumineux");
    // A read of 0 bytes is the end of the file.
    return got > 0;
  }

  int fd_;
  std::string buffer_;
  std::size_t at_ = 0;
  std::size_t total_ = 0;
};

// What makes a file no drop to take, or nothing: read through fd, as fstat sees it.
std::optional<std::string> FileRefusal(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return "ce n'est pas un fichier ordinaire";
  // Exactly one link: a file that also has a name elsewhere is refused.
  if (info.st_nlink != 1) return "le fichier a plusieurs liens";
  // This is the size as of fstat; ReadBlock enforces the limit again while reading.
  if (static_cast<std::size_t>(info.st_size) > MaxDropBytes) return "fichier trop volumineux";
  return std::nullopt;
}

// Whether folder may be taken from: a folder of the caller's own, that others may not list
// and where they may only remove their own files. The reason when not.
std::optional<std::string> FolderRefusal(const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) return "ce n'est pas un dossier";
  // The folder must belong to the effective user running the flush.
  if (info.st_uid != ::geteuid()) return "le dossier n'appartient pas à l'utilisateur qui l'envoie";
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) return "d'autres utilisateurs peuvent lister le dossier";
  // Group or other write is allowed only with the sticky bit. 1733 passes; 0733 fails here, and
  // 0755 already fails on read.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
    return "d'autres utilisateurs peuvent y supprimer les fichiers des autres (pas de bit sticky)";
  return std::nullopt;
}

class DropTaker {
 public:
  DropTaker(fs::path folder, int folderFd, const QueueFolder& queue, const DropToQueue& toQueue)
      : folder_(std::move(folder)), folderFd_(folderFd), queue_(queue), toQueue_(toQueue) {}

  void Take(const std::string& name, DropsTaken& counts) {
    // The open is made relative to the checked folder's descriptor. O_NOFOLLOW makes a symbolic
    // link fail with ELOOP, O_NONBLOCK keeps a FIFO from blocking, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    const int fd = ::openat(folderFd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == ENOENT) return;  // removed by its owner meanwhile
      // Every other open failure is refused too; ELOOP is reported as a link.
      Refuse(name, std::nullopt, error == ELOOP ? "lien symbolique" : Reason(error), counts);
      return;
    }
    const FdCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      Refuse(name, std::nullopt, Reason(errno), counts);
      return;
    }
    if (const auto refusal = FileRefusal(info)) {
      Refuse(name, info.st_uid, *refusal, counts);
      return;
    }
    // The owner comes from the descriptor's fstat, never from the name.
    DroppedMessage dropped{name, {}, info.st_uid};
    DropReader reader(fd);
    try {
      // A bad envelope is a refusal, and nothing has reached the queue yet.
      dropped.envelope = reader.ReadEnvelope();
    } catch (const QueueError& error) {
      Refuse(name, info.st_uid, error.what(), counts);
      return;
    }
    try {
      // The queue pulls the message lines through the callback from the same reader, which
      // continues after the envelope.
      queue_.Add(toQueue_(dropped), [&](std::string_view& line) { return reader.NextLine(line); });
    } catch (const DropTooLarge& error) {
      Refuse(name, info.st_uid, error.what(), counts);
      return;
    } catch (const QueueError& error) {
      // The queue could not take it (a full disk): the drop stays for the next flush.
      std::cerr << "quillpost : dépôt " << Shown(folder_ / EscapedEnvelopeValue(name)) << " : " << error.what()
                << std::endl;
      // The file is neither counted nor removed.
      counts.failed = true;
      return;
    }
    // Removal comes only after Add returned. If it fails, the file stays in the folder, counted as
    // taken and flagged as failed; ENOENT means it is already gone.
    if (::unlinkat(folderFd_, name.c_str(), 0) != 0 && errno != ENOENT) {
      std::cerr << "quillpost : dépôt " << Shown(folder_ / EscapedEnvelopeValue(name)) << " : " << Reason(errno)
                << std::endl;
      counts.failed = true;
    }
    ++counts.taken;
  }

  // A temporary file left by a writer that stopped: removed once it is old enough.
  void RemoveIfOld(const std::string& name, std::chrono::seconds minAge) {
    struct stat info {};
    // The entry itself is judged, never a link's target. A name gone meanwhile is ignored.
    if (::fstatat(folderFd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    // An entry younger than minAge is left alone: one 30 s old with a minAge of 600 s stays.
    if (std::time(nullptr) - info.st_mtime < minAge.count()) return;
    ::unlinkat(folderFd_, name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0);
  }

 private:
  // Moves the entry out of the folder (into failed/, under a name of its own), whatever it is;
  // removes it when it cannot be moved.
  void Refuse(const std::string& name, std::optional<uid_t> owner, const std::string& reason, DropsTaken& counts) {
    // Counted even if both the move and the removal fail.
    ++counts.refused;
    // When the open or fstat failed, the entry's own owner is looked up for the report.
    if (struct stat link {}; !owner && ::fstatat(folderFd_, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0)
      owner = link.st_uid;  // who made the link, for the report
    const fs::path failed = queue_.FailedPath();
    std::error_code ignored;
    // Creates the queue folder and failed/ when missing. Failures here surface as a failed rename
    // below.
    fs::create_directories(queue_.Path(), ignored);
    ::mkdir(failed.c_str(), 0700);
    // A fresh random name, so one refusal never overwrites another.
    const std::string keptName = "refused-" + NewName();
    // Moves the entry, whatever its type, to the failed path as given. When the rename fails, for
    // instance across file systems, the entry is removed instead.
    if (::renameat(folderFd_, name.c_str(), AT_FDCWD, (failed / keptName).c_str()) == 0) {
      ReportRefused(folder_, name, owner, reason, (failed / keptName).string());
      return;
    }
    // A plain unlink of a directory fails with EISDIR; AT_REMOVEDIR then removes it, and only if
    // it is empty.
    if (::unlinkat(folderFd_, name.c_str(), 0) != 0 && errno == EISDIR) ::unlinkat(folderFd_, name.c_str(), AT_REMOVEDIR);
    ReportRefused(folder_, name, owner, reason, {});
  }

  fs::path folder_;
  int folderFd_;
  // References: the taker must not outlive the queue and converter given to TakeDrops.
  const QueueFolder& queue_;
  const DropToQueue& toQueue_;
};

}  // namespace

// Writes the keys in a fixed order, one recipient per line. Empty fields are left out, and reading
// leaves them empty.
std::string WriteDropEnvelopeText(const DropEnvelope& envelope) {
  std::string text(kFormatLine);
  text += '\n';
  const auto line = [&](std::string_view key, std::string_view value) {
    if (!value.empty()) text.append(key).append(" ").append(EscapedEnvelopeValue(value)).append("\n");
  };
  line("sender", envelope.sender);
  line("from", envelope.fromHint);
  for (const std::string& recipient : envelope.recipients) line("recipient", recipient);
  line("account", envelope.account);
  line("notify", envelope.notify);
  line("ret", envelope.ret);
  line("envid", envelope.envelopeId);
  // The final empty line ends the envelope; the message follows it.
  return text + "\n";
}

DropEnvelope ReadDropEnvelopeText(std::string_view text) {
  // The format line must be followed directly by a newline, so a longer line starting the same way
  // is refused.
  if (!text.starts_with(kFormatLine) || text.substr(kFormatLine.size(), 1) != "\n")
    throw QueueError("enveloppe de dépôt d'un format inconnu");
  text.remove_prefix(kFormatLine.size() + 1);
  // Either a lone newline (no keys) or key lines closed by the blank line. The closing two
  // newlines are dropped, so each line left ends at a newline or at the end.
  if (text == "\n")
    text = {};
  else if (text.ends_with("\n\n"))
    text.remove_suffix(2);
  else
    throw QueueError("enveloppe de dépôt incomplète");
  DropEnvelope envelope;
  std::set<std::string_view> seen;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const auto known = std::find_if(kKeys.begin(), kKeys.end(), [key](const DropKey& k) { return k.name == key; });
    // A line without a space, or with an unknown key, is refused. Only its first 64 bytes,
    // escaped, go into the message.
    if (space == std::string_view::npos || known == kKeys.end())
      throw QueueError("ligne d'enveloppe de dépôt illisible : " + EscapedEnvelopeValue(line.substr(0, 64)));
    const std::optional<std::string> value = UnescapedEnvelopeValue(line.substr(space + 1));
    // Control bytes are checked after unescaping, so a %0A inside a value is refused. Empty values
    // are refused too.
    if (!value || value->empty() || value->size() > kMaxValueBytes || HasControlByte(*value))
      throw QueueError("valeur invalide après " + std::string(key) + " dans l'enveloppe de dépôt");
    if (known->field == nullptr) {
      // Recipients may repeat up to kMaxRecipients; the 1001st line throws.
      if (envelope.recipients.size() == kMaxRecipients) throw QueueError("trop de destinataires dans l'enveloppe de dépôt");
      envelope.recipients.push_back(*value);
    } else {
      // Every other key is allowed at most once. seen holds views into the caller's text.
      if (!seen.insert(key).second) throw QueueError(std::string(key) + " répété dans l'enveloppe de dépôt");
      envelope.*known->field = *value;
    }
  }
  CheckValues(envelope);
  return envelope;
}

fs::path DropFolderPath() {
  // An empty variable counts as unset.
  if (const char* folder = std::getenv(DropFolderVariable); folder != nullptr && *folder != '\0') return folder;
  return SystemDropFolder;
}

std::string DropMessage(const fs::path& folder, const DropEnvelope& envelope, const MessageLines& lines) {
  const std::string name = NewName();
  // The leading dot makes TakeDrops treat the file as a leftover until the rename.
  const fs::path temporary = folder / ("." + name + ".tmp");
  // O_EXCL fails rather than reuse an existing entry, and 0600 keeps the file the user's alone.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) ThrowSystemError("dossier de dépôt " + Shown(folder), errno);
  const FdCloser closer{fd};
  try {
    std::string block = WriteDropEnvelopeText(envelope);
    std::size_t total = 0;
    // Counts every byte, envelope included, against MaxDropBytes before writing it.
    const auto flush = [&]() {
      total += block.size();
      if (total > MaxDropBytes) throw DropTooLarge("message trop volumineux pour le dossier de dépôt");
      if (!WriteAll(fd, block)) ThrowSystemError("fichier " + Shown(temporary), errno);
      block.clear();
    };
    std::string_view line;
    while (lines(line)) {
      // Every line gets CR LF, so a file holds the envelope plus each line and two bytes.
      block.append(line).append("\r\n");
      // Writes once at least 64 KiB is gathered; the final flush writes the rest, even when empty.
      if (block.size() >= kBlockBytes) flush();
    }
    flush();
    // The data reaches the disk before the rename, so a finished name always has its content.
    if (::fsync(fd) != 0) ThrowSystemError("fichier " + Shown(temporary), errno);
    if (::rename(temporary.c_str(), (folder / name).c_str()) != 0) ThrowSystemError("fichier " + Shown(temporary), errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // The new name on disk too. The folder cannot be opened by whoever may not list it: the
  // file system it is on is flushed instead.
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // fd is still open here, so syncfs can reach the file system through it.
  const bool synced = folderFd >= 0 ? ::fsync(folderFd) == 0 : ::syncfs(fd) == 0;
  // errno is saved before close can change it.
  const int error = errno;
  if (folderFd >= 0) ::close(folderFd);
  // The file is already renamed when this throws, so the message stays in the folder.
  if (!synced) ThrowSystemError("dossier de dépôt " + Shown(folder), error);
  return name;
}

DropsTaken TakeDrops(const fs::path& folder, const QueueFolder& queue, const DropToQueue& toQueue,
                     std::chrono::seconds leftoverAge) {
  DropsTaken counts;
  // O_NOFOLLOW refuses a folder path whose last component is a symbolic link.
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd < 0) {
    // A missing folder holds nothing and is no failure.
    if (errno == ENOENT) return counts;
    std::cerr << "quillpost : dossier de dépôt " << Shown(folder) << " : " << Reason(errno) << std::endl;
    counts.failed = true;
    return counts;
  }
  const FdCloser closer{folderFd};
  struct stat info {};
  // Unlike the cases around it, an fstat failure throws.
  if (::fstat(folderFd, &info) != 0) ThrowSystemError("dossier de dépôt " + Shown(folder), errno);
  if (const auto refusal = FolderRefusal(info)) {
    std::cerr << "quillpost : dossier de dépôt " << Shown(folder) << " ignoré : " << *refusal << std::endl;
    counts.failed = true;
    return counts;
  }
  // The names first, then each taken: a file that comes meanwhile waits for the next flush.
  std::vector<std::string> names;
  {
    // fdopendir takes ownership of its descriptor and closedir closes it. A duplicate is therefore
    // listed, and folderFd stays open for openat.
    const int listFd = ::dup(folderFd);
    DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (listing == nullptr) {
      if (listFd >= 0) ::close(listFd);
      ThrowSystemError("dossier de dépôt " + Shown(folder), errno);
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
  }
  // Names start with the fixed-width time, so sorting takes finished drops oldest first.
  std::sort(names.begin(), names.end());
  DropTaker taker(folder, folderFd, queue, toQueue);
  for (const std::string& name : names) {
    // Leading-dot names are temporaries, either still being written or left behind.
    if (name.starts_with("."))
      taker.RemoveIfOld(name, leftoverAge);
    else
      taker.Take(name, counts);
  }
  return counts;
}
