/*
 * Checks hex encoding of byte strings, fixed-width appending of numbers, and the value lookup for
 * a single digit.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/hex.h"

namespace kestrova {
namespace {

TEST(Hex, BytesAndFixedWidthNumbers) {
  // The explicit length keeps the leading zero byte, which would otherwise end the string.
  EXPECT_EQ(encodeHex(std::string("\x00\xff\x7f\x10", 4)), "00ff7f10");
  EXPECT_EQ(encodeHex(""), "");

  struct row {
    std::uint64_t value;
    int digits;
    bool upper;
    const char* want;
  } rows[] = {
      {0xAB, 2, false, "ab"},
      {0xAB, 2, true, "AB"},
      {0x1F, 4, false, "001f"},        // padded to the width
      {0x12345, 4, false, "2345"},     // only the low digits
      {0x10FFFF, 8, true, "0010FFFF"},
  };
  for (const row& r : rows) {
    // The prefix shows that appendHex adds to the string and does not replace it.
    std::string out = "%";
    appendHex(out, r.value, r.digits, r.upper);
    EXPECT_EQ(out, std::string("%") + r.want) << r.want;
  }

  for (char c : std::string("0123456789abcdefABCDEF")) EXPECT_GE(hexDigitValue(c), 0) << c;
  EXPECT_EQ(hexDigitValue('f'), 15);
  EXPECT_EQ(hexDigitValue('A'), 10);
  // These include the direct neighbours of the digit ranges, such as '/' and ':' around 0 to 9.
  for (char c : std::string("gG/:@` x")) EXPECT_EQ(hexDigitValue(c), -1) << c;
}

}  // namespace
}  // namespace kestrova
