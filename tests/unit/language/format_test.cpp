/*
 * Pins the output of formatf for each verb it is given here. Mistakes in a format, such as a
 * missing argument or a wrong type, appear as bracketed text in the result.
 */
#include <gtest/gtest.h>

#include "language/format.h"

namespace kestrova {
namespace {

TEST(Format, Verbs) {
  EXPECT_EQ(formatf("%s|%v|%d", "a", 7, -3), "a|7|-3");
  EXPECT_EQ(formatf("0x%08X", 255u), "0x000000FF");
  EXPECT_EQ(formatf("0x%08X", 0xC0000005u), "0xC0000005");
  EXPECT_EQ(formatf("%.2f ГБ", 1.0), "1.00 ГБ");
  // Rounding may reach the next unit: 1023.99 gives 1024.0 and the unit text stays.
  EXPECT_EQ(formatf("%.1f МБ", 1023.99), "1024.0 МБ");
  EXPECT_EQ(formatf("%.1f", 0.25), "0.2");  // nearest, ties to the exact binary value
  EXPECT_EQ(formatf("%d%%", 100), "100%");
  EXPECT_EQ(formatf("%w", newError("boom")), "boom");
  EXPECT_EQ(formatf("%s %s", "only"), "only [missing argument]");
  EXPECT_EQ(formatf("%d", 1.5), "[not an integer: 1.5]");
  EXPECT_EQ(formatf("%x", "a"), "[unknown verb %x: a]");
  EXPECT_EQ(formatf("%v", error{}), "no error");
}

TEST(Format, QuoteEscapes) {
  struct row {
    std::string in;
    std::string want;
  } rows[] = {
      {"System-ru/l2.ini", "\"System-ru/l2.ini\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there", "\"tab\\there\""},
      {"nl\n", "\"nl\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"Папка", "\"Папка\""},
      {"\xff", "\"\\xff\""},
      {"\u200b", "\"\\u200b\""},
  };
  for (const auto& r : rows) EXPECT_EQ(formatf("%q", r.in), r.want);
}

}  // namespace
}  // namespace kestrova
