#include <gtest/gtest.h>

#include "text/unicode.h"

namespace kestrova {
namespace {

TEST(Unicode, LowerCasesBeyondAscii) {
  struct row {
    const char* in;
    const char* want;
  } rows[] = {
      {"System-RU/L2.EXE", "system-ru/l2.exe"},
      {"ПАПКА Ёж", "папка ёж"},
      {"ΣΑΣ", "σασ"},                   // no final-sigma context rule
      {"\u0130", "i\u0307"},           // capital I with dot: two code points
      {"\u212A", "k"},                 // Kelvin sign
      {"\u0100\u0101\u0102", "\u0101\u0101\u0103"},  // alternating pairs
      {"\U00010400", "\U00010428"},    // Deseret, four-byte form
      {"a\xFF" "b", "a\uFFFDb"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(toLowerUnicode(r.in), r.want) << r.in;
}

TEST(Unicode, UpperCasesForDeviceNames) {
  EXPECT_EQ(toUpperUnicode("com\u00b2"), "COM\u00b2");
  EXPECT_EQ(toUpperUnicode("lpt9.ini"), "LPT9.INI");
  EXPECT_EQ(toUpperUnicode("ёлка"), "ЁЛКА");
  EXPECT_EQ(toUpperUnicode("\u00df"), "\u00df");  // no single-character capital
}

TEST(Unicode, FoldsCaseForComparison) {
  EXPECT_TRUE(equalFold("MIN_UPDATER", "min_updater"));
  EXPECT_TRUE(equalFold("Sha256", "SHA256"));
  EXPECT_TRUE(equalFold("\u212Aey", "key"));
  EXPECT_TRUE(equalFold("ПУТЬ", "путь"));
  EXPECT_TRUE(equalFold("\u00b5", "\u03bc"));  // micro sign folds to mu
  EXPECT_FALSE(equalFold("min_updater", "minupdater"));
  EXPECT_FALSE(equalFold("min_updater", "min-updater"));
  EXPECT_FALSE(equalFold("path", "paths"));
  EXPECT_FALSE(equalFold("", "a"));
  EXPECT_EQ(foldCase("ΣΑΣ ς"), "σασ σ");
}

TEST(Unicode, TrimsWhiteSpaceAtBothEnds) {
  struct row {
    const char* in;
    const char* want;
  } rows[] = {
      {" \t1.0.8.0\r\n", "1.0.8.0"},
      {" \n ", ""},
      {"", ""},
      {"\u00A0\u3000en\u2028\u0085", "en"},     // spaces beyond ASCII
      {"\u2000\u200A x y \u205F\u202F", "x y"},  // inner space stays
      {"\u200Ben\u200B", "\u200Ben\u200B"},      // zero width is no space
      {"en\xC2", "en\xC2"},                      // a cut sequence is no space
      {"\xA0" "en", "\xA0" "en"},                // nor is a stray continuation byte
      {"ё\u00A0", "ё"},
  };
  for (const auto& r : rows) EXPECT_EQ(trimSpace(r.in), r.want) << r.in;
}

TEST(Unicode, ReplacesEachInvalidSequence) {
  struct row {
    const char* in;
    const char* want;
  } rows[] = {
      {"ok", "ok"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\x80", "\uFFFD"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},               // overlong slash
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},     // encoded surrogate
      {"\xE2\x82", "\uFFFD"},                     // cut short
      {"\xE2\x82" "A", "\uFFFDA"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& r : rows) EXPECT_EQ(sanitizeUtf8(r.in), r.want) << r.in;
}

}  // namespace
}  // namespace kestrova
