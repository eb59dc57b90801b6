/*
 * Checks that SplitLines cuts bytes into lines at CR LF, LF or a lone CR. Empty lines and every
 * other byte are kept, and a final line end adds no trailing empty line.
 */
#include "app/files/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SplitCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
};

TEST(SplitLines, CutsAtEveryKindOfLineEnd) {
  const SplitCase cases[] = {
      {"CR LF", "one\r\ntwo\r\n", {"one", "two"}},
      {"LF", "one\ntwo\n", {"one", "two"}},
      {"lone CR", "one\rtwo\r", {"one", "two"}},
      {"mixed, last line without an end", "a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"empty lines inside are kept", "a\r\n\r\n\n\rb", {"a", "", "", "", "b"}},
      {"LF CR is two line ends", "a\n\rb", {"a", "", "b"}},
      {"CR at the very end adds nothing", "a\r", {"a"}},
      {"only a line end", "\r\n", {""}},
      {"nothing", "", {}},
      {"NUL and 8-bit bytes are kept", std::string("a\0b\xE9\r\n", 6), {std::string("a\0b\xE9", 4)}},
  };
  // The case name is streamed into the failure message so that a mismatch shows which case failed.
  for (const SplitCase& c : cases) EXPECT_EQ(SplitLines(c.bytes), c.lines) << c.name;
}

}  // namespace
