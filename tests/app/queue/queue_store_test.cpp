// The queue on disk: the envelope's text both ways, a message written whole and private or not
// at all (a failing source, a file size limit), what a crash leaves never taken for a message,
// the lock per message, the move to failed/; the retry policy and the listing.
#include "app/queue/queue_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/queue/queue_policy.h"
#include "app/queue/queue_run.h"
#include "tests/app/queue/message_sources.h"
#include "tests/support/scoped_environment.h"

namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

// Attempts 1, a last reason and two times. The refusal cases search the written text for
// "quillpost-queue 1", "421%20try", "attempts 1" and "queued 1797000000", so changing these values
// breaks them.
QueueEnvelope SampleEnvelope() {
  return {"robot@example.test", {"a@example.test", "b@example.test"}, "work", "SUCCESS,FAILURE", "HDRS", "env 1",
          1, "421 try later", 1797000000, 1797000100};
}


// Permission bits of a path, with setuid, setgid and sticky, masked from st_mode.
mode_t Mode(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class QueueStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  // Two levels under a directory where neither level exists yet. The first Add creates them, and
  // the folder must come out 0700.
  fs::path Folder() const { return fs::path(dir.path().toStdString()) / "state" / "queue"; }

  QTemporaryDir dir;
};

// awkward puts a space, a percent sign, a newline, DEL and a tab into recipients and empties the
// optional fields. The line count shows that escaping keeps each value on its line: ten lines plus
// one per recipient, so SampleEnvelope gives 12 newlines.
TEST(QueueEnvelopeTest, EveryValueComesBackAsItWas) {
  QueueEnvelope awkward = SampleEnvelope();
  awkward.sender = "<>";
  awkward.recipients = {"a b@example.test", "100%@example.test", "line\nbreak@x.test", "caf\xC3\xA9@x.test", "\x7F\t"};
  awkward.lastReason = "";
  awkward.notify = awkward.ret = awkward.envelopeId = "";
  for (const QueueEnvelope& envelope : {SampleEnvelope(), awkward}) {
    const std::string text = WriteEnvelopeText(envelope);
    EXPECT_EQ(ReadEnvelopeText(text), envelope) << text;
    // One value per line: nothing a value holds makes a line of its own.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), 10 + envelope.recipients.size());
  }
  // The user who dropped a message: one line more, only then.
  QueueEnvelope dropped = SampleEnvelope();
  dropped.droppedBy = "jane doe (uid 1000)";
  const std::string text = WriteEnvelopeText(dropped);
  EXPECT_EQ(ReadEnvelopeText(text), dropped) << text;
  // droppedBy is written under the key "user", with its spaces as %20.
  EXPECT_NE(text.find("\nuser jane%20doe%20(uid%201000)\n"), std::string::npos) << text;
}

TEST(QueueEnvelopeTest, TextsThatAreNoEnvelopeAreRefused) {
  const std::string good = WriteEnvelopeText(SampleEnvelope());
  // from must occur in the sound text, or replace throws std::out_of_range rather than the
  // QueueError under test.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // A negative attempts count is refused, and so is an escape cut short at the end of a line. A
  // recipient and the queued time are required.
  const std::vector<std::pair<const char*, std::string>> cases{
      {"empty", ""},
      {"another format", replaced("quillpost-queue 1", "quillpost-queue 2")},
      {"unknown key", good + "colour blue\n"},
      {"a line without a value", good + "account\n"},
      {"bad escape", replaced("421%20try", "421%2Gtry")},
      {"escape cut short", good + "reason abc%2\n"},
      {"attempts not a number", replaced("attempts 1", "attempts -1")},
      {"no recipient", replaced("recipient a@example.test\nrecipient b@example.test\n", "")},
      {"no queued time", replaced("queued 1797000000\n", "")},
  };
  for (const auto& [name, text] : cases) EXPECT_THROW(ReadEnvelopeText(text), QueueError) << name;
}

