// Detection of the game running from a client folder, with the stand-in
// game program copied in as L2.exe.
#include <gtest/gtest.h>

#include "core/game.h"
#include "guard_fixture.h"
#include "support/process.h"
#include "text/unicode.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kestrova {
namespace {

using guardtest::ru;
using test::tempDir;

const char* const closeGameRu = "закройте игру перед обновлением";

void copyProgram(const std::string& to) {
  std::string from = test::programPath("l2");
  result<platform::file> in = platform::openRead(from);
  ASSERT_FALSE(in.err) << from << ": " << in.err.message();
  platform::fileReader r(in.value);
  result<std::string> bytes = readAll(r, 256 << 20);
  ASSERT_FALSE(bytes.err);
  ASSERT_FALSE(platform::makeDirAll(parentDir(to)));
  result<platform::file> out = platform::createTruncate(to, 0755);
  ASSERT_FALSE(out.err) << to << ": " << out.err.message();
  ASSERT_FALSE(out.value.write(bytes.value.data(), bytes.value.size()));
  ASSERT_FALSE(out.value.close());
#ifndef _WIN32
  ASSERT_EQ(::chmod(to.c_str(), 0755), 0);
#endif
}

// Starts a copy of the stand-in game that stays running, and waits until it
// has really started.
test::childProcess startGame(const std::string& exe) {
  std::string folder = parentDir(exe);
  result<platform::file> b = platform::createTruncate(joinPath(folder, "l2-behaviour.txt"), 0644);
  EXPECT_FALSE(b.err);
  b.value.write("sleep=60000 exit=0", 18);
  b.value.close();
  result<test::childProcess> p = test::childProcess::start(exe, {}, folder);
  EXPECT_FALSE(p.err) << exe << ": " << p.err.message();
  EXPECT_TRUE(test::waitUntil([&] { return !platform::lstatEntry(joinPath(folder, "l2-started.txt")).err; }));
  return std::move(p.value);
}

struct gameClient {
  tempDir dir{"игра"};
  std::string root = dir.at("Клиент Duskmoore");
  std::string ru = joinPath(root, "System-ru", "L2.exe");
  gameClient() {
    test::makeClientRoot(root);
    copyProgram(ru);
  }
};

TEST(checkGameClosed, gameFromThisFolderBlocksTheUpdate) {
  gameClient a;
  gameClient b;
  copyProgram(joinPath(a.root, "System-eu", "L2.exe"));
  EXPECT_FALSE(checkGameClosed(a.root));

  // Started from the eu folder of A: A is blocked, B is not.
  test::childProcess game = startGame(joinPath(a.root, "System-eu", "L2.exe"));
  error e = checkGameClosed(a.root);
  EXPECT_EQ(ru(e), closeGameRu);
  EXPECT_EQ(guardtest::en(e), "close the game before updating");
  EXPECT_FALSE(checkGameClosed(b.root));

  result<bool> inA = gameInRoot(game.pid(), a.root);
  EXPECT_TRUE(inA.value);
  EXPECT_FALSE(inA.err);
  result<bool> inB = gameInRoot(game.pid(), b.root);
  EXPECT_FALSE(inB.value);
  EXPECT_FALSE(inB.err) << inB.err.message();
#ifdef _WIN32
  // Another letter case of the root is the same folder.
  EXPECT_TRUE(gameInRoot(game.pid(), toUpperUnicode(a.root)).value);
#endif
  game.kill();
  game.wait();
  EXPECT_FALSE(checkGameClosed(a.root));
}

TEST(checkGameClosed, sameFileReachedThroughAnotherPathBlocks) {
  gameClient c;
  // A hard link elsewhere to the root's own L2.exe: another path, same file.
  c.dir.mkdir("в другом месте");
  std::string elsewhere = c.dir.at("в другом месте/L2.exe");
  ASSERT_EQ(test::runUnix("ln -- " + test::shellQuote(test::unixPath(c.ru)) + " " + test::shellQuote(test::unixPath(elsewhere))), 0);
  test::childProcess game = startGame(elsewhere);
  EXPECT_TRUE(gameInRoot(game.pid(), c.root).value);
  EXPECT_EQ(ru(checkGameClosed(c.root)), closeGameRu);

  // A separate copy is another file: no block.
  gameClient other;
  EXPECT_FALSE(gameInRoot(game.pid(), other.root).value);
  EXPECT_FALSE(checkGameClosed(other.root));
}

#ifndef _WIN32
// A game process whose image cannot be inspected (here: its file was
// deleted while it runs) makes the check fall back to the write probe of
// the root's executables; a missing System-eu\L2.exe is skipped.
TEST(checkGameClosed, uninspectedGameFallsBackToTheLockTest) {
  gameClient c;
  tempDir away("удалённая");
  copyProgram(away.at("L2.exe"));
  test::childProcess ghost = startGame(away.at("L2.exe"));
  ASSERT_FALSE(platform::removeFile(away.at("L2.exe")));
  result<bool> inspected = gameInRoot(ghost.pid(), c.root);
  ASSERT_TRUE(inspected.err) << "the deleted image should not be inspectable";
  EXPECT_FALSE(inspected.value);

  // Nothing holds the root's L2.exe: the probe passes.
  EXPECT_FALSE(checkGameClosed(c.root));

  // The root's own executable running under another name keeps it busy.
  std::string alias = away.at("другое-имя.bin");
  ASSERT_EQ(::link(c.ru.c_str(), alias.c_str()), 0);
  test::childProcess busy = startGame(alias);
  error e = checkGameClosed(c.root);
  EXPECT_EQ(ru(e).rfind("закройте игру и проверьте доступ к файлу " + c.ru + ": ", 0), 0u) << ru(e);
  busy.kill();
  busy.wait();
  EXPECT_FALSE(checkGameClosed(c.root));
}
#endif

}  // namespace
}  // namespace kestrova
