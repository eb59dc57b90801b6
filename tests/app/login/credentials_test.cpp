// The password command run by /bin/sh: only its first line is read, then the command is ended,
// its process group with it; its limit bounds the whole command, however it writes.
#include "app/login/credentials.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <string>

namespace {

long PeakResidentKb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A limit that only a command that was not ended reaches.
constexpr int kFarLimitMs = 20000;

// Endless output: the first line is used, the command ends as soon as it is read, and none of
// the rest is kept.
TEST(PasswordCommandTest, EndlessOutputGivesItsFirstLineAtBoundedMemory) {
  const long before = PeakResidentKb();
  EXPECT_EQ(RunPasswordCommand("yes s3cret", kFarLimitMs), "s3cret");
  EXPECT_EQ(RunPasswordCommand("printf 'first\\r\\nsecond\\n'; yes", kFarLimitMs), "first");
  EXPECT_LT(PeakResidentKb() - before, 16 * 1024);
}

// What the command left running in its process group is ended with it.
TEST(PasswordCommandTest, WhatTheCommandStartedIsEndedWithIt) {
  QTemporaryDir dir;
  const std::string witness = dir.filePath("still-running").toStdString();
  EXPECT_EQ(RunPasswordCommand("(sleep 1; touch '" + witness + "') & echo s3cret", kFarLimitMs), "s3cret");
  ::sleep(2);
  EXPECT_NE(::access(witness.c_str(), F_OK), 0) << "a process of the command outlived it";
}

// The limit (shortened to 1 s here) is on the whole command: one that trickles its output or
// hangs is ended there; one that a signal ends says so.
TEST(PasswordCommandTest, ACommandThatTricklesHangsOrIsKilledFailsWithItsReason) {
  struct Case {
    const char* name;
    const char* command;
    std::string reason;
  };
  const std::string tooLong = "QUILLPOST_PASSWORD_COMMAND : la commande n'a pas fini dans les 1 s";
  const Case cases[] = {
      {"a byte every 0.2 s", "while :; do printf x; sleep 0.2; done", tooLong},
      {"hangs", "sleep 30", tooLong},
      {"its line, then hangs", "echo s3cret; sleep 30", tooLong},
      {"killed by a signal", "kill -TERM $$", "QUILLPOST_PASSWORD_COMMAND : la commande s'est arr\xEAt\xE9" "e anormalement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      RunPasswordCommand(c.command, 1000);
      ADD_FAILURE() << "no error";
    } catch (const CredentialsError& error) {
      EXPECT_EQ(error.what(), c.reason);
    }
  }
}

// A limit under a second is shown rounded up, as the watchdog shows its own: never "0 s". The
// command that outlasts it is ended there, with what it started, instead of being waited for.
TEST(PasswordCommandTest, AHungCommandIsEndedAtAShortLimit) {
  QTemporaryDir dir;
  const std::string witness = dir.filePath("outlived").toStdString();
  try {
    RunPasswordCommand("sleep 1; touch '" + witness + "'", 300);
    ADD_FAILURE() << "no error";
  } catch (const CredentialsError& error) {
    EXPECT_STREQ(error.what(), "QUILLPOST_PASSWORD_COMMAND : la commande n'a pas fini dans les 1 s");
  }
  ::sleep(2);
  EXPECT_NE(::access(witness.c_str(), F_OK), 0) << "the command outlived its limit";
}

// A command gives a secret only when it ends normally with status 0 after writing a line: a
// failure status, any signal it did not get from its output being closed (SIGPIPE included),
// or no output at all says why, and a line written before the failure is not used.
TEST(PasswordCommandTest, ACommandThatFailsOrIsKilledGivesNoSecret) {
  const std::string abnormal = "QUILLPOST_PASSWORD_COMMAND : la commande s'est arr\xEAt\xE9" "e anormalement";
  const struct {
    const char* command;
    std::string reason;
  } cases[] = {
      {"kill -KILL $$", abnormal},
      {"kill -PIPE $$", abnormal},
      {"echo s3cret; kill -KILL $$", abnormal},
      {"echo s3cret; exit 3", "QUILLPOST_PASSWORD_COMMAND : la commande a \xE9" "chou\xE9 (code de sortie 3)"},
      {"true", "QUILLPOST_PASSWORD_COMMAND : la commande n'a rien \xE9" "crit"},
      {"printf '\\n'", "QUILLPOST_PASSWORD_COMMAND : la commande n'a rien \xE9" "crit"},
  };
  for (const auto& c : cases) {
    try {
      const std::string secret = RunPasswordCommand(c.command, kFarLimitMs);
      ADD_FAILURE() << c.command << " gave a secret of " << secret.size() << " bytes";
    } catch (const CredentialsError& error) {
      EXPECT_EQ(error.what(), c.reason) << c.command;
    }
  }
}

}  // namespace
