// Which folders are client roots, and which paths are safe to touch.
#include <gtest/gtest.h>

#include <functional>

#include "core/client_rules.h"
#include "core/folder.h"
#include "guard_fixture.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace kestrova {
namespace {

using guardtest::en;
using guardtest::ru;
using test::tempDir;

const char* const linksRu = "ссылки и reparse points не поддерживаются: ";
const char* const linksEn = "links and reparse points are unsupported: ";

struct clientFolder {
  tempDir dir{"клиент"};
  std::string root = dir.at("Игра Duskmoore");
  clientFolder() { test::makeClientRoot(root); }
  std::string at(std::string_view rel) const { return dir.at("Игра Duskmoore/" + std::string(rel)); }
};

TEST(findClient, picksTheRootOrItsSystemFolder) {
  clientFolder c;
  ASSERT_FALSE(validateRoot(c.root)) << validateRoot(c.root).message();
  std::string expected = joinPath(c.root, "System-ru", "L2.exe");
  for (const std::string& chosen : {c.root, c.at("System-eu"), c.at("System-ru"), c.at("system-RU"),
                                    c.root + pathSeparator, c.at("System-eu") + pathSeparator}) {
    EXPECT_EQ(findClient(chosen), expected) << chosen;
  }
  // Other folders are no client roots, and the reason is not returned.
  for (const std::string& chosen : {c.at("Maps"), c.dir.path(), c.at("нет такой папки"), std::string()}) {
    EXPECT_EQ(findClient(chosen), "") << chosen;
  }
}

TEST(findClient, relativeFolderIsMadeAbsolute) {
  clientFolder c;
  std::string cwd = platform::currentDirectory();
  if (volumeName(cwd) != volumeName(c.root)) GTEST_SKIP() << "the temporary folder is on another drive";
  // A relative spelling of the root: up to the volume root, then down.
  std::string relative;
  for (std::string p = cwd; parentDir(p) != p; p = parentDir(p)) relative += std::string("..") + pathSeparator;
  relative += c.root.substr(volumeName(c.root).size() + 1);
  EXPECT_EQ(findClient(relative + pathSeparator + "System-eu"), joinPath(c.root, "System-ru", "L2.exe"));
}

// Each case damages a fresh valid root and names the expected refusal.
struct damage {
  const char* what;
  std::function<void(clientFolder&)> apply;
  std::function<void(const clientFolder&, const error&)> check;
};

void expectMissingBase(const clientFolder& c, const error& e, std::string_view rel) {
  std::string path = c.at(rel);
  EXPECT_TRUE(is(e, errNotClientRoot));
  EXPECT_EQ(ru(e), errNotClientRoot.message() + "\nНе найден базовый файл " + path);
  EXPECT_EQ(en(e), errorText("en", errNotClientRoot) + "\nMissing base client file: " + path);
}

void remove(const std::string& path) { ASSERT_FALSE(platform::removeAll(path)) << path; }

TEST(validateRoot, refusesIncompleteOrUnfinishedFolders) {
  const std::string marker = installerMarkerName;
  const damage cases[] = {
      {"Core.dll only in System-ru", [](clientFolder& c) { remove(c.at("System-eu/Core.dll")); },
       [](const clientFolder& c, const error& e) { expectMissingBase(c, e, "System-eu/Core.dll"); }},
      {"steam_api.dll is a folder",
       [](clientFolder& c) {
         remove(c.at("System-ru/steam_api.dll"));
         c.dir.mkdir("Игра Duskmoore/System-ru/steam_api.dll");
       },
       [](const clientFolder& c, const error& e) { expectMissingBase(c, e, "System-ru/steam_api.dll"); }},
      {"Maps is a file",
       [](clientFolder& c) {
         remove(c.at("Maps"));
         c.dir.write("Игра Duskmoore/Maps", "не папка");
       },
       [](const clientFolder&, const error& e) { EXPECT_EQ(e, errNotClientRoot); }},
      {"Sounds missing", [](clientFolder& c) { remove(c.at("Sounds")); },
       [](const clientFolder&, const error& e) { EXPECT_EQ(e, errNotClientRoot); }},
      {"installer marker as a file", [marker](clientFolder& c) { c.dir.write("Игра Duskmoore/" + marker, ""); },
       [](const clientFolder&, const error& e) {
         EXPECT_EQ(ru(e),
                   "обнаружена незавершённая установка прежнего патча; сначала повторно запустите прежний "
                   "установщик для восстановления");
         EXPECT_EQ(en(e), "a previous patch installation was interrupted. Run the previous installer to restore it first");
       }},
      {"installer marker as a folder, before missing files",
       [marker](clientFolder& c) {
         c.dir.mkdir("Игра Duskmoore/" + marker);
         remove(c.at("System-ru"));
       },
       [](const clientFolder&, const error& e) {
         EXPECT_NE(ru(e).find("незавершённая установка"), std::string::npos) << ru(e);
       }},
  };
  for (const damage& d : cases) {
    SCOPED_TRACE(d.what);
    clientFolder c;
    d.apply(c);
    error e = validateRoot(c.root);
    ASSERT_TRUE(e);
    d.check(c, e);
    EXPECT_EQ(findClient(c.root), "");
  }
}

TEST(validateRoot, refusesLinksAnywhereOnThePath) {
  tempDir real("настоящая");
  test::makeClientRoot(real.at("клиент"));
  tempDir other("ссылки");
  // The root itself is an ordinary folder, its parent is a link.
  if (!other.link("ссылка", real.path())) GTEST_SKIP() << "links cannot be made here";
  std::string viaLink = other.at("ссылка/клиент");
  error e = validateRoot(viaLink);
  EXPECT_EQ(ru(e), linksRu + other.at("ссылка"));
  EXPECT_EQ(en(e), linksEn + other.at("ссылка"));
  EXPECT_EQ(findClient(viaLink), "");

  // A system folder that is a link is named although the file below it is
  // reached through it.
  clientFolder c;
  remove(c.at("System-eu"));
  ASSERT_TRUE(c.dir.link("Игра Duskmoore/System-eu", c.at("System-ru")));
  EXPECT_EQ(ru(validateRoot(c.root)), linksRu + c.at("System-eu"));

  // "Maps" as a link to a folder passes the folder test, then safePath.
  clientFolder m;
  remove(m.at("Maps"));
  m.dir.mkdir("карты");
  ASSERT_TRUE(m.dir.link("Игра Duskmoore/Maps", m.dir.at("карты")));
  EXPECT_EQ(ru(validateRoot(m.root)), linksRu + m.at("Maps"));
}

TEST(validateRoot, baseFileLinkIsRefusedBeforeTheRegularFileTest) {
  if (test::underWine()) GTEST_SKIP() << "Wine shows a link to a file as a plain file; checked natively";
  clientFolder c;
  remove(c.at("System-eu/steam_api.dll"));
  ASSERT_TRUE(c.dir.link("Игра Duskmoore/System-eu/steam_api.dll", c.at("System-ru/steam_api.dll")));
  error e = validateRoot(c.root);
  EXPECT_EQ(ru(e), linksRu + c.at("System-eu/steam_api.dll"));
  EXPECT_FALSE(is(e, errNotClientRoot));

  // A dangling link as "Maps" is no folder.
  clientFolder d;
  remove(d.at("Maps"));
  ASSERT_TRUE(d.dir.link("Игра Duskmoore/Maps", d.dir.at("нет такой")));
  EXPECT_EQ(validateRoot(d.root), errNotClientRoot);
}

TEST(localRoot, onlyAbsolutePathsOnLocalDrives) {
  const std::string chooseLocal = "выберите папку клиента на локальном диске";
  std::vector<std::string> refused = {"игра", "", "."};
#ifdef _WIN32
  for (const char* p : {"\\\\server\\share\\Игра", "\\\\?\\C:\\Игра", "\\\\.\\C:\\Игра", "C:Игра", "\\Игра", "//server/share/x"}) {
    refused.push_back(p);
  }
#endif
  for (const std::string& p : refused) {
    error e = localRoot(p);
    EXPECT_EQ(ru(e), chooseLocal) << p;
    EXPECT_EQ(en(e), "select a client folder on a local drive") << p;
  }

  tempDir dir("локальный");
  EXPECT_FALSE(localRoot(dir.path()));
  EXPECT_FALSE(localRoot(dir.at("ещё не создана")));
  // A NUL cannot be handed to the platform: its conversion error, not a
  // refusal that would send the player to another folder.
  error nul = localRoot(dir.path() + std::string(1, '\0'));
  EXPECT_TRUE(nul);
  EXPECT_NE(systemCode(nul), 0) << nul.message();

#ifdef _WIN32
  // A drive letter with no drive behind it (type 1) is no local drive.
  DWORD drives = GetLogicalDrives();
  char letter = 0;
  for (char l = 'Y'; l > 'D'; --l) {
    if ((drives & (1u << (l - 'A'))) == 0) {
      letter = l;
      break;
    }
  }
  ASSERT_NE(letter, 0);
  std::string missing = std::string(1, letter) + ":\\Игра";
  EXPECT_EQ(ru(localRoot(missing)), "папка клиента должна быть на локальном диске");
  EXPECT_EQ(en(localRoot(missing)), "the client folder must be on a local drive");
#endif
}

TEST(safePath, examinesEveryExistingElement) {
  tempDir dir("безопасно");
  dir.write("папка/файл.txt", "x");
  EXPECT_FALSE(safePath(dir.at("папка/файл.txt")));
  EXPECT_FALSE(safePath(dir.at("папка/будет создан.txt")));
  EXPECT_FALSE(safePath(dir.at("нет/и/этого/нет.txt")));
  EXPECT_FALSE(safePath(dir.at("папка/../папка/./файл.txt")));  // taken as written
  EXPECT_TRUE(platform::isNotFound(unsafeEntry(dir.at("нет")).err));

  if (dir.link("через-ссылку", dir.at("папка"))) {
    // The lowest link on the path is named, however deep the path goes.
    EXPECT_EQ(ru(safePath(dir.at("через-ссылку/файл.txt"))), linksRu + dir.at("через-ссылку"));
    EXPECT_EQ(ru(safePath(dir.at("через-ссылку/новый/ещё.txt"))), linksRu + dir.at("через-ссылку"));
    EXPECT_TRUE(unsafeEntry(dir.at("через-ссылку")).value);
  }

  // A failure other than "not found" (a bad name) is passed through unchanged.
#ifdef _WIN32
  std::string badName = dir.at("a<b.txt");
#else
  std::string badName = dir.at(std::string(300, 'x'));
#endif
  error e = safePath(badName);
  ASSERT_TRUE(e);
  EXPECT_FALSE(platform::isNotFound(e));
  EXPECT_EQ(as<updaterError>(e), nullptr) << e.message();
  EXPECT_NE(systemCode(e), 0);
}

#ifdef _WIN32
// Game folders outside the Wine prefix, as Linux game managers keep them,
// are reached through the drive that maps the Unix root (Z:). Wine marks
// that drive's root as a reparse point; only the root itself is let through.
TEST(validateRoot, clientBelowTheWineUnixRootDrive) {
  if (!test::underWine()) GTEST_SKIP() << "Wine's Unix root drive";
  if (test::unixPath("Z:\\") != "/") GTEST_SKIP() << "Z: does not map the Unix root here";
  ASSERT_EQ(GetFileAttributesW(L"Z:\\") & FILE_ATTRIBUTE_REPARSE_POINT, FILE_ATTRIBUTE_REPARSE_POINT)
      << "Wine no longer marks the root of Z:; this exemption can go";
  // C:\ has no reparse attribute to begin with; neither root is a link.
  for (const char* root : {"Z:\\", "Z:/", "z:\\", "C:\\"}) {
    EXPECT_FALSE(unsafeEntry(root).value) << root;
    EXPECT_FALSE(unsafeEntry(root).err) << root;
    EXPECT_FALSE(platform::lstatEntry(root).value.reparsePoint) << root;
  }

  // A folder in /tmp, named through Z:.
  const std::string base = "/tmp/kestrova-z-" + std::to_string(GetCurrentProcessId());
  ASSERT_EQ(test::runUnix("rm -rf " + test::shellQuote(base) + " && mkdir -p " + test::shellQuote(base)), 0);
  struct removed {
    std::string folder;
    ~removed() { test::runUnix("rm -rf " + test::shellQuote(folder)); }
  } cleanup{base};
  std::string z = "Z:" + base;
  for (char& ch : z) {
    if (ch == '/') ch = '\\';
  }
  const std::string root = joinPath(z, "Игры", "Duskmoore");
  test::makeClientRoot(root);
  EXPECT_FALSE(validateRoot(root)) << validateRoot(root).message();
  EXPECT_EQ(findClient(joinPath(root, "System-eu")), joinPath(root, "System-ru", "L2.exe"));
  EXPECT_FALSE(safePath(joinPath(root, "System-ru", "новый.ini")));

  // A link below the root of Z: is refused as anywhere else.
  ASSERT_EQ(test::runUnix("ln -s " + test::shellQuote(base + "/Игры") + " " + test::shellQuote(base + "/ссылка")), 0);
  const std::string viaLink = joinPath(z, "ссылка", "Duskmoore");
  EXPECT_EQ(ru(validateRoot(viaLink)), linksRu + joinPath(z, "ссылка"));
  EXPECT_EQ(findClient(viaLink), "");
}
#endif

TEST(regular, onlyPlainFiles) {
  tempDir dir("обычный");
  dir.write("файл.dll", "x");
  dir.mkdir("папка.dll");
  EXPECT_TRUE(regular(dir.at("файл.dll")));
  EXPECT_FALSE(regular(dir.at("папка.dll")));
  EXPECT_FALSE(regular(dir.at("нет.dll")));
  if (!test::underWine() && dir.link("ссылка.dll", dir.at("файл.dll"))) {
    EXPECT_FALSE(regular(dir.at("ссылка.dll")));
  }
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(dir.at("канал").c_str(), 0600), 0);
  EXPECT_FALSE(regular(dir.at("канал")));
#endif
}

}  // namespace
}  // namespace kestrova
