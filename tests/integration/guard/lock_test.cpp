// The per-folder lock, the free-space check and the write probe.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include "core/client_rules.h"
#include "core/folder_lock.h"
#include "guard_fixture.h"
#include "support/process.h"
#include "text/unicode.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide.h"
#else
#include <sys/stat.h>
#endif

namespace kestrova {
namespace {

using guardtest::en;
using guardtest::ru;
using test::tempDir;

// These tests check three things an update needs before it touches a client folder: the sole right
// to work there, enough free space, and target files that can be opened for writing. The lock
// tests derive the expected name from the folder's identity, then compete for it inside one
// process and against a helper program that reports its outcome through a file. The space tests
// give the arithmetic exact numbers first and then ask a real disk. The write tests check both the
// wording of a refusal and that the probed file keeps its content.
const char* const busyRu = "уже выполняется обновление этой папки клиента";

// Builds the name from the folder's identity and not from its path, so two spellings of one folder
// give one name. It repeats the format independently of lockRoot: changing the format there
// without changing it here fails the test.
std::string expectedLockName(const std::string& root) {
  result<platform::fileIdentity> id = platform::folderIdentity(root);
  EXPECT_FALSE(id.err);
  char name[64];
  std::snprintf(name, sizeof name, "Global\\KestrovaDuskmoorePatch-%08x-%08x%08x", id.value.volumeSerial,
                id.value.indexHigh, id.value.indexLow);
  return name;
}

// Another spelling of the same folder: other letter case on Windows, an
// extra "." element natively.
std::string otherSpelling(const std::string& root) {
#ifdef _WIN32
  return toUpperUnicode(root);
#else
  // For example, /tmp/x/Клиент becomes /tmp/x/./Клиент/, a different string for the same folder.
  return parentDir(root) + "/./" + baseName(root) + "/";
#endif
}

TEST(lockRoot, oneHolderPerFolderWhateverTheSpelling) {
  tempDir dir("замок");
  std::string root = dir.at("Клиент");
  dir.mkdir("Клиент");
  dir.mkdir("Другой");
  std::string spelling = otherSpelling(root);
  // Without a real difference between the two strings, the checks below would not show that
  // spelling is ignored.
  ASSERT_NE(spelling, root);

  result<folderLock> first = lockRoot(root);
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_TRUE(first.value.held());
  // 7 characters for "Global\", 22 for the product part, a hyphen, 8 hex digits, a hyphen and 16
  // more digits: 55, which with the final NUL fits the 64-byte buffer.
  EXPECT_EQ(expectedLockName(root).size(), 55u);
  // The mutex carries exactly the documented name.
  EXPECT_TRUE(platform::isAlreadyExists(platform::createNamedLock(expectedLockName(root)).err));

  // The first lock is still held here, so the other spelling has to meet the same name and be
  // refused.
  result<folderLock> second = lockRoot(spelling);
  EXPECT_EQ(ru(second.err), busyRu);
  EXPECT_EQ(en(second.err), "another update is running for this client folder");
  EXPECT_FALSE(second.value.held());
  EXPECT_FALSE(lockRoot(root).value.held());  // not re-entrant in one process

  // Another folder is another lock.
  result<folderLock> other = lockRoot(dir.at("Другой"));
  EXPECT_FALSE(other.err);
  other.value.release();

  first.value.release();
  first.value.release();  // a second release does nothing
  EXPECT_FALSE(first.value.held());
  result<folderLock> third = lockRoot(spelling);
  ASSERT_FALSE(third.err) << third.err.message();
  third.value.release();

  // The lock moves with its object and goes when the last holder does.
  {
    result<folderLock> held = lockRoot(root);
    ASSERT_FALSE(held.err);
    // After the move only the new object may own the lock. If the emptied one still released it,
    // the next attempt would succeed.
    folderLock moved = std::move(held.value);
    EXPECT_TRUE(moved.held());
    EXPECT_TRUE(lockRoot(root).err);
  }
  // The inner block has ended without a release call, so success here shows that the destructor
  // gave the lock back.
  result<folderLock> after = lockRoot(root);
  EXPECT_FALSE(after.err);
  after.value.release();

  // A folder that cannot be opened gives the platform's own error.
  result<folderLock> missing = lockRoot(dir.at("нет"));
  EXPECT_TRUE(platform::isNotFound(missing.err)) << missing.err.message();
  // System failures pass through as they are. Only the program's own refusals, such as the busy
  // folder, are an updaterError with a text in two languages.
  EXPECT_EQ(as<updaterError>(missing.err), nullptr);
}

// Polls until the helper's report can be opened and returns its text. The first successful open
// ends the wait, so the report must be complete once it appears under this name. Until then the
// text stays empty, which matches none of the expected reports.
std::string waitForReport(const std::string& file) {
  std::string text;
  test::waitUntil([&] {
    result<platform::file> f = platform::openRead(file);
    if (f.err) return false;
    platform::fileReader in(f.value);
    text = readAll(in, 4096).value;
    return true;
  });
  return text;
}

TEST(lockRoot, anotherProcessHoldsItUntilItDies) {
  tempDir dir("процессы");
  std::string root = dir.at("Клиент");
  dir.mkdir("Клиент");
  result<test::childProcess> holder =
      test::childProcess::start(test::programPath("guard_holder"), {"lock", root, dir.at("готов")});
  ASSERT_FALSE(holder.err) << holder.err.message();
  // The "ok" report orders the two processes: only after it is the lock known to be taken, so the
  // busy check below does not race with the helper's start.
  ASSERT_EQ(waitForReport(dir.at("готов")), "ok");

  EXPECT_EQ(ru(lockRoot(otherSpelling(root)).err), busyRu);

  // Killed without running its release action: the lock goes with it.
  holder.value.kill();
  // The system drops the lock when the process has really ended, so its end is awaited before the
  // lock is tried again.
  holder.value.wait();
  result<folderLock> mine = lockRoot(root);
  ASSERT_FALSE(mine.err) << mine.err.message();

  // And now the other process is the one that meets the busy lock.
  result<test::childProcess> second =
      test::childProcess::start(test::programPath("guard_holder"), {"lock", root, dir.at("второй")});
  ASSERT_FALSE(second.err);
  EXPECT_EQ(waitForReport(dir.at("второй")), std::string("error: ") + busyRu);
  // A refused helper ends by itself with code 1, so it needs no kill.
  EXPECT_EQ(second.value.wait(), 1);
  mine.value.release();
}

TEST(checkSpace, mebibytesRoundedUpWithUnsignedArithmetic) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct spaceCase {
    std::uint64_t available, needed;
    const char* mib;  // null: enough space
  };
  const spaceCase cases[] = {
      {0, 0, nullptr},
      {5, 5, nullptr},  // exactly enough
      {max, max, nullptr},
      {0, 1, "1"},
      {0, 1048576, "1"},
      {0, 1048577, "2"},
      {1048576, 1048577, "2"},
      {1048575, 1048576, "1"},
      {max - 1, max, "17592186044416"},  // no overflow in the rounding
  };
  for (const spaceCase& c : cases) {
    // Available and needed bytes are plain arguments, so limits that no disk could offer can be
    // tested. The message names the whole amount needed, not the shortfall: 1048576 available
    // against 1048577 needed lacks one byte but reports 2.
    error e = spaceFor(c.available, c.needed);
    if (c.mib == nullptr) {
      EXPECT_FALSE(e) << c.available << " " << c.needed;
      continue;
    }
    EXPECT_EQ(ru(e), std::string("недостаточно места: нужно свободно минимум ") + c.mib + " МБ");
    EXPECT_EQ(en(e), std::string("not enough space. At least ") + c.mib + " MB must be free");
  }

