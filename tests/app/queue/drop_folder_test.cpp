// The drop folder: its envelope both ways and strictly read (it is written by any user), a
// message dropped whole and private then taken into the queue as it was, and a folder that
// others could list or empty never taken from. The hostile files a user may leave in it are
// met by the real program in tests/integration/drop_peer_test.cpp.
#include "app/queue/drop_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/app/queue/message_sources.h"

namespace fs = std::filesystem;

namespace {

// The envelope with every field set. The refusal cases below edit its written text by substring
// ("account relay", "SUCCESS,DELAY", "ret HDRS", "job%2042"), so changing a value here breaks
// them.
DropEnvelope FullEnvelope() {
  return {"cron@example.test", "Robot <robot@example.test>", {"a@example.test", "b@example.test"}, "relay",
          "SUCCESS,DELAY", "HDRS", "job 42"};
}

// Sorted file names of a folder, so a listing compares equal whatever order the directory gives.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// minimal is a default envelope with only a recipient, so its empty fields must also survive.
// awkward holds an empty reverse-path, quotes, a space, a percent sign and multibyte bytes. The
// blank line at the end is what separates the envelope from the message in a drop file, as the
// drop test below shows.
TEST(DropEnvelopeTest, EveryValueComesBackAsItWas) {
  DropEnvelope minimal;
  minimal.recipients = {"root"};
  DropEnvelope awkward = FullEnvelope();
  awkward.sender = "<>";
  awkward.recipients = {"\"a b\"@example.test", "100%@example.test", "caf\xC3\xA9@example.test"};
  for (const DropEnvelope& envelope : {FullEnvelope(), minimal, awkward}) {
    const std::string text = WriteDropEnvelopeText(envelope);
    EXPECT_EQ(ReadDropEnvelopeText(text), envelope) << text;
    EXPECT_TRUE(text.ends_with("\n\n")) << text;
  }
}

TEST(DropEnvelopeTest, AnythingButASoundEnvelopeIsRefused) {
  const std::string good = WriteDropEnvelopeText(FullEnvelope());
  // Swaps the first occurrence of from. from must occur in the sound text: otherwise find gives
  // npos and replace throws std::out_of_range instead of the QueueError under test.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Built by hand, not through replaced: a header and 1001 recipient lines, closed by the blank
  // line added in its case.
  std::string manyRecipients = "quillpost-drop 1\n";
  for (int i = 0; i < 1001; ++i) manyRecipients += "recipient r" + std::to_string(i) + "@example.test\n";
  // Each case changes one thing. Values are percent-escaped, so "%0D%0A", "%00" and "%09" are
  // control bytes that the reader must refuse once decoded, while "%2G" is no escape at all.
  const std::vector<std::pair<const char*, std::string>> cases{
      {"empty", ""},
      {"another format", replaced("quillpost-drop 1", "quillpost-drop 2")},
      {"the queue's own format", replaced("quillpost-drop 1", "quillpost-queue 1")},
      {"no empty line at the end", good.substr(0, good.size() - 1)},
      {"unknown key", replaced("account relay\n", "account relay\ncolour blue\n")},
      {"a key without a value", replaced("account relay\n", "account\n")},
      {"an empty value", replaced("account relay\n", "account \n")},
      {"sender twice", replaced("account relay\n", "account relay\nsender evil@example.test\n")},
      {"CR LF in a recipient", replaced("recipient b@example.test", "recipient b@x%0D%0ARCPT%20TO:<evil@x>")},
      {"NUL in the sender", replaced("sender cron", "sender cr%00on")},
      {"a tab in the account", replaced("account relay", "account re%09lay")},
      {"bad escape", replaced("job%2042", "job%2G42")},
      {"no recipient", replaced("recipient a@example.test\nrecipient b@example.test\n", "")},
      {"too many recipients", manyRecipients + "\n"},
      {"a value too long", replaced("account relay", "account " + std::string(999, 'x'))},
      {"notify unknown", replaced("SUCCESS,DELAY", "SUCCESS,SOMETIMES")},
      {"notify cut", replaced("SUCCESS,DELAY", "SUCCESS,")},
      {"ret unknown", replaced("ret HDRS", "ret ALL")},
      {"envid too long", replaced("job%2042", std::string(101, 'j'))},
  };
  for (const auto& [name, text] : cases) EXPECT_THROW(ReadDropEnvelopeText(text), QueueError) << name;
}

// Each test gets a fresh temporary directory holding "incoming" (the drop folder) and "queue".
// Mode 01733 gives the owner full access and lets others write and enter but not list, and the
// sticky bit keeps them from removing files they do not own. The explicit chmod matters because
// create_directory applies the umask.
class DropFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    fs::create_directory(Drops());
    ::chmod(Drops().c_str(), 01733);
  }
  fs::path Drops() const { return fs::path(dir.path().toStdString()) / "incoming"; }
  QueueFolder Queue() const { return QueueFolder(fs::path(dir.path().toStdString()) / "queue"); }

  // The callback turns each drop into the queue envelope to store and records the owner's uid in
  // droppedBy. The one hour is the age past which a temporary file is treated as a leftover (see
  // AnOldTemporaryFileGoesAYoungOneStays).
  DropsTaken Take() const {
    return TakeDrops(Drops(), Queue(), [](const DroppedMessage& drop) {
      QueueEnvelope envelope{drop.envelope.sender, drop.envelope.recipients, drop.envelope.account, {}, {}, {}, 0, {}, 1, 0};
      envelope.droppedBy = "uid " + std::to_string(drop.owner);
      return envelope;
    }, std::chrono::hours(1));
  }

  QTemporaryDir dir;
};

