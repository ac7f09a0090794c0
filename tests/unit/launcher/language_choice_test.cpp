/*
 * Checks how the chosen language selects the client executable and how the choice is kept in a
 * small file in the client root. languageInFile() judges the content alone; loadLanguageChoice()
 * also looks at the kind and size of the file and gives nullopt for whatever it does not accept.
 * storeLanguageChoice() replaces the file as a whole and reports refusals as an error. The disk
 * tests use rootFolder, whose put() and content() bypass the tested functions.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "text/paths.h"
#include "platform/platform.h"
#include "language/messages.h"
#include "launcher/language_choice.h"
#include "support/tempdir.h"

namespace kestrova {
namespace {

// Relative to the temporary folder and not to the client root, so its first part must match the
// folder rootFolder creates.
constexpr const char* fileName = "Клиент Duskmoore/.kestrova-updater-language";

// A client root below a fresh Cyrillic temporary folder.
class rootFolder {
 public:
  rootFolder() { dir_.mkdir("Клиент Duskmoore"); }
  std::string root() const { return dir_.at("Клиент Duskmoore"); }
  void put(const std::string& content) const { dir_.write(fileName, content); }
  std::string content() const { return dir_.read(fileName); }
  const test::tempDir& dir() const { return dir_; }

 private:
  test::tempDir dir_;
};

TEST(LanguageChoice, ClientFollowsTheLanguage) {
  const std::string root = joinPath("Игры", "Duskmoore");
  EXPECT_EQ(languageClient(root, "en"), joinPath(root, "System-eu", "L2.exe"));
  // Whatever is not exactly "en" falls to System-ru, even "en " with a space. Trimming is left to
  // languageInFile().
  for (const char* other : {"ru", "EN", "", "de", "en "}) {
    EXPECT_EQ(languageClient(root, other), joinPath(root, "System-ru", "L2.exe")) << other;
  }
}

TEST(LanguageChoice, FileContentRule) {
  const struct {
    // Some literals are split after a hex escape because the "e" of "en" would otherwise be read
    // as another hex digit. The row with a zero byte passes its length, since a conversion from
    // the bare literal would stop at that byte.
    std::string content;
    const char* language;  // nullptr: ignored
  } cases[] = {
      {"en", "en"},
      {"ru\n", "ru"},
      {"  en\r\n", "en"},
      {"\t\vru\f ", "ru"},
      {"\xC2\xA0" "en\xE3\x80\x80", "en"},  // no-break and ideographic spaces
      {"EN", nullptr},
      {"Ru", nullptr},
      {"english", nullptr},
      {"e n", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"en\nru", nullptr},
      {std::string("en\0", 3), nullptr},
      {"\xEF\xBB\xBF" "en", nullptr},  // a byte-order mark is not white space
  };
  // White space goes from both ends, including U+00A0 and U+3000, and the rest must equal a code
  // exactly. Inner white space stays, so "e n" and "en\nru" are ignored.
  for (const auto& c : cases) {
    const auto got = languageInFile(c.content);
    if (c.language) {
      // ASSERT leaves the test here, so the optional is not dereferenced when it is empty.
      ASSERT_TRUE(got.has_value()) << c.content;
      EXPECT_EQ(*got, c.language);
    } else {
      EXPECT_FALSE(got.has_value()) << c.content;
    }
  }
}

TEST(LanguageChoice, LoadTakesOnlyASmallRegularFile) {
  rootFolder folder;
  EXPECT_FALSE(loadLanguageChoice(folder.root()).has_value());  // missing

  const struct {
    std::string content;
    const char* language;
  } cases[] = {
      {"en\n", "en"},
      {" en\r\n", "en"},
      {"ru", "ru"},
      {"en" + std::string(14, ' '), "en"},  // 16 bytes: still ours
      {"en" + std::string(15, ' '), nullptr},  // 17 bytes
      {"EN\n", nullptr},
      {"russian\n", nullptr},
  };
  // The size limit applies before trimming: "en" with 14 spaces is 16 bytes and is read, while one
  // more space makes the file unacceptable although it would trim to "en".
  for (const auto& c : cases) {
    folder.put(c.content);
    const auto got = loadLanguageChoice(folder.root());
    if (c.language) {
      ASSERT_TRUE(got.has_value()) << c.content;
      EXPECT_EQ(*got, c.language);
    } else {
      EXPECT_FALSE(got.has_value()) << c.content;
    }
  }

  // The file left by the last row has to make room before a folder can take its name.
  ASSERT_FALSE(platform::removeFile(folder.dir().at(fileName)));
  folder.dir().mkdir(fileName);
  EXPECT_FALSE(loadLanguageChoice(folder.root()).has_value());
}

TEST(LanguageChoice, StoreWritesTheCodeAndALineFeed) {
  rootFolder folder;
  ASSERT_FALSE(storeLanguageChoice(folder.root(), "en"));
  EXPECT_EQ(folder.content(), "en\n");
  EXPECT_EQ(loadLanguageChoice(folder.root()), std::optional<std::string>("en"));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(folder.dir().at(fileName).c_str(), &st), 0);
  // The mask drops the file type bits. Owner read and write must be the sole permissions left.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  // A longer file left by someone else is replaced, not appended to.
  folder.put("something much longer than a code\n");
  ASSERT_FALSE(storeLanguageChoice(folder.root(), "ru"));
  EXPECT_EQ(folder.content(), "ru\n");
  // The new file is renamed into place, nothing else stays beside it.
  result<std::vector<std::string>> names = platform::listDir(folder.root());
  ASSERT_FALSE(names.err);
  // Comparing the complete listing also catches a temporary file left behind by either store.
  EXPECT_EQ(names.value, std::vector<std::string>{".kestrova-updater-language"});

#ifndef _WIN32
  // Never written in place: a second name of the old file keeps its content.
  const std::string other = folder.dir().at("второе имя");
  // This is the POSIX hard link, unlike dir().link(). Both names share one file, so writing in
  // place would show up under both, whereas a rename moves just the first name to the new content.
  ASSERT_EQ(::link(folder.dir().at(fileName).c_str(), other.c_str()), 0);
  ASSERT_FALSE(storeLanguageChoice(folder.root(), "en"));
  EXPECT_EQ(folder.content(), "en\n");
  EXPECT_EQ(folder.dir().read("второе имя"), "ru\n");
#endif
}

TEST(LanguageChoice, StoreRefusesANameTakenByAFolder) {
  rootFolder folder;
  folder.dir().mkdir(fileName);
  const error err = storeLanguageChoice(folder.root(), "en");
  ASSERT_TRUE(err);
  EXPECT_EQ(errorText("ru", err), "файл настроек языка не является обычным файлом");
  EXPECT_EQ(errorText("en", err), "the language setting is not a regular file");
  // The refusal must leave the folder standing, not remove it to free the name.
  EXPECT_TRUE(platform::lstatEntry(folder.dir().at(fileName)).value.kind == platform::entryKind::directory);
}

TEST(LanguageChoice, LinksAreNeitherReadNorWritten) {
  rootFolder folder;
  // A root reached through a linked folder is refused as a whole.
  folder.put("en\n");
  if (!folder.dir().link("link", folder.root())) GTEST_SKIP() << "no links on this platform";
  const std::string linkedRoot = folder.dir().at("link");
  // The file behind the link holds a valid "en\n", so the link alone is the reason for the empty
  // result.
  EXPECT_FALSE(loadLanguageChoice(linkedRoot).has_value());
  EXPECT_TRUE(storeLanguageChoice(linkedRoot, "ru"));
  // Read through the real root, the content is still the old one, so the refused "ru" did not get
  // through the link.
  EXPECT_EQ(folder.content(), "en\n");

#ifndef _WIN32
  // The file itself as a link (file links cannot be told apart under Wine).
  ASSERT_FALSE(platform::removeFile(folder.dir().at(fileName)));
  folder.dir().write("чужой.txt", "en\n");
  // The target holds acceptable content on purpose: a load that followed the link would return
  // "en", and a store that followed it would change the target checked below.
  ASSERT_TRUE(folder.dir().link(fileName, folder.dir().at("чужой.txt")));
  EXPECT_FALSE(loadLanguageChoice(folder.root()).has_value());
  EXPECT_TRUE(storeLanguageChoice(folder.root(), "ru"));
  EXPECT_EQ(folder.dir().read("чужой.txt"), "en\n");
#endif
}

}  // namespace
}  // namespace kestrova