  tempDir dir("место");
  EXPECT_FALSE(checkSpace(dir.path(), 0));
  EXPECT_FALSE(checkSpace(dir.path(), 1));
  // The largest 64-bit value divided by 1048576 is 17592186044415 with a remainder, so it rounds
  // up to ...416. Adding 1048575 before dividing would wrap around and give 0.
  EXPECT_EQ(ru(checkSpace(dir.path(), max)), "недостаточно места: нужно свободно минимум 17592186044416 МБ");
  error missing = checkSpace(dir.at("нет/такой"), 1);
  EXPECT_TRUE(platform::isNotFound(missing)) << missing.message();
  EXPECT_EQ(as<updaterError>(missing), nullptr);
}

// Only the beginning of the message: the path, a colon and the system's own reason follow, and the
// reason differs between platforms.
const char* const closeGameAndCheckRu = "закройте игру и проверьте доступ к файлу ";

// The fatal assertions need a void function and leave only this helper, not the test that called
// it.
void setReadOnly(const std::string& path) {
#ifdef _WIN32
  ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
#else
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
#endif
}

TEST(checkWritableTarget, passesOnlyForFilesNobodyHolds) {
  tempDir dir("запись");
  dir.write("System-ru/Interface.u", "интерфейс");
  std::string file = dir.at("System-ru/Interface.u");
  EXPECT_FALSE(checkWritableTarget(file));
  // The probe opens the file for writing but must neither truncate nor change it.
  EXPECT_EQ(dir.read("System-ru/Interface.u"), "интерфейс");

  error missing = checkWritableTarget(dir.at("System-ru/нет.u"));
  // rfind with position 0 looks only at the start of the text, so a result of 0 means "begins
  // with".
  EXPECT_EQ(ru(missing).rfind(closeGameAndCheckRu + dir.at("System-ru/нет.u") + ": ", 0), 0u) << ru(missing);
  EXPECT_EQ(en(missing).rfind("close the game and check access to " + dir.at("System-ru/нет.u") + ": ", 0), 0u);
  // The added wording keeps the cause inside the error, so callers can still tell a missing file
  // from a locked one.
  EXPECT_TRUE(platform::isNotFound(missing));

  error folder = checkWritableTarget(dir.at("System-ru"));
  EXPECT_EQ(ru(folder).rfind(closeGameAndCheckRu, 0), 0u) << ru(folder);

  // Through a link: the links message, before any open.
  if (dir.link("ссылка", dir.at("System-ru"))) {
    // The message names the link itself and not the file below it.
    EXPECT_EQ(ru(checkWritableTarget(dir.at("ссылка/Interface.u"))),
              "ссылки и reparse points не поддерживаются: " + dir.at("ссылка"));
  }
}

TEST(checkWritableTarget, readOnlyFileFails) {
  if (test::underWine() && test::unixRoot()) {
    GTEST_SKIP() << "Wine running as root opens read-only files for writing; checked natively and as another user";
  }
  tempDir dir("только-чтение");
  dir.write("L2.ini", "[Engine]");
  setReadOnly(dir.at("L2.ini"));
  error e = checkWritableTarget(dir.at("L2.ini"));
  EXPECT_EQ(ru(e).rfind(closeGameAndCheckRu + dir.at("L2.ini") + ": ", 0), 0u) << ru(e);
  EXPECT_EQ(dir.read("L2.ini"), "[Engine]");
}

TEST(checkWritableTarget, fileHeldOpenByAnotherProcessFails) {
  if (!test::underWine()) {
    GTEST_SKIP() << "POSIX has no share modes: another process holding a file open cannot be seen (see docs/platform.md)";
  }
  tempDir dir("занят");
  dir.write("System-ru/Engine.dll", "движок");
  std::string file = dir.at("System-ru/Engine.dll");
  result<test::childProcess> holder =
      test::childProcess::start(test::programPath("guard_holder"), {"open", file, dir.at("готов")});
  ASSERT_FALSE(holder.err);
  // The probe may run only once the helper really has the file open.
  ASSERT_EQ(waitForReport(dir.at("готов")), "ok");
  error e = checkWritableTarget(file);
  EXPECT_EQ(ru(e).rfind(closeGameAndCheckRu + file + ": ", 0), 0u) << ru(e);
  EXPECT_TRUE(hasSystemCode(e, 32)) << e.message();  // sharing violation
  holder.value.kill();
  holder.value.wait();
  // The same file passes once its holder is gone, so the refusal came from the open handle and not
  // from the file's rights.
  EXPECT_FALSE(checkWritableTarget(file));
}

#ifndef _WIN32
// As root every file opens for writing; another user meets the access
// rights the probe is there to find.
TEST(checkWritableTarget, inaccessibleFileFailsForAnotherUser) {
  if (::geteuid() != 0 || test::runUnix("command -v runuser >/dev/null && id nobody >/dev/null") != 0) {
    GTEST_SKIP() << "needs root and runuser to act as user nobody";
  }
  tempDir dir("чужой");
  // The helper runs as another user and has to create its report in this folder, which root owns.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  dir.write("Engine.dll", "движок");  // 0644, owned by root
  std::string program = test::programPath("guard_holder");
  // The build folder may be closed to that user. Then the helper could not start, and its failure
  // would say nothing about the probe.
  if (test::runUnix("runuser -u nobody -- test -x " + test::shellQuote(program)) != 0) {
    GTEST_SKIP() << "user nobody cannot run " << program;
  }
  int rc = test::runUnix("runuser -u nobody -- " + test::shellQuote(program) + " probe " +
                         test::shellQuote(dir.at("Engine.dll")) + " " + test::shellQuote(dir.at("готов")));
  // Code 1 alone could have other causes, so the report is checked for the probe's own message as
  // well.
  EXPECT_EQ(rc, 1);
  std::string report = dir.read("готов");
  EXPECT_EQ(report.rfind(std::string("error: ") + closeGameAndCheckRu + dir.at("Engine.dll") + ": ", 0), 0u) << report;
  EXPECT_EQ(dir.read("Engine.dll"), "движок");
}
#endif

}  // namespace
}  // namespace kestrova
