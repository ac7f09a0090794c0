// Lexical path rules; each table carries the expectation of the platform
// the test is built for.
#include <gtest/gtest.h>

#include <vector>

#include "core/client_rules.h"
#include "text/paths.h"

namespace kestrova {
namespace {

// One row of a table: the argument passed and the exact text expected back. The same type serves
// all four functions, so a row means something only together with the loop that reads its table.
struct pathCase {
  const char* in;
  const char* out;
};

#ifdef _WIN32
// A drive without a root stays relative: "C:" becomes "C:.". Above a root ".." is dropped, while
// in a relative path it is kept once nothing is left to cancel: in "C:x\..\..\y" the first ".."
// removes x and the second stays, giving "C:..\y". The fixed-point test walks these inputs too.
constexpr pathCase cleanCases[] = {
    {"", "."},
    {"C:", "C:."},
    {"C:\\", "C:\\"},
    {"C:/", "C:\\"},
    {"C:\\Games\\L2", "C:\\Games\\L2"},
    {"C:/Games//L2/", "C:\\Games\\L2"},
    {"C:\\Games\\.\\L2\\..\\L2\\System-ru", "C:\\Games\\L2\\System-ru"},
    {"C:\\..\\..\\x", "C:\\x"},
    {"C:x\\..\\..\\y", "C:..\\y"},
    {"a\\..\\..\\b", "..\\b"},
    {"\\\\srv\\share", "\\\\srv\\share"},
    {"\\\\srv\\share\\", "\\\\srv\\share\\"},
    {"\\\\srv\\share\\a\\..\\..\\b", "\\\\srv\\share\\b"},
    {"//srv/share/a", "\\\\srv\\share\\a"},
    {"\\\\?\\C:\\Games\\L2", "\\\\?\\C:\\Games\\L2"},
    {"\\\\.\\COM1", "\\\\.\\COM1"},
    {"Д:\\Игры", "Д:\\Игры"},  // a Cyrillic letter is no drive letter
    {"C:\\Игры\\Duskmoore\\..\\Клиент", "C:\\Игры\\Клиент"},
};
// A root is its own parent, for a drive as for a share, and a relative path ends at ".". The walk
// up to the root relies on these rows.
constexpr pathCase parentCases[] = {
    {"C:\\Games\\L2", "C:\\Games"},
    {"C:\\Games", "C:\\"},
    {"C:\\", "C:\\"},
    {"C:Games", "C:."},
    {"Games", "."},
    {".", "."},
    {"\\\\srv\\share\\x", "\\\\srv\\share\\"},
    {"\\\\srv\\share\\", "\\\\srv\\share\\"},
    {"\\\\srv\\share", "\\\\srv\\share"},
    {"C:\\Игры\\Клиент\\System-ru\\L2.exe", "C:\\Игры\\Клиент\\System-ru"},
};
// A trailing separator does not count as an empty last element. A path that is only a volume or
// root gives one separator, and the empty path gives ".".
constexpr pathCase baseCases[] = {
    {"C:\\Games\\L2", "L2"},      {"C:\\Games\\L2\\", "L2"}, {"C:/Games/System-ru/", "System-ru"},
    {"C:\\", "\\"},               {"C:", "\\"},              {"", "."},
    {"\\\\srv\\share", "\\"},     {"Клиент\\Карты", "Карты"},
};
// The volume comes back as written, so "c:x" keeps its small letter. For a share it covers both
// server and share name.
constexpr pathCase volumeCases[] = {
    {"C:\\Games", "C:"},     {"c:x", "c:"},           {"\\\\srv\\share\\x", "\\\\srv\\share"}, {"\\\\?\\C:\\x", "\\\\?\\C:"},
    {"\\\\.\\PIPE\\x", "\\\\.\\PIPE"}, {"Games", ""}, {"\\Games", ""}, {"Д:\\x", ""},
};
#else
// The first ".." in "a/../../b" cancels a and the second has nothing left to cancel, so "../b"
// remains; below "/" such a surplus ".." vanishes instead.
constexpr pathCase cleanCases[] = {
    {"", "."},
    {"/", "/"},
    {"//", "/"},
    {"/games//l2/", "/games/l2"},
    {"/games/./l2/../l2/System-ru", "/games/l2/System-ru"},
    {"/../../x", "/x"},
    {"a/../../b", "../b"},
    {"a\\b", "a\\b"},  // a backslash is an ordinary character here
    {"C:\\Games", "C:\\Games"},
    {"/игры/Duskmoore/../Клиент", "/игры/Клиент"},
};
// "/games/l2/" gives "/games/l2" and not "/games": the trailing slash is what gets cut off, so the
// spelling of a folder changes its parent.
constexpr pathCase parentCases[] = {
    {"/games/l2", "/games"}, {"/games", "/"},     {"/", "/"},  {"games", "."},
    {".", "."},              {"/games/l2/", "/games/l2"},     {"/игры/Клиент/System-ru/L2.exe", "/игры/Клиент/System-ru"},
};
constexpr pathCase baseCases[] = {
    {"/games/l2", "l2"}, {"/games/l2/", "l2"}, {"/", "/"}, {"", "."}, {"C:\\Games", "C:\\Games"}, {"клиент/карты", "карты"},
};
// This platform has no volumes, so even a drive prefix yields an empty name.
constexpr pathCase volumeCases[] = {
    {"/games", ""},
    {"C:\\Games", ""},
};
#endif

// EXPECT_EQ goes on after a mismatch, so one run shows every wrong row; the streamed text tells
// which function and input it was.
TEST(pathRules, cleanParentBaseAndVolume) {
  for (const pathCase& c : cleanCases) EXPECT_EQ(cleanPath(c.in), c.out) << "cleanPath(" << c.in << ")";
  for (const pathCase& c : parentCases) EXPECT_EQ(parentDir(c.in), c.out) << "parentDir(" << c.in << ")";
  for (const pathCase& c : baseCases) EXPECT_EQ(baseName(c.in), c.out) << "baseName(" << c.in << ")";
  for (const pathCase& c : volumeCases) EXPECT_EQ(volumeName(c.in), c.out) << "volumeName(" << c.in << ")";
}

// The walk of safePath ends because every path reaches a fixed point.
TEST(pathRules, parentReachesItsFixedPoint) {
  for (const pathCase& c : cleanCases) {
    std::string p = c.in;
    int steps = 0;
    // "C:\Games\L2" goes to "C:\Games", then "C:\", which is its own parent, so the loop stops
    // after 2 steps. The bound turns a parentDir that never settles into a failed test instead of
    // a hang.
    while (parentDir(p) != p && steps < 64) {
      p = parentDir(p);
      ++steps;
    }
    EXPECT_LT(steps, 64) << c.in;
  }
}

TEST(pathRules, joinAndFull) {
#ifdef _WIN32
  EXPECT_EQ(joinPath("C:\\G", "System-ru"), "C:\\G\\System-ru");
  EXPECT_EQ(joinPath("C:\\G\\", "System-ru", "L2.exe"), "C:\\G\\System-ru\\L2.exe");
  // No separator goes in after a bare drive: "C:\x" would be a different, absolute path.
  EXPECT_EQ(joinPath("C:", "x"), "C:x");
  // An empty first element is skipped, so the result stays relative, and the slash inside the
  // second element is converted.
  EXPECT_EQ(joinPath("", "a/b"), "a\\b");
  EXPECT_EQ(full("C:\\G", "System-ru/l2.ini"), "C:\\G\\System-ru\\l2.ini");
  EXPECT_EQ(full("D:\\Игры\\Клиент", "Sounds/звук.ogg"), "D:\\Игры\\Клиент\\Sounds\\звук.ogg");
  // The root is the folder above the one that holds the executable, whatever the system folder's
  // suffix.
  EXPECT_EQ(clientRootOf("C:\\G\\System-eu\\L2.exe"), "C:\\G");
#else
  EXPECT_EQ(joinPath("/g", "System-ru"), "/g/System-ru");
  EXPECT_EQ(joinPath("/g/", "System-ru", "L2.exe"), "/g/System-ru/L2.exe");
  EXPECT_EQ(joinPath("", "a/b"), "a/b");
  EXPECT_EQ(full("/g", "System-ru/l2.ini"), "/g/System-ru/l2.ini");
  EXPECT_EQ(full("/игры/клиент", "Sounds/звук.ogg"), "/игры/клиент/Sounds/звук.ogg");
  EXPECT_EQ(clientRootOf("/g/System-eu/L2.exe"), "/g");
#endif
  // Joining nothing gives an empty string, unlike cleanPath, which turns an empty path into ".".
  EXPECT_EQ(joinPath("", ""), "");
}

TEST(pathRules, absoluteAndSame) {
  struct absCase {
    const char* path;
    bool absolute;
  };
#ifdef _WIN32
  // Absolute needs a volume and a root together: "C:x" depends on the drive's current folder and
  // "\x" on the current drive.
  const absCase cases[] = {{"C:\\x", true},  {"c:/x", true},          {"C:", false},        {"C:x", false},
                           {"\\x", false},   {"x", false},            {"\\\\srv\\share\\x", true},
                           {"\\\\?\\C:\\x", true}, {"Д:\\x", false}};
  EXPECT_TRUE(samePath("C:\\Games\\L2", "c:/games/l2/"));
  // Case is ignored beyond ASCII as well; an ASCII-only fold would fail this row.
  EXPECT_TRUE(samePath("C:\\Игры\\Клиент", "c:\\ИГРЫ\\клиент"));
  EXPECT_FALSE(samePath("C:\\Games\\L2", "C:\\Games\\L3"));
#else
  const absCase cases[] = {{"/x", true}, {"x", false}, {"C:\\x", false}, {"", false}};
  EXPECT_TRUE(samePath("/games/l2", "/games//l2/"));
  // Case counts on this platform, while doubled and trailing slashes still do not.
  EXPECT_FALSE(samePath("/games/L2", "/games/l2"));
  EXPECT_FALSE(samePath("/игры/Клиент", "/игры/клиент"));
#endif
  for (const absCase& c : cases) EXPECT_EQ(isAbsolutePath(c.path), c.absolute) << c.path;
}

TEST(pathRules, separators) {
  EXPECT_TRUE(isPathSeparator('/'));
#ifdef _WIN32
  EXPECT_TRUE(isPathSeparator('\\'));
#else
  EXPECT_FALSE(isPathSeparator('\\'));
#endif
  // A colon ends a drive name but separates no elements.
  EXPECT_FALSE(isPathSeparator(':'));
}

// Names Windows opens as something else: devices, also with spaces or an
// extension after them, and the short-name forms Windows and Wine make.
TEST(pathRules, ownFileNames) {
  struct nameCase {
    const char* name;
    bool own;
  };
  // There is no platform branch here: the same names are refused everywhere. The device check
  // looks at the part before the first dot with its trailing spaces removed, so "CON .txt" is CON,
  // while " CON.ini" keeps its leading space and passes. Near misses mark the limits of the
  // short-name forms: four characters before the tilde are refused in "WIND~ABC.INI", five pass in
  // "WINDO~ABC.INI".
  for (const nameCase& c : std::vector<nameCase>{
           {"CON", false},
           {"con.ini", false},
           {"CON .txt", false},
           {"nul   .tar.gz", false},
           {"COM1 .log", false},
           {"LPT\u00b9 .x", false},
           {"CONIN$ .ini", false},
           {"AUX.", false},
           {" CON.ini", true},
           {"CONSOLE.ini", true},
           {"COM10 .ini", true},
           {"WINDOW~1.INI", false},
           {"WI1A2B~1.INI", false},
           {"WIND~ABC.INI", false},
           {"wind~abc.ini", false},
           {"AB~~~XY3.U", false},
           {"WIND~AB5", false},
           {"CHAT~Q0Z.INI", false},
           {"WIND~ABC.INIX", true},
           {"WINDO~ABC.INI", true},
           {"WIND~AB_.INI", true},
           {"Mod~Alpha_Textures.utx", true},
           {"a~b.ini", true},
           {"backup~", true},
           {"Шрифт.utx", true},
           {"name.", false},
           {"name ", false},
           {"..", false},
           {"a?b", false},
       }) {
    EXPECT_EQ(ownFileName(c.name), c.own) << c.name;
  }
}

}  // namespace
}  // namespace kestrova
