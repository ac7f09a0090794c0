#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/paths.h"
#include "language/messages.h"
#include "launcher/language_choice.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

fs::path u8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string str(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void put(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

class rootFolder {
 public:
  rootFolder() {
    static int serial = 0;
    base_ = fs::temp_directory_path() /
            u8("kestrova-language-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(++serial));
    root_ = base_ / u8("Клиент Duskmoore");
    fs::create_directories(root_);
  }
  ~rootFolder() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  std::string root() const { return str(root_); }
  fs::path file() const { return root_ / ".kestrova-updater-language"; }
  fs::path base() const { return base_; }

 private:
  fs::path base_;
  fs::path root_;
};

TEST(LanguageChoice, ClientFollowsTheLanguage) {
  const std::string root = str(u8("Игры") / "Duskmoore");
  EXPECT_EQ(languageClient(root, "en"), joinPath(root, "System-eu", "L2.exe"));
  for (const char* other : {"ru", "EN", "", "de", "en "}) {
    EXPECT_EQ(languageClient(root, other), joinPath(root, "System-ru", "L2.exe")) << other;
  }
}

TEST(LanguageChoice, FileContentRule) {
  const struct {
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
  for (const auto& c : cases) {
    const auto got = languageInFile(c.content);
    if (c.language) {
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
  for (const auto& c : cases) {
    put(folder.file(), c.content);
    const auto got = loadLanguageChoice(folder.root());
    if (c.language) {
      ASSERT_TRUE(got.has_value()) << c.content;
      EXPECT_EQ(*got, c.language);
    } else {
      EXPECT_FALSE(got.has_value()) << c.content;
    }
  }

  fs::remove(folder.file());
  fs::create_directory(folder.file());
  EXPECT_FALSE(loadLanguageChoice(folder.root()).has_value());
}

TEST(LanguageChoice, StoreWritesTheCodeAndALineFeed) {
  rootFolder folder;
  ASSERT_FALSE(storeLanguageChoice(folder.root(), "en"));
  EXPECT_EQ(slurp(folder.file()), "en\n");
  EXPECT_EQ(loadLanguageChoice(folder.root()), std::optional<std::string>("en"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(folder.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

  // A longer file left by someone else is truncated, not appended to.
  put(folder.file(), "something much longer than a code\n");
  ASSERT_FALSE(storeLanguageChoice(folder.root(), "ru"));
  EXPECT_EQ(slurp(folder.file()), "ru\n");
}

TEST(LanguageChoice, StoreRefusesANameTakenByAFolder) {
  rootFolder folder;
  fs::create_directory(folder.file());
  const error err = storeLanguageChoice(folder.root(), "en");
  ASSERT_TRUE(err);
  EXPECT_EQ(errorText("ru", err), "файл настроек языка не является обычным файлом");
  EXPECT_EQ(errorText("en", err), "the language setting is not a regular file");
  EXPECT_TRUE(fs::is_directory(folder.file()));
}

#ifndef _WIN32
TEST(LanguageChoice, LinksAreNeitherReadNorWritten) {
  rootFolder folder;
  const fs::path elsewhere = folder.base() / u8("чужой.txt");
  put(elsewhere, "en\n");
  fs::create_symlink(elsewhere, folder.file());
  EXPECT_FALSE(loadLanguageChoice(folder.root()).has_value());
  EXPECT_TRUE(storeLanguageChoice(folder.root(), "ru"));
  EXPECT_EQ(slurp(elsewhere), "en\n");

  // A root reached through a linked folder is refused as a whole.
  fs::remove(folder.file());
  fs::create_directory_symlink(u8(folder.root()), folder.base() / "link");
  const std::string linkedRoot = str(folder.base() / "link");
  EXPECT_TRUE(storeLanguageChoice(linkedRoot, "en"));
  EXPECT_FALSE(fs::exists(folder.file()));
  put(folder.file(), "en\n");
  EXPECT_FALSE(loadLanguageChoice(linkedRoot).has_value());
}
#endif

}  // namespace
}  // namespace kestrova
