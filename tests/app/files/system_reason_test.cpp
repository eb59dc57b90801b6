// The reasons of failed system calls as the program shows them: French where it has a text, the
// system's own text (and the number) otherwise, never a bare number.
#include "app/files/system_reason.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(SystemReasonTest, GivesATextForEveryValue) {
  struct Case {
    int error;
    std::string reason;
  };
  const Case cases[] = {
      {ENOENT, "fichier ou dossier introuvable"},
      {ECONNRESET, "connexion r\xE9initialis\xE9" "e par le correspondant"},
      {ENOSPC, "plus de place sur le p\xE9riph\xE9rique"},
      {EDQUOT, "quota de disque d\xE9pass\xE9"},
      // No French text of its own: the system's (in the test's C locale) and the number.
      {ENOMEDIUM, std::string(std::strerror(ENOMEDIUM)) + " (erreur syst\xE8me " + std::to_string(ENOMEDIUM) + ")"},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemReason(c.error), c.reason) << c.error;
}

}  // namespace