TEST_F(DropFolderTest, ADroppedMessageIsPrivateThenTakenIntoTheQueueAsItWas) {
  // The lines cover a blank separator, a leading dot, a lone Windows-1252 byte and a bare CR. The
  // file shows each line ended with CRLF, the dot not doubled and the other bytes unchanged.
  const std::vector<std::string> lines{"Subject: hi", "", ".dot stays", "caf\xE9", "bare\rcr", ""};
  const std::string name = DropMessage(Drops(), FullEnvelope(), LinesOf(lines));
  EXPECT_EQ(Names(Drops()), std::vector<std::string>{name});  // no temporary file left
  // Temporary files start with a dot (".young.tmp" below), so a finished drop must not, or it
  // would be handled as one.
  EXPECT_FALSE(name.starts_with("."));
  struct stat info {};
  ASSERT_EQ(::stat((Drops() / name).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(FileText(Drops() / name),
            WriteDropEnvelopeText(FullEnvelope()) + "Subject: hi\r\n\r\n.dot stays\r\ncaf\xE9\r\nbare\rcr\r\n\r\n");

  const DropsTaken taken = Take();
  EXPECT_EQ(taken.taken, 1);
  EXPECT_EQ(taken.refused, 0);
  EXPECT_FALSE(taken.failed);
  EXPECT_TRUE(Names(Drops()).empty());
  const std::vector<QueuedMessage> queued = Queue().List();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].envelope.recipients, FullEnvelope().recipients);
  // The test process owns the drop file, so the owner passed to the callback is its effective uid.
  EXPECT_EQ(queued[0].envelope.droppedBy, "uid " + std::to_string(::geteuid()));
  EXPECT_EQ(FileText(Queue().MessagePath(queued[0].id)), "Subject: hi\r\n\r\n.dot stays\r\ncaf\xE9\r\nbare\rcr\r\n\r\n");
  // The drop was removed once queued, so a second Take queues nothing twice.
  EXPECT_EQ(Take().taken, 0);
}

TEST_F(DropFolderTest, AFailingSourceLeavesNothing) {
  // Hands out three lines, then throws on the fourth call, midway through the write. DropMessage
  // must let the error through and leave no file at all.
  const MessageLines failing = [count = 0](std::string_view& line) mutable {
    if (++count > 3) throw std::runtime_error("read error");
    line = "line";
    return true;
  };
  EXPECT_THROW(DropMessage(Drops(), FullEnvelope(), failing), std::runtime_error);
  EXPECT_TRUE(Names(Drops()).empty());
}

TEST_F(DropFolderTest, AFolderOthersMayListOrEmptyIsNotTakenFrom) {
  DropMessage(Drops(), FullEnvelope(), LinesOf({"Subject: hi", "", "body"}));
  // Each mode lets others list the folder, and 0777 also lets them remove files. Take must report
  // failure, take nothing and leave the drop where it is.
  for (const mode_t mode : {0777, 01777, 0755}) {
    ::chmod(Drops().c_str(), mode);
    const DropsTaken taken = Take();
    EXPECT_TRUE(taken.failed) << std::oct << mode;
    EXPECT_EQ(taken.taken, 0) << std::oct << mode;
    EXPECT_EQ(Names(Drops()).size(), 1u);
  }
  ::chmod(Drops().c_str(), 01733);
  EXPECT_EQ(Take().taken, 1);
  fs::remove(Drops());
  // A missing folder is not a failure: nothing is taken.
  const DropsTaken none = Take();  // a machine without the folder
  EXPECT_FALSE(none.failed);
  EXPECT_EQ(none.taken, 0);
}

TEST_F(DropFolderTest, AnOldTemporaryFileGoesAYoungOneStays) {
  // The young file holds a whole envelope and part of a message, and it is still never queued. The
  // old file is set two hours back, past the hour that Take allows. Only the old file goes, and
  // neither file counts as taken or refused.
  std::ofstream(Drops() / ".young.tmp") << "quillpost-drop 1\nrecipient a@example.test\n\nSubject: half";
  std::ofstream(Drops() / ".old.tmp") << "quillpost-drop 1\n";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(Drops() / ".old.tmp", old);
  const DropsTaken taken = Take();
  EXPECT_EQ(taken.taken, 0);
  EXPECT_EQ(taken.refused, 0);
  EXPECT_EQ(Names(Drops()), std::vector<std::string>{".young.tmp"});
  EXPECT_TRUE(Queue().List().empty());
}

}  // namespace
