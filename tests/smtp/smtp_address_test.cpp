/*
 * Checks ParseAddress against a table: each text is split into a display name and a mailbox, and
 * each row is traced by its own text, so a failure names the input that caused it.
 */
#include <gtest/gtest.h>

#include "smtp/smtp_address.h"

namespace {

// The expected display name and mailbox for one input text; both are views of string literals, so
// the table needs no copies.
struct AddressCase {
  std::string_view text;
  std::string_view displayName;
  std::string_view mailbox;
};

TEST(ParseAddress, SplitsDisplayNameAndMailbox) {
  // Quotes, single or double, are stripped from a name, and spaces around it are trimmed, but
  // never inside angle brackets. A text without brackets or a comment splits at its first space:
  // "john doe" gives name "john" and mailbox "doe", and a lone word becomes the name.
  const AddressCase cases[] = {
      {"John Doe <john@example.org>", "John Doe", "john@example.org"},
      {"  John Doe   <john@example.org>", "John Doe", "john@example.org"},
      {"\"Doe, John <x>\" <john@example.org>", "Doe, John <x>", "john@example.org"},
      {"'Ann' <ann@example.org>", "Ann", "ann@example.org"},
      {"\"Quoted\" rest@example.org ", "Quoted", "rest@example.org"},
      {"john@example.org", "", "john@example.org"},
      {"<john@example.org>", "", "john@example.org"},
      {"Name < box@example.org >", "Name", " box@example.org "},  // brackets: untrimmed
      {"Name <unclosed@example.org", "Name", "unclosed@example.org"},
      {"john", "john", ""},
      {"john doe", "john", "doe"},
      {"", "", ""},
      {"   ", "", ""},
      // A comment after the address names its owner.
      {"john@example.org (John Doe)", "John Doe", "john@example.org"},
      {"john@example.org   ( John )  ", "John", "john@example.org"},
      // Anything else after a first word stays as it is.
      {"john@example.org (unclosed", "john@example.org", "(unclosed"},
      {"john@example.org extra words", "john@example.org", "extra words"},
      {"John (Doe)", "John", "(Doe)"},
  };
  for (const auto& c : cases) {
    // Each row is checked on both fields even when the first fails.
    SCOPED_TRACE(std::string(c.text));
    const ParsedAddress parsed = ParseAddress(c.text);
    EXPECT_EQ(parsed.displayName, c.displayName);
    EXPECT_EQ(parsed.mailbox, c.mailbox);
  }
}

}  // namespace