TEST_F(QueueStoreTest, AMessageIsWrittenWholeAndPrivate) {
  const QueueFolder queue(Folder());
  // Add returns the id that names both files. Lines are stored with CRLF, and the dot is not
  // doubled.
  const std::string id = queue.Add(SampleEnvelope(), LinesOf({"Subject: hi", "", ".dot stays", "caf\xE9", ""}));
  EXPECT_EQ(FileText(queue.MessagePath(id)), "Subject: hi\r\n\r\n.dot stays\r\ncaf\xE9\r\n\r\n");
  EXPECT_EQ(Mode(Folder()), 0700u);
  EXPECT_EQ(Mode(queue.MessagePath(id)), 0600u);
  EXPECT_EQ(Mode(queue.EnvelopePath(id)), 0600u);
  EXPECT_EQ(Names(Folder()), (std::vector<std::string>{id + ".env", id + ".msg"}));  // no temporary file left

  const std::string second = queue.Add(SampleEnvelope(), LinesOf({"x"}));
  // older is queued ten seconds earlier, so List sorts it first. The two messages with the same
  // time keep the order they were added in.
  QueueEnvelope older = SampleEnvelope();
  older.queuedAt -= 10;
  const std::string third = queue.Add(older, LinesOf({"y"}));
  const std::vector<QueuedMessage> listed = queue.List();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, third);  // oldest first
  EXPECT_EQ(listed[0].envelope, older);
  // Queued in the same second: in the order they were queued.
  EXPECT_EQ(listed[1].id, id);
  EXPECT_EQ(listed[2].id, second);
}

TEST_F(QueueStoreTest, AFailingSourceLeavesNothing) {
  const QueueFolder queue(Folder());
  const std::string kept = queue.Add(SampleEnvelope(), LinesOf({"kept"}));
  int calls = 0;
  // Throws on its fourth call, in the middle of the write. The earlier message's two files must be
  // all that remains.
  const MessageLines failing = [&](std::string_view& line) {
    if (++calls > 3) throw std::runtime_error("read error");
    line = "line";
    return true;
  };
  EXPECT_THROW(queue.Add(SampleEnvelope(), failing), std::runtime_error);
  EXPECT_EQ(Names(Folder()), (std::vector<std::string>{kept + ".env", kept + ".msg"}));
}

// A file size limit (as a full disk does) refuses the message with the system's reason, in
// French, and leaves the messages queued before as they were.
TEST_F(QueueStoreTest, AWriteThatFailsRefusesTheMessageAndKeepsTheOthers) {
  const QueueFolder queue(Folder());
  const std::string kept = queue.Add(SampleEnvelope(), LinesOf({"kept"}));
  const std::string keptBytes = FileText(queue.MessagePath(kept));
  // Lowers the soft RLIMIT_FSIZE to 100000 bytes. The message is 3000 lines of 100 bytes plus
  // CRLF, 306000 bytes, so the write passes the limit.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  try {
    queue.Add(SampleEnvelope(), LinesOf(std::vector<std::string>(3000, std::string(100, 'x'))));
  } catch (const QueueError& e) {
    error = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  EXPECT_NE(error.find("fichier trop volumineux"), std::string::npos) << error;
  // The error names the queue folder as well as the reason.
  EXPECT_NE(error.find(Folder().string()), std::string::npos) << error;
  EXPECT_EQ(Names(Folder()), (std::vector<std::string>{kept + ".env", kept + ".msg"}));
  EXPECT_EQ(FileText(queue.MessagePath(kept)), keptBytes);
}

TEST_F(QueueStoreTest, WhatACrashLeavesIsNoMessageAndGoesAtTheNextCleaning) {
  const QueueFolder queue(Folder());
  const std::string whole = queue.Add(SampleEnvelope(), LinesOf({"whole"}));
  // A message file whose envelope never came, and an envelope never renamed into place.
  std::ofstream(Folder() / "006b000000.halfwritten.msg") << "half";
  std::ofstream(Folder() / ".006b000001.x.env.tmp") << WriteEnvelopeText(SampleEnvelope());
  // A message half moved to failed/: its envelope is there, its message file still here.
  const std::string moving = queue.Add(SampleEnvelope(), LinesOf({"moving"}));
  fs::create_directory(queue.FailedPath());
  fs::rename(queue.EnvelopePath(moving), queue.FailedPath() / (moving + ".env"));

  // Only whole is a message. A .msg without its .env, a dotted temporary file, and a .msg whose
  // .env already sits in failed/ are not listed.
  std::vector<std::string> ids;
  for (const QueuedMessage& m : queue.List()) ids.push_back(m.id);
  EXPECT_EQ(ids, std::vector<std::string>{whole});

  queue.RemoveLeftovers(seconds(3600));  // too young to be a leftover: a writer may be at work
  EXPECT_TRUE(fs::exists(Folder() / "006b000000.halfwritten.msg"));
  // At zero age the orphan and the temporary file are removed. The half-moved message file is not
  // deleted: it is moved into failed/ beside its envelope, so ListFailed shows it.
  queue.RemoveLeftovers(seconds(0));
  EXPECT_EQ(Names(Folder()), (std::vector<std::string>{whole + ".env", whole + ".msg", "failed"}));
  EXPECT_EQ(FileText(queue.FailedPath() / (moving + ".msg")), "moving\r\n");
  ASSERT_EQ(queue.ListFailed().size(), 1u);
}

