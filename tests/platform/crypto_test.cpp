/*
 * Checks HmacMd5 against fixed digests and confirms that it treats keys and messages as byte
 * strings, including embedded NULs and empty input. Small helpers build repeated or ascending byte
 * strings. The 16-byte result is rendered as lowercase hex so it can be compared with the expected
 * digest text.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    // The high nibble goes first, then the low one: a byte 0xab becomes digits[10] then
    // digits[11], giving "ab".
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

std::string Bytes(std::size_t count, char value) { return std::string(count, value); }

std::string Ascending(int from, int to) {
  std::string bytes;
  // Both ends are inclusive, so Ascending(1, 25) yields 25 bytes, 0x01 through 0x19.
  for (int value = from; value <= to; ++value) bytes += static_cast<char>(value);
  return bytes;
}

// RFC 2202 section 2, and the CRAM-MD5 example of RFC 2195.
TEST(HmacMd5Test, MatchesThePublishedVectors) {
  const struct {
    std::string key, message, digest;
  } cases[] = {
      {Bytes(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {Bytes(16, '\xaa'), Bytes(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {Ascending(1, 25), Bytes(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {Bytes(16, 0x0c), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {Bytes(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {Bytes(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
      {"tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>",
       "b913a602c7eda7a495b4e6e7334d3890"},
  };
  for (const auto& c : cases) {
    const std::string mac = HmacMd5(c.key, c.message);
    EXPECT_EQ(mac.size(), 16u);
    EXPECT_EQ(Hex(mac), c.digest) << c.message;
  }
}

TEST(HmacMd5Test, KeysAndMessagesAreBytes) {
  // The length constructor keeps the embedded NUL. A C-string constructor would stop at it and
  // leave just "k", which the first EXPECT_NE would catch.
  const std::string key("k\0y", 3);
  const std::string message("a\0b", 3);
  EXPECT_NE(HmacMd5(key, message), HmacMd5("k", message));
  EXPECT_NE(HmacMd5(key, message), HmacMd5(key, "a"));
  // An empty key and an empty message still give a full 16-byte digest.
  EXPECT_EQ(HmacMd5("", "").size(), 16u);
}

}  // namespace
