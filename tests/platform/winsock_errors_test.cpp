/*
 * Checks WSocketErrorDesc's text for each listed WinSock code, with 0 giving "No Error". Every
 * other code, whether negative, small, between listed codes or past them, must get "Not a WinSock
 * error".
 */
#include <gtest/gtest.h>

#include "platform/async_socket.h"

namespace {

TEST(WSocketErrorDescTest, GivesTheTextOfEachKnownCode) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "No Error"},
      {10004, "Interrupted system call"},
      {10047, "Address family not supported by protocol family"},
      {10053, "Connection aborted"},
      {10054, "Connection reset by peer"},
      {10058, "Can't send after socket shutdown"},
      {10059, "Too many references: can't splice"},
      {10060, "Connection timed out"},
      {10061, "Connection refused"},
      {10065, "No route to host"},
      {10069, "Disc quota exceeded"},
      {10092, "WinSock DLL cannot support this application"},
      {11001, "Host not found"},
      {11002, "Non-authoritative host not found"},
      {11004, "No Data"},
  };
  for (const auto& c : cases) EXPECT_EQ(WSocketErrorDesc(c.code), c.text) << c.code;
}

TEST(WSocketErrorDescTest, AnyOtherCodeIsNotAWinsockError) {
  // Codes next to listed ones probe both edges of each known run, so an off-by-one in the lookup
  // would show.
  for (int code : {-1, 1, 500, 10000, 10005, 10072, 10090, 10094, 11000, 11005, 20600, 65535})
    EXPECT_EQ(WSocketErrorDesc(code), "Not a WinSock error") << code;
}

}  // namespace