TEST_F(QueueStoreTest, OneHolderAtATimeAndNoneOnceItIsGone) {
  const QueueFolder queue(Folder());
  const std::string id = queue.Add(SampleEnvelope(), LinesOf({"x"}));
  {
    // A LockedMessage holds the envelope as read.
    std::optional<LockedMessage> first = queue.Lock(id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Envelope(), SampleEnvelope());
    EXPECT_FALSE(queue.Lock(id));  // another open file: as another process would be
    // Nobody removes a locked message as a leftover.
    fs::remove(queue.EnvelopePath(id));
    // The envelope file is gone, yet the locked message file must not be taken for a leftover.
    queue.RemoveLeftovers(seconds(0));
    EXPECT_TRUE(fs::exists(queue.MessagePath(id)));
    first->Envelope().attempts = 2;
    // Update writes the locked copy's envelope back, restoring the removed file with attempts 2,
    // which the next Lock reads. The lock ends when first goes out of scope.
    queue.Update(*first);
  }
  std::optional<LockedMessage> again = queue.Lock(id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Envelope().attempts, 2);
  queue.Remove(*again);
  EXPECT_TRUE(queue.List().empty());
  // After Remove, even a new QueueFolder on the same folder cannot lock the id.
  EXPECT_FALSE(QueueFolder(Folder()).Lock(id));
  EXPECT_FALSE(fs::exists(queue.MessagePath(id)));
}

TEST_F(QueueStoreTest, AMessageGivenUpMovesWithItsReason) {
  const QueueFolder queue(Folder());
  const std::string id = queue.Add(SampleEnvelope(), LinesOf({"Subject: x", "", "body"}));
  std::optional<LockedMessage> locked = queue.Lock(id);
  ASSERT_TRUE(locked);
  locked->Envelope().lastReason = "550 no such user";
  // The changed reason travels with the envelope. Both files move to failed/, which is created
  // with mode 0700.
  queue.MoveToFailed(*locked);
  EXPECT_TRUE(queue.List().empty());
  const std::vector<QueuedMessage> failed = queue.ListFailed();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].envelope.lastReason, "550 no such user");
  EXPECT_EQ(FileText(queue.FailedPath() / (id + ".msg")), "Subject: x\r\n\r\nbody\r\n");
  EXPECT_EQ(Mode(queue.FailedPath()), 0700u);
}

TEST(QueueFolderTest, TheQueueOfARun) {
  ScopedEnvironment environment;
  // QueueFolderVariable, when set, overrides both kinds of run. Without it, the system run uses
  // SystemQueueFolder. A user run uses XDG_STATE_HOME/quillpost/queue when that is absolute,
  // otherwise HOME/.local/state/quillpost/queue.
  environment.Set(QueueFolderVariable, std::nullopt).Set("XDG_STATE_HOME", "/state").Set("HOME", "/home/me");
  EXPECT_EQ(QueueFolderOf(true), fs::path(SystemQueueFolder));
  EXPECT_EQ(QueueFolderOf(false), fs::path("/state/quillpost/queue"));
  environment.Set("XDG_STATE_HOME", "relative/is/ignored");
  EXPECT_EQ(QueueFolderOf(false), fs::path("/home/me/.local/state/quillpost/queue"));
  environment.Set("XDG_STATE_HOME", std::nullopt);
  EXPECT_EQ(QueueFolderOf(false), fs::path("/home/me/.local/state/quillpost/queue"));
  environment.Set(QueueFolderVariable, "/elsewhere");
  EXPECT_EQ(QueueFolderOf(true), fs::path("/elsewhere"));
  EXPECT_EQ(QueueFolderOf(false), fs::path("/elsewhere"));
}

TEST(QueuePolicyTest, RetriesBackOffToALimit) {
  const QueuePolicy policy;
  // The wait doubles from 300 seconds: attempt n waits 300·2^(n−1), so 6 gives 9600. Attempt 7
  // would give 19200 but is held at 14400, as are later attempts. A six-hour first retry stays six
  // hours at attempt 3, and a zero first retry stays zero.
  const std::vector<std::pair<int, long>> cases{{1, 300}, {2, 600}, {3, 1200}, {6, 9600}, {7, 14400}, {40, 14400}};
  for (const auto& [attempts, wait] : cases) EXPECT_EQ(policy.RetryDelay(attempts).count(), wait) << attempts;
  QueuePolicy slow;
  slow.firstRetry = std::chrono::hours(6);
  EXPECT_EQ(slow.RetryDelay(3), std::chrono::hours(6));
  QueuePolicy now;
  now.firstRetry = seconds(0);
  EXPECT_EQ(now.RetryDelay(5), seconds(0));
}

TEST(QueuePolicyTest, DurationsAndTheirVariables) {
  // A bare number counts seconds, and the units are s, m, h and d. Empty text, a unit alone, a
  // sign, a space, an unknown unit, a fraction and 9999999999 are refused.
  const std::vector<std::pair<const char*, std::optional<long>>> cases{
      {"90", 90}, {"90s", 90}, {"30m", 1800}, {"12h", 43200}, {"5d", 432000}, {"0", 0},
      {"", std::nullopt}, {"d", std::nullopt}, {"-5", std::nullopt}, {"5 d", std::nullopt}, {"5w", std::nullopt},
      {"1.5h", std::nullopt}, {"9999999999", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    const auto parsed = ParseDuration(text);
    EXPECT_EQ(parsed ? std::optional<long>(parsed->count()) : std::nullopt, expected) << text;
  }
  ScopedEnvironment environment;
  environment.Set(QueueRetryVariable, "0").Set(QueueLifetimeVariable, "2h");
  // ReadQueuePolicy reads QueueRetryVariable into firstRetry and QueueLifetimeVariable into
  // lifetime. An unreadable value throws a QueueError that names the variable.
  const QueuePolicy policy = ReadQueuePolicy();
  EXPECT_EQ(policy.firstRetry, seconds(0));
  EXPECT_EQ(policy.lifetime, std::chrono::hours(2));
  environment.Set(QueueLifetimeVariable, "forever");
  try {
    ReadQueuePolicy();
    ADD_FAILURE() << "accepted";
  } catch (const QueueError& error) {
    EXPECT_NE(std::string(error.what()).find(QueueLifetimeVariable), std::string::npos);
  }
}

TEST(QueueListingTest, OneLinePerMessage) {
  // Seconds under a minute, minutes under an hour, then hours with two-digit minutes, then days
  // with two-digit hours; remainders are dropped. For example, 7500 = 2·3600 + 5·60 gives "2h05",
  // and 190800 = 2·86400 + 5·3600 gives "2j05h".
  const std::vector<std::pair<long, const char*>> ages{{0, "0s"}, {59, "59s"}, {60, "1m"}, {3599, "59m"},
                                                       {3600, "1h00"}, {7500, "2h05"}, {86400, "1j00h"}, {190800, "2j05h"}};
  for (const auto& [age, text] : ages) EXPECT_EQ(AgeText(age), text);

  QueueEnvelope envelope = SampleEnvelope();
  // The CR LF in the reason shows as one space, so a reason cannot start a line of its own in the
  // listing.
  envelope.lastReason = "421 busy\r\nforged line";
  const std::string listing = QueueListing({{"id1", envelope}}, 2, "/q/failed", envelope.queuedAt + 7500);
  EXPECT_EQ(listing,
            "id1  2h05  robot@example.test -> a@example.test, b@example.test  (1 essai : 421 busy forged line)\n"
            "2 message(s) abandonné(s) dans /q/failed\n");
  EXPECT_EQ(QueueListing({}, 0, "/q/failed", 0), "file d'attente vide\n");

  // A dropped message shows who dropped it, and zero attempts shows as "pas encore essayé" instead
  // of a count and reason.
  QueueEnvelope dropped = SampleEnvelope();
  dropped.attempts = 0;
  dropped.lastReason = "";
  dropped.droppedBy = "jane (uid 1000)";
  EXPECT_EQ(QueueListing({{"id2", dropped}}, 0, "/q/failed", dropped.queuedAt + 60),
            "id2  1m  robot@example.test -> a@example.test, b@example.test  [déposé par jane (uid 1000)]  "
            "(pas encore essayé)\n");
}

}  // namespace
