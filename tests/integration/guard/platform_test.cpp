// The platform layer on real folders: files, names, long paths, named locks,
// processes. Every folder here has a Cyrillic name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "text/paths.h"
#include "platform/platform.h"
#include "support/tempdir.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>

#include "platform/windows/wide.h"
#include "text/unicode.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrova {
namespace {

using test::tempDir;
namespace pf = platform;

// Process id of the running test. It keeps lock names apart when several test runs share a
// machine, and it finds this process in the system's list.
std::uint32_t ownPid() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

// A failed open is only recorded and the read goes on, while the read's own error is dropped. What
// comes back is compared by the callers, so a bad read shows there as wrong content. The limit is
// 1 << 20, or 1048576 bytes, which is ample for the short texts used here.
std::string readWhole(const std::string& path) {
  result<pf::file> f = pf::openRead(path);
  EXPECT_FALSE(f.err) << path << ": " << f.err.message();
  pf::fileReader in(f.value);
  return readAll(in, 1 << 20).value;
}

// Needs a path that is still free, since createExclusive refuses a taken one. The ASSERT macros
// return from this helper alone: the calling test runs on after a failure here, though it is
// marked as failed.
void writeNew(const std::string& path, std::string_view content) {
  result<pf::file> f = pf::createExclusive(path);
  ASSERT_FALSE(f.err) << path << ": " << f.err.message();
  ASSERT_FALSE(f.value.write(content.data(), content.size()));
  ASSERT_FALSE(f.value.sync());
  ASSERT_FALSE(f.value.close());
}

TEST(platformErrors, carryThePathTheyConcern) {
  tempDir dir("ошибки");
  const std::string missing = dir.at("нет такого");
  // Kept open for the whole table, because the last two cases look names up relative to this
  // handle instead of by a full path.
  result<pf::folder> held = pf::openFolder(dir.path());
  ASSERT_FALSE(held.err) << held.err.message();
  const struct {
    const char* what;
    error err;
    std::string path;
  } cases[] = {
      {"lstatEntry", pf::lstatEntry(missing).err, missing},
      {"openRead", pf::openRead(missing).err, missing},
      {"removeFile", pf::removeFile(missing), missing},
      {"listDir", pf::listDir(missing).err, missing},
      {"openFolder", pf::openFolder(missing).err, missing},
      {"makeDir below a missing folder", pf::makeDir(joinPath(missing, "папка")), joinPath(missing, "папка")},
      {"a held folder's openFolder", held.value.openFolder("нет такого").err, held.value.at("нет такого")},
      {"a held folder's openFile", held.value.openFile("нет такого").err, held.value.at("нет такого")},
  };
  // The calls have all run by now: each error was stored when the table was built, so the loop
  // only compares what they returned.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.what;
    // The path travels beside the message, not inside it. A caller can name the file in its own
    // words without cutting the system's text apart.
    EXPECT_EQ(errorPath(c.err), c.path) << c.what;
    // The system's number and text stay as they were.
    EXPECT_TRUE(pf::isNotFound(c.err)) << c.what << ": " << c.err.message();
    // The outer error adds the path and wraps the system's one; both must give the same text.
    EXPECT_EQ(c.err.message(), c.err.get()->unwrap().message()) << c.what;
  }
  // An error that never got a path answers with an empty one, and adding a path to "no error" must
  // not turn success into a failure. An error tests true when something went wrong, so
  // EXPECT_FALSE means the call succeeded.
  EXPECT_EQ(errorPath(newError("x")), "");
  EXPECT_FALSE(withFilePath(error(), "x"));
}

TEST(platformFiles, createWriteRenameRemove) {
  tempDir dir("файлы");
  std::string a = dir.at("первый.txt");
  std::string b = dir.at("второй.txt");
  writeNew(a, "один");
  writeNew(b, "два");

  // The name is taken, so the call must fail before it touches the content; the read below would
  // show a truncated file.
  result<pf::file> again = pf::createExclusive(a);
  EXPECT_TRUE(pf::isAlreadyExists(again.err)) << again.err.message();
  EXPECT_EQ(readWhole(a), "один");

  result<pf::entryInfo> info = pf::lstatEntry(a);
  ASSERT_FALSE(info.err);
  EXPECT_EQ(info.value.kind, pf::entryKind::regular);
  EXPECT_FALSE(info.value.reparsePoint);
  // "один" has four Cyrillic letters of two bytes each, so the size is 8 and not 4.
  EXPECT_EQ(info.value.size, 8);  // bytes of UTF-8

  // Three renames in turn: refused while the second name is taken, forced over it with
  // renameReplace, then moved back without replacing, which works because the first name has
  // become free. The contents show after each step which file survived.
  error noReplace = pf::renameNoReplace(a, b);
  EXPECT_TRUE(pf::isAlreadyExists(noReplace)) << noReplace.message();
  EXPECT_EQ(readWhole(b), "два");
  ASSERT_FALSE(pf::renameReplace(a, b));
  EXPECT_EQ(readWhole(b), "один");
  EXPECT_TRUE(pf::isNotFound(pf::lstatEntry(a).err));
  ASSERT_FALSE(pf::renameNoReplace(b, a));
  EXPECT_EQ(readWhole(a), "один");

  // Removing a file twice is an error the second time. removeAll differs: it takes a missing path
  // as done.
  ASSERT_FALSE(pf::removeFile(a));
  EXPECT_TRUE(pf::isNotFound(pf::removeFile(a)));
}

TEST(platformFiles, truncateAppendAndNotFound) {
  tempDir dir("дописать");
  std::string p = dir.at("журнал.log");
  // The first round finds no file, so openAppend has to create it; the second must add after the
  // first line and not write over it.
  for (const char* line : {"раз\n", "два\n"}) {
    result<pf::file> f = pf::openAppend(p);
    ASSERT_FALSE(f.err) << f.err.message();
    ASSERT_FALSE(f.value.write(line, std::char_traits<char>::length(line)));
    ASSERT_FALSE(f.value.close());
  }
  EXPECT_EQ(readWhole(p), "раз\nдва\n");
  {
    // No explicit close here: the handle goes out of scope at the end of the block, before the
    // file is read back.
    result<pf::file> f = pf::createTruncate(p);
    ASSERT_FALSE(f.err);
    ASSERT_FALSE(f.value.write("x", 1));
  }
  EXPECT_EQ(readWhole(p), "x");

  // Missing file, missing folder and a file used as a folder all count as
  // not found.
  for (const std::string& missing : {dir.at("нет.txt"), dir.at("нет/файла.txt"), p + pathSeparator + "внутри"}) {
    // In the last path a regular file stands where a folder should be. POSIX systems report that
    // as ENOTDIR and not ENOENT, so isNotFound has to cover more than one system code for callers
    // to treat all three alike.
    result<pf::file> f = pf::openRead(missing);
    EXPECT_TRUE(pf::isNotFound(f.err)) << missing << ": " << f.err.message();
    EXPECT_TRUE(pf::isNotFound(pf::lstatEntry(missing).err)) << missing;
    EXPECT_TRUE(pf::isNotFound(pf::isReparsePoint(missing).err)) << missing;
  }
}

// A source that gives some bytes and then fails, as a cut download does.
class failingReader final : public reader {
 public:
  // Fails on the second call, not the first, so the consumer has already received data when the
  // error comes. The first call gives at most three bytes: a buffer of 4096 gets "xxx", a buffer
  // of 2 gets "xx".
  readResult read(char* buffer, std::size_t size) override {
    if (given_) return {0, newError("cut off")};
    given_ = true;
    const std::size_t n = std::min<std::size_t>(size, 3);
    std::fill_n(buffer, n, 'x');
    return {n, {}};
  }

 private:
  // Set by the first read and never cleared, so one object serves one attempt; the test makes a
  // new reader for each call that has to fail midway.
  bool given_ = false;
};

TEST(platformFiles, durableWritesNeverChangeAFileInPlace) {
  tempDir dir("надёжно");
  const std::string target = dir.at("настройка.txt");
  // Lists the folder afresh at each call. A set is used because the order of a directory listing
  // is not fixed.
  const auto names = [&] {
    std::vector<std::string> listed = pf::listDir(dir.path()).value;
    return std::set<std::string>(listed.begin(), listed.end());
  };

  stringReader first("первая");
  ASSERT_FALSE(pf::createSynced(target, first, 0600));
  EXPECT_EQ(readWhole(target), "первая");
  // An existing file is never taken over by a new one.
  stringReader again("другая");
  EXPECT_TRUE(pf::isAlreadyExists(pf::createSynced(target, again, 0600)));
  EXPECT_EQ(readWhole(target), "первая");

  // Replacing: the whole new content or, after a failed source, the old one,
  // and no temporary file in either case.
  stringReader second("вторая");
  ASSERT_FALSE(pf::replaceSynced(target, second, ".tmp-"));
  EXPECT_EQ(readWhole(target), "вторая");
  failingReader cut;
  // The reader's own error must come through with its text unchanged, so a caller can tell a
  // broken source from a failed disk write.
  EXPECT_EQ(pf::replaceSynced(target, cut, ".tmp-").message(), "cut off");
  EXPECT_EQ(readWhole(target), "вторая");
  // One name is left after a good and a failed replacement. A leftover temporary file would show
  // here as a second name starting with ".tmp-".
  EXPECT_EQ(names(), std::set<std::string>{"настройка.txt"});

  // A failed create-and-fill keeps what it wrote for the caller to dispose of.
  const std::string partial = dir.at("часть.tmp");
  failingReader cutAgain;
  EXPECT_EQ(pf::createSynced(partial, cutAgain, 0600).message(), "cut off");
  // Three bytes arrived before the source failed, and they stay in the file. Cleaning up after
  // createSynced is the caller's task, while replaceSynced clears away its own temporary file.
  EXPECT_EQ(readWhole(partial), "xxx");

  // Renaming over a file and syncing its folder.
  ASSERT_FALSE(pf::renameSynced(partial, target));
  EXPECT_EQ(readWhole(target), "xxx");
  // The partial file's name has to be gone too: the rename moves the file and leaves no copy
  // behind.
  EXPECT_EQ(names(), std::set<std::string>{"настройка.txt"});
}

TEST(platformFolders, makeListAndRemoveTrees) {
  tempDir dir("папки");
  std::string deep = dir.at("а/б/в");
  ASSERT_FALSE(pf::makeDirAll(deep));
  ASSERT_FALSE(pf::makeDirAll(deep));  // an existing folder is fine
  // makeDir is strict where makeDirAll is lenient: it reports an existing folder, and in the next
  // check it makes no missing parent. A caller that needs to know it made the folder itself can
  // rely on that.
  EXPECT_TRUE(pf::isAlreadyExists(pf::makeDir(deep)));
  EXPECT_TRUE(pf::isNotFound(pf::makeDir(dir.at("нет/такой"))));
  writeNew(joinPath(deep, "ё.txt"), "ё");
  writeNew(dir.at("а/Щит.bin"), "щ");

  result<std::vector<std::string>> names = pf::listDir(dir.at("а"));
  ASSERT_FALSE(names.err);
  EXPECT_EQ(std::set<std::string>(names.value.begin(), names.value.end()), (std::set<std::string>{"б", "Щит.bin"}));

  // An error is expected here, and the tree must survive it, since the next call is the one meant
  // to remove it with its contents.
  EXPECT_TRUE(pf::removeDir(dir.at("а")));  // not empty
  ASSERT_FALSE(pf::removeAll(dir.at("а")));
  EXPECT_TRUE(pf::isNotFound(pf::lstatEntry(dir.at("а")).err));
  EXPECT_FALSE(pf::removeAll(dir.at("а")));  // already gone
}

TEST(platformFolders, durableFoldersAndMoves) {
  tempDir dir("прочно");
  // Missing parents are made from the top down; what exists stays.
  std::vector<std::string> made;
  // Keeps only the "mkdir" reports and only the last part of each path, so other operations and
  // the random part of the temporary folder's name do not disturb the comparison.
  const pf::faultHook record = [&](const char* op, const std::string& path) {
    if (std::string(op) == "mkdir") made.push_back(baseName(path));
  };
  {
    // The hook is active until the block ends. Both calls run under it, so folders made twice
    // would be recorded twice.
    pf::faultScope scope(record);
    ASSERT_FALSE(pf::makeDirAllSynced(dir.at("а/б/в")));
    ASSERT_FALSE(pf::makeDirAllSynced(dir.at("а/б/в")));
  }
  // Three entries for two calls: the second found everything in place and made nothing. The order
  // shows that each parent was made before its child.
  EXPECT_EQ(made, (std::vector<std::string>{"а", "б", "в"}));
  dir.write("а/файл", "ф");
  // A regular file at the wanted path is not an existing folder, so the call may not report
  // success. The next line puts the file in the middle of the path, where any error will do.
  EXPECT_TRUE(pf::isAlreadyExists(pf::makeDirAllSynced(dir.at("а/файл"))));
  EXPECT_TRUE(pf::makeDirAllSynced(dir.at("а/файл/г")));

  // A held move, made durable; a taken name refuses it and changes nothing.
  auto from = pf::openFolder(dir.at("а"));
  auto to = pf::openFolder(dir.at("а/б/в"));
  ASSERT_FALSE(from.err || to.err);
  // Both ends are given as an open folder and a bare name, so no full path is looked up again
  // between opening the folders and moving the file.
  ASSERT_FALSE(pf::renameAtSynced(from.value, "файл", to.value, "перенесён"));
  EXPECT_EQ(dir.read("а/б/в/перенесён"), "ф");
  dir.write("а/второй", "2");
  EXPECT_TRUE(pf::isAlreadyExists(pf::renameAtSynced(from.value, "второй", to.value, "перенесён")));
  EXPECT_EQ(dir.read("а/второй"), "2");
  // The same held folder may serve as source and target; this is a plain rename within one folder.
  ASSERT_FALSE(pf::renameAtSynced(from.value, "второй", from.value, "третий"));
  EXPECT_EQ(dir.read("а/третий"), "2");
}

TEST(platformFolders, temporaryNamesAreFreshAndInside) {
  tempDir dir("временные");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    // The files are closed but not removed, so each round has to find a name that is free among
    // all the earlier ones.
    result<pf::tempFile> t = pf::createTemp(dir.path(), ".manifest-");
    ASSERT_FALSE(t.err) << t.err.message();
    EXPECT_EQ(parentDir(t.value.path), dir.path());
    std::string name = baseName(t.value.path);
    ASSERT_EQ(name.rfind(".manifest-", 0), 0u) << name;
    // The prefix ".manifest-" is 10 characters long, so the search starts right behind it and
    // finds a digit only in the generated part.
    EXPECT_NE(name.find_first_of("0123456789", 10), std::string::npos);
    // insert reports false for a name that is already in the set, so a repeated name fails here.
    EXPECT_TRUE(seen.insert(name).second);
    ASSERT_FALSE(t.value.f.close());
  }
  result<std::string> sub = pf::makeTempDir(dir.path(), ".prep-");
  ASSERT_FALSE(sub.err);
  EXPECT_EQ(pf::statEntry(sub.value).value.kind, pf::entryKind::directory);
}

// Client roots below a deep folder must work although the full paths pass
// the 260-character limit of the plain Win32 form.
TEST(platformFolders, pathsLongerThan260Characters) {
  tempDir dir("длинный");
  std::string deep = dir.path();
  while (deep.size() < 300) deep = joinPath(deep, "очень-длинное-имя-папки");
  ASSERT_GT(deep.size(), 260u);
  ASSERT_FALSE(pf::makeDirAll(deep));
  std::string file = joinPath(deep, "файл.txt");
  writeNew(file, "глубоко");
  EXPECT_EQ(readWhole(file), "глубоко");
  EXPECT_EQ(pf::lstatEntry(file).value.kind, pf::entryKind::regular);
  // Value and error are checked apart: a failed call could also leave a false value, which alone
  // would look like "not a link".
  EXPECT_FALSE(pf::isReparsePoint(deep).value);
  EXPECT_FALSE(pf::isReparsePoint(deep).err);
  result<pf::fileIdentity> id = pf::folderIdentity(deep);
  EXPECT_FALSE(id.err) << id.err.message();
  result<std::uint64_t> space = pf::freeSpace(deep);
  EXPECT_FALSE(space.err) << space.err.message();
  EXPECT_GT(space.value, 0u);
  EXPECT_FALSE(pf::probeExclusive(file));
  ASSERT_FALSE(pf::renameReplace(file, joinPath(deep, "другой.txt")));
  result<std::vector<std::string>> names = pf::listDir(deep);
  EXPECT_EQ(names.value, std::vector<std::string>{"другой.txt"});
  // Every level carries the same name, so removing the first one below the temporary folder takes
  // the whole chain with it.
  ASSERT_FALSE(pf::removeAll(joinPath(dir.path(), "очень-длинное-имя-папки")));
}

TEST(platformEntries, kindsAndIdentity) {
  tempDir dir("виды");
  dir.write("файл.txt", "x");
  dir.mkdir("папка");
  EXPECT_EQ(pf::lstatEntry(dir.at("файл.txt")).value.kind, pf::entryKind::regular);
  EXPECT_EQ(pf::lstatEntry(dir.at("папка")).value.kind, pf::entryKind::directory);
  EXPECT_EQ(pf::statEntry(dir.at("папка")).value.kind, pf::entryKind::directory);

  // One folder, two spellings: the same identity.
  result<pf::fileIdentity> a = pf::folderIdentity(dir.at("папка"));
  // Spells the folder with a "." step in the middle and a separator at the end. Comparing the
  // texts would call these two folders, which is why identity is asked of the file system.
  result<pf::fileIdentity> b = pf::folderIdentity(dir.path() + pathSeparator + "." + pathSeparator + "папка" + pathSeparator);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err) << b.err.message();
  EXPECT_EQ(a.value, b.value);
  // The parent must differ, or an identity that is the same for everything would pass the check
  // above.
  EXPECT_NE(a.value, pf::folderIdentity(dir.path()).value);
  EXPECT_EQ(pf::fileIdentityOf(dir.at("файл.txt")).value, pf::fileIdentityOf(dir.at("файл.txt")).value);
}

TEST(platformEntries, linksAreReparsePoints) {
  tempDir dir("ссылки");
  dir.write("цель/файл.txt", "цель");
  if (!dir.link("ссылка-папка", dir.at("цель"))) GTEST_SKIP() << "links cannot be made here";
  ASSERT_TRUE(dir.link("ссылка-файл", dir.at("цель/файл.txt")));

  // lstatEntry describes the link itself, while statEntry and fileIdentityOf go through it to the
  // target. The checks below hold the two views against each other.
  result<pf::entryInfo> folderLink = pf::lstatEntry(dir.at("ссылка-папка"));
  ASSERT_FALSE(folderLink.err);
  EXPECT_TRUE(folderLink.value.reparsePoint);
  EXPECT_TRUE(pf::isReparsePoint(dir.at("ссылка-папка")).value);
  // Following the link reaches the target folder.
  EXPECT_EQ(pf::statEntry(dir.at("ссылка-папка")).value.kind, pf::entryKind::directory);
  EXPECT_EQ(pf::fileIdentityOf(dir.at("ссылка-папка")).value, pf::fileIdentityOf(dir.at("цель")).value);

  if (test::underWine()) return;  // Wine shows a file link as a plain file
  result<pf::entryInfo> fileLink = pf::lstatEntry(dir.at("ссылка-файл"));
  ASSERT_FALSE(fileLink.err);
  EXPECT_TRUE(fileLink.value.reparsePoint);
  EXPECT_EQ(fileLink.value.kind, pf::entryKind::link);
  EXPECT_EQ(pf::statEntry(dir.at("ссылка-файл")).value.kind, pf::entryKind::regular);
}

TEST(platformFolders, removeAllNeverFollowsLinks) {
  if (test::underWine()) {
    GTEST_SKIP() << "under Wine DeleteFileW and RemoveDirectoryW act on a link's target; checked natively";
  }
  tempDir keep("сохранить");
  keep.write("данные/важное.txt", "важное");
  tempDir dir("удалить");
  // The targets lie in a separate temporary folder, so anything removed through a link would be
  // missing from it afterwards.
  ASSERT_TRUE(dir.link("дерево/ссылка-папка", keep.at("данные")));
  ASSERT_TRUE(dir.link("дерево/ссылка-файл", keep.at("данные/важное.txt")));
  ASSERT_FALSE(pf::removeAll(dir.at("дерево")));
  EXPECT_FALSE(dir.exists("дерево"));
  EXPECT_EQ(keep.read("данные/важное.txt"), "важное");
  // removeFile on a link removes the link alone.
  ASSERT_TRUE(dir.link("одна-ссылка", keep.at("данные/важное.txt")));
  ASSERT_FALSE(pf::removeFile(dir.at("одна-ссылка")));
  EXPECT_EQ(keep.read("данные/важное.txt"), "важное");
}

// Whether a folder grants nobody but its owner (natively: no group or other
// bits; on Windows: a protected DACL of exactly the user, SYSTEM and
// Administrators).
void expectPrivate(const std::string& path) {
#ifdef _WIN32
  // Wine keeps no security descriptor of a file and shows a made-up one:
  // only a real Windows can show what the folder was created with.
  if (test::underWine()) return;
  // The DACL pointer points into the security descriptor and has no memory of its own. Only the
  // descriptor is freed, and the DACL must not be used after that.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &sd),
            ERROR_SUCCESS)
      << path;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  // A protected DACL takes no inheritable entries from the parent folder. Without this flag the
  // rights granted further up could still reach the new folder.
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << path << ": inherits from its parent";
  ASSERT_NE(dacl, nullptr) << path << ": no DACL grants everybody everything";
  EXPECT_EQ(dacl->AceCount, 3) << path;
  LocalFree(sd);
#else
  // lstat looks at the entry itself, so a link put in the folder's place would be judged by its
  // own mode and not by its target's.
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask 077 keeps the group and other bits: mode 0700 gives 0 and passes, mode 0750 gives 050
  // and fails.
  EXPECT_EQ(st.st_mode & 077, 0u) << path;
#endif
}

TEST(platformHeldFolders, workRelativeToTheHandleAndRefuseLinks) {
  tempDir dir("держим");
  dir.write("папка/файл.txt", "содержимое");
  auto top = pf::openFolder(dir.at("папка"));
  ASSERT_FALSE(top.err) << top.err.message();

  // Made fresh and private; a second time it exists.
  ASSERT_FALSE(top.value.makeFolder("новая"));
  expectPrivate(dir.at("папка/новая"));
  EXPECT_TRUE(pf::isAlreadyExists(top.value.makeFolder("новая")));
  auto made = pf::makeTempDir(dir.at("папка"), "work-");
  ASSERT_FALSE(made.err) << made.err.message();
  expectPrivate(made.value);

  // Create, read, rename between two held folders, remove.
  auto inner = top.value.openFolder("новая");
  ASSERT_FALSE(inner.err) << inner.err.message();
  {
    auto f = inner.value.createFile("записка.txt");
    ASSERT_FALSE(f.err) << f.err.message();
    ASSERT_FALSE(f.value.write("abc", 3));
    ASSERT_FALSE(f.value.close());
  }
  EXPECT_TRUE(pf::isAlreadyExists(inner.value.createFile("записка.txt").err));
  ASSERT_FALSE(pf::renameAt(inner.value, "записка.txt", top.value, "перенесена.txt"));
  EXPECT_EQ(dir.read("папка/перенесена.txt"), "abc");
  EXPECT_TRUE(pf::isNotFound(inner.value.openFile("записка.txt").err));
  // A taken name is refused within one folder as well. The read of "файл.txt" further down shows
  // that the source stayed where it was.
  EXPECT_TRUE(pf::isAlreadyExists(pf::renameAt(top.value, "файл.txt", top.value, "перенесена.txt")));
  ASSERT_FALSE(top.value.removeFile("перенесена.txt"));
  EXPECT_FALSE(dir.exists("папка/перенесена.txt"));
  EXPECT_EQ(dir.read("папка/файл.txt"), "содержимое");

  // Links: refused as folders, never created through, never opened.
  dir.write("цель/там.txt", "там");
  if (!dir.link("папка/ссылка", dir.at("цель"))) GTEST_SKIP() << "links cannot be made here";
  EXPECT_TRUE(top.value.openFolder("ссылка").err);
  EXPECT_TRUE(pf::openFolder(dir.at("папка/ссылка")).err);
  EXPECT_TRUE(top.value.makeFolder("ссылка"));
  if (test::underWine()) return;  // file links and dangling links are invisible to Wine
  // The link's target does not exist. A plain creating open would follow the link and make the
  // file there, outside the held folder, so the target is checked as well as the error.
  ASSERT_TRUE(dir.link("папка/висячая", dir.at("цель/нет.txt")));
  EXPECT_TRUE(top.value.createFile("висячая").err);
  EXPECT_FALSE(dir.exists("цель/нет.txt")) << "nothing created at the link's target";
  ASSERT_TRUE(dir.link("папка/на-файл", dir.at("цель/там.txt")));
  EXPECT_TRUE(top.value.openFile("на-файл").err);
  EXPECT_TRUE(pf::createExclusive(dir.at("папка/висячая")).err);
  EXPECT_FALSE(dir.exists("цель/нет.txt"));
}

TEST(platformHeldFolders, aFolderSwappedAfterItWasOpenedIsNotFollowed) {
  if (test::underWine()) GTEST_SKIP() << "under Wine a handle is resolved by its path; checked natively";
  tempDir dir("подмена");
  dir.write("источник/файл.txt", "данные");
  dir.mkdir("цель");
  tempDir outside("снаружи");
  auto from = pf::openFolder(dir.at("источник"));
  auto to = pf::openFolder(dir.at("цель"));
  ASSERT_FALSE(from.err);
  ASSERT_FALSE(to.err);
  // Both handles are already open. The real target folder moves to another name and a link to an
  // outside folder takes its old one, so a rename that looked the path up again would land
  // outside.
  ASSERT_FALSE(pf::renameNoReplace(dir.at("цель"), dir.at("цель-настоящая")));
  if (!dir.link("цель", outside.path())) GTEST_SKIP() << "links cannot be made here";
  ASSERT_FALSE(pf::renameAt(from.value, "файл.txt", to.value, "файл.txt"));
  EXPECT_EQ(dir.read("цель-настоящая/файл.txt"), "данные");
  EXPECT_TRUE(pf::listDir(outside.path()).value.empty());
}

TEST(platformHeldFolders, entriesAreLookedAtListedAppendedAndRemovedByHandle) {
  tempDir dir("записи");
  tempDir outside("чужое");
  outside.write("ценное.txt", "ценное");
  outside.write("каталог/внутри.txt", "внутри");
  dir.write("склад/свой.bin", "own!");
  dir.write("склад/вложенная/глубже/файл.bin", "глубоко");
  auto store = pf::openFolder(dir.at("склад"));
  ASSERT_FALSE(store.err) << store.err.message();

  auto own = store.value.statEntry("свой.bin");
  ASSERT_FALSE(own.err) << own.err.message();
  EXPECT_EQ(own.value.kind, pf::entryKind::regular);
  // "own!" is four ASCII characters, so four bytes. It grows to five with the "+" appended below.
  EXPECT_EQ(own.value.size, 4);
  EXPECT_EQ(own.value.links, 1u);
  EXPECT_TRUE(pf::isNotFound(store.value.statEntry("нет.bin").err));

  // Appending: only a regular file with one name that may be written.
  {
    auto f = store.value.openAppend("свой.bin");
    ASSERT_FALSE(f.err) << f.err.message();
    ASSERT_FALSE(f.value.write("+", 1));
    ASSERT_FALSE(f.value.close());
  }
  EXPECT_EQ(dir.read("склад/свой.bin"), "own!+");
  // A second name for a file outside the store. Appending under this name would change the outside
  // file, and the link count of 2 is what gives it away, since a hard link otherwise looks like
  // any regular file.
  ASSERT_TRUE(dir.hardLink("склад/второе-имя.bin", outside.at("ценное.txt")));
  auto twice = store.value.statEntry("второе-имя.bin");
  ASSERT_FALSE(twice.err) << twice.err.message();
  EXPECT_EQ(twice.value.links, 2u);
  auto appended = store.value.openAppend("второе-имя.bin");
  EXPECT_TRUE(pf::isLinkRefused(appended.err)) << appended.err.message();
  EXPECT_TRUE(pf::isNotFound(store.value.openAppend("нет.bin").err));
  EXPECT_TRUE(store.value.openAppend("вложенная").err);
  dir.write("склад/только-чтение.bin", "ro");
  ASSERT_TRUE(test::makeReadOnly(dir.at("склад/только-чтение.bin")));
  EXPECT_TRUE(store.value.openAppend("только-чтение.bin").err);

  const bool links = dir.link("склад/на-каталог", outside.at("каталог"));
  ASSERT_TRUE(links);
  auto folderLink = store.value.statEntry("на-каталог");
  ASSERT_FALSE(folderLink.err) << folderLink.err.message();
  EXPECT_EQ(folderLink.value.kind, pf::entryKind::link);
  EXPECT_TRUE(folderLink.value.reparsePoint);
  if (!test::underWine()) {
    ASSERT_TRUE(dir.link("склад/на-файл", outside.at("ценное.txt")));
    auto fileLink = store.value.statEntry("на-файл");
    ASSERT_FALSE(fileLink.err) << fileLink.err.message();
    EXPECT_EQ(fileLink.value.kind, pf::entryKind::link);
    EXPECT_TRUE(pf::isLinkRefused(store.value.openAppend("на-файл").err));
  }

  auto names = store.value.list();
  ASSERT_FALSE(names.err) << names.err.message();
  std::set<std::string> listed(names.value.begin(), names.value.end());
  for (const char* n : {"свой.bin", "вложенная", "второе-имя.bin", "только-чтение.bin", "на-каталог"}) {
    EXPECT_EQ(listed.count(n), 1u) << n;
  }
  // Reading a directory moves a position that belongs to the open handle. A second listing that
  // did not start over would come back short or empty.
  EXPECT_EQ(store.value.list().value.size(), names.value.size()) << "a second listing starts again";

  // Removal: the entry itself, never what a link or another name reaches.
  EXPECT_FALSE(store.value.removeTree("нет.bin"));
  ASSERT_FALSE(store.value.removeTree("вложенная"));
  // Only this name goes. The file lives on under its outside name, which the reads near the end
  // confirm.
  ASSERT_FALSE(store.value.removeTree("второе-имя.bin"));
  // The read-only mark stops appending but must not stop removal.
  ASSERT_FALSE(store.value.removeTree("только-чтение.bin"));
  ASSERT_FALSE(store.value.removeTree("свой.bin"));
  if (test::underWine()) {
    // Wine opens a Unix link at its target: removing through it would
    // remove the target, so the link stays and is refused by name.
    EXPECT_TRUE(pf::isLinkRefused(store.value.removeTree("на-каталог")));
    EXPECT_TRUE(dir.exists("склад/на-каталог"));
  } else {
    ASSERT_FALSE(store.value.removeTree("на-каталог"));
    ASSERT_FALSE(store.value.removeTree("на-файл"));
    EXPECT_TRUE(store.value.list().value.empty());
  }
  EXPECT_EQ(outside.read("ценное.txt"), "ценное");
  EXPECT_EQ(outside.read("каталог/внутри.txt"), "внутри");

  dir.mkdir("склад/пустая");
  ASSERT_FALSE(store.value.removeFolder("пустая"));
  EXPECT_FALSE(dir.exists("склад/пустая"));
}

TEST(platformNames, nulCharacterIsRefusedNotTruncated) {
  tempDir dir("ноль");
  dir.write("a", "существует");
  // The string holds the NUL and the "b" behind it, but a C interface stops at the NUL. It would
  // see the path of "a", a file that exists, and answer for the wrong one.
  std::string withNul = dir.at("a") + std::string(1, '\0') + "b";
  EXPECT_TRUE(pf::checkName(withNul));
  EXPECT_FALSE(pf::checkName(dir.at("a")));
  // Without the check the name would be cut at the NUL and find "a".
  EXPECT_TRUE(pf::lstatEntry(withNul).err);
  EXPECT_TRUE(pf::openRead(withNul).err);
  EXPECT_TRUE(pf::isReparsePoint(withNul).err);
  EXPECT_TRUE(pf::driveType(withNul).err);
  EXPECT_TRUE(pf::createNamedLock("имя" + std::string(1, '\0')).err);
}

TEST(platformLocks, namedLockIsNotReentrant) {
  // The process id keeps parallel runs from refusing each other's locks.
  std::string name = "Global\\KestrovaTest-" + std::to_string(ownPid()) + "-замок";
  result<std::unique_ptr<pf::lockHandle>> first = pf::createNamedLock(name);
  ASSERT_FALSE(first.err) << first.err.message();
  // Asked again by the same thread of the same process. A lock that counts its owner's entries
  // would grant it; this one has to say the name is taken and hand out no handle.
  result<std::unique_ptr<pf::lockHandle>> second = pf::createNamedLock(name);
  EXPECT_TRUE(pf::isAlreadyExists(second.err)) << second.err.message();
  EXPECT_FALSE(second.value);
  // Another name is another lock.
  EXPECT_FALSE(pf::createNamedLock(name + "-2").err);
  // Destroying the handle is what releases the lock, so the same name can be taken again on the
  // next line.
  first.value.reset();
  EXPECT_FALSE(pf::createNamedLock(name).err);
}

#ifndef _WIN32
// Lock files live in a folder of the user's own: the runtime folder when it
// is private, else one below the home folder; never a folder that another
// user could make first.
TEST(platformLocks, lockFilesLiveWhereOnlyTheUserCanMakeThem) {
  struct envVar {
    std::string name;
    // Empty when the variable was not set at all, which differs from being set to an empty text:
    // the destructor removes the variable in the first case and restores it in the second.
    std::optional<std::string> saved;
    envVar(std::string n, const std::string& value) : name(std::move(n)) {
      // The old value is copied before setenv runs, because the pointer from getenv may not
      // outlive a change to the variable.
      if (const char* v = std::getenv(name.c_str())) saved = v;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~envVar() {
      if (saved) {
        ::setenv(name.c_str(), saved->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  };
  // Declared before the two variables and so destroyed after them: the environment is restored
  // before the folders it pointed to are removed.
  test::tempDir runtime("среда");
  test::tempDir home("дом");
  envVar r("XDG_RUNTIME_DIR", runtime.path());
  envVar h("HOME", home.path());
  const std::string name = "Global\\KestrovaTest-" + std::to_string(ownPid()) + "-место";
  // The lock's name becomes one file name, with every byte outside the plain set written as % and
  // two hex digits. The backslash turns into %5C, so it cannot act as a separator, and "м" is the
  // two bytes D0 BC, hence %D0%BC.
  const std::string file = "Global%5CKestrovaTest-" + std::to_string(ownPid()) + "-" + "%D0%BC%D0%B5%D1%81%D1%82%D0%BE.lock";
  struct placeCase {
    const char* name;
    mode_t runtimeMode;
    std::string folder;
  };
  for (const placeCase& c : std::vector<placeCase>{
           {"a private runtime folder", 0700, joinPath(runtime.path(), "kestrova-locks")},
           {"a runtime folder others may write: the home folder's cache", 0777,
            joinPath(joinPath(home.path(), ".cache"), "kestrova", "locks")}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(runtime.path().c_str(), c.runtimeMode), 0);
    // Held until the end of the round, so the folder and the file can be examined, and the second
    // request refused, while the lock is in force.
    auto lock = pf::createNamedLock(name);
    ASSERT_FALSE(lock.err) << lock.err.message();
    struct stat st {};
    ASSERT_EQ(::lstat(c.folder.c_str(), &st), 0) << c.folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(joinPath(c.folder, file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(pf::isAlreadyExists(pf::createNamedLock(name).err));
  }
  // A lock folder that others may write into is not used.
  ASSERT_EQ(::chmod(joinPath(joinPath(home.path(), ".cache"), "kestrova", "locks").c_str(), 0777), 0);
  // The runtime folder still has mode 0777 from the last case, so the choice falls on the home
  // folder's cache, whose lock folder is now open to others as well. No place is left, and the
  // call must fail instead of using either.
  EXPECT_TRUE(pf::createNamedLock(name + "-2").err);
  ::chmod(runtime.path().c_str(), 0700);
}
#endif

TEST(platformSystem, processesAndPaths) {
  result<std::string> self = pf::executablePath();
  ASSERT_FALSE(self.err);
  EXPECT_TRUE(isAbsolutePath(self.value)) << self.value;

  result<std::vector<pf::processEntry>> list = pf::listProcesses();
  ASSERT_FALSE(list.err) << list.err.message();
  std::uint32_t me = ownPid();
  bool found = false;
  for (const pf::processEntry& p : list.value) {
    if (p.pid == me) {
      found = true;
      // The process list gives a bare file name and no path, so only the last part of the
      // executable's path is compared.
      EXPECT_EQ(p.exe, baseName(self.value));
    }
  }
  EXPECT_TRUE(found);
  result<std::string> image = pf::processImagePath(me);
  ASSERT_FALSE(image.err) << image.err.message();
  // The two calls may spell the path differently, so the file's identity is compared and not the
  // text.
  EXPECT_EQ(pf::fileIdentityOf(image.value).value, pf::fileIdentityOf(self.value).value);
  EXPECT_TRUE(pf::processImagePath(0xFFFFFFF0u).err);

  result<std::string> relative = pf::fullPath("клиент/../игра");
  ASSERT_FALSE(relative.err);
  // The ".." removes "клиент", and the rest is placed below the current directory:
  // "клиент/../игра" becomes "игра" there. This test makes neither folder.
  EXPECT_TRUE(samePath(relative.value, joinPath(pf::currentDirectory(), "игра"))) << relative.value;

  tempDir dir("диск");
  result<unsigned> type = pf::driveType(
#ifdef _WIN32
      volumeName(dir.path()) + "\\"
#else
      dir.path()
#endif
  );
  ASSERT_FALSE(type.err);
  EXPECT_EQ(type.value, 3u);
}

// Changes report to the hook of their own thread's scope only: another
// thread's changes, those of an inner scope without a hook and those after
// the scope are not seen.
TEST(platformFaults, changesReportToTheHookOfTheirScope) {
  tempDir dir("сбои");
  std::vector<std::string> seen;
  // Notes the operation and the last part of the path. Results of several calls below are ignored
  // on purpose, as the order of the reports is what counts.
  const pf::faultHook record = [&](const char* op, const std::string& path) {
    seen.push_back(std::string(op) + " " + baseName(path));
  };
  {
    pf::faultScope scope(record);
    writeNew(dir.at("а"), "1");
    pf::renameReplace(dir.at("а"), dir.at("б"));
    pf::makeDir(dir.at("в"));
    // The hook belongs to the thread that opened the scope, so this folder is made but not
    // recorded. Joining at once ends the thread before the next step.
    std::thread([&] { ASSERT_FALSE(pf::makeDir(dir.at("чужая"))); }).join();
    {
      const pf::faultHook none;
      // An inner scope replaces the outer hook even when its own is empty. The outer hook is back
      // when this block ends, which is why the removal of "тихо" is reported although its making
      // was not.
      pf::faultScope quiet(none);
      ASSERT_FALSE(pf::makeDir(dir.at("тихо")));
    }
    pf::removeDir(dir.at("тихо"));
    pf::removeDir(dir.at("в"));
    pf::removeFile(dir.at("б"));
  }
  ASSERT_FALSE(pf::makeDir(dir.at("после")));
  // Six reports. Writing, syncing and closing the new file add nothing to its "create", and a
  // rename reports the old name, "а", not the new one.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"create а", "rename а", "mkdir в", "rmdir тихо", "rmdir в", "remove б"}));
}

#ifdef _WIN32
// The short names this system makes for long names are never names the
// catalog rules take as a file's own, so no catalog can reach a long-named
// file (a player's settings) through its short name.
TEST(platformNames, shortNamesTheSystemMakesAreRefused) {
  test::tempDir dir("короткие");
  int shortened = 0;
  for (const char* name : {"WindowsInfo.ini", "ChatFilter.ini", "Interface.xdat", "a b.ini", "Шрифт большой.utx",
                           "ab.longextension", "windowsinfo2.ini", "windowsinfo3.ini", "windowsinfo4.ini",
                           "windowsinfo5.ini", "windowsinfo6.ini"}) {
    const std::string path = dir.at(name);
    stringReader content("x");
    ASSERT_FALSE(pf::createSynced(path, content)) << path;
    wchar_t buffer[MAX_PATH] = {};
    // GetShortPathNameW returns 0 on failure and the size it needs when the buffer is too small.
    // Both cases are ruled out below before the first n characters are used.
    const DWORD n = GetShortPathNameW(wide(path).c_str(), buffer, MAX_PATH);
    ASSERT_GT(n, 0u) << name << ": " << GetLastError();
    ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
    const std::string shortName = baseName(narrow(std::wstring_view(buffer, n)));
    // A name that already fits the short form comes back as itself and proves nothing about
    // made-up names, so it is not counted.
    if (samePath(shortName, name)) continue;  // no short name of its own
    ++shortened;
    EXPECT_FALSE(ownFileName(shortName)) << name << " -> " << shortName;
  }
  // Without this count the test would pass on a volume where short names are switched off, having
  // checked nothing.
  EXPECT_GT(shortened, 0) << "the volume makes no short names";
}

TEST(wideText, roundTripsAndErrorTexts) {
  const std::string texts[] = {"", "ascii", "Клиент Duskmoore", "𝄞 музыка", "\xed\xa0\x80"};  // the last: a lone surrogate
  // The text must survive UTF-8 to UTF-16 and back byte for byte, the lone surrogate included, so
  // that a Windows file name with such a unit can still be reached.
  for (const std::string& t : texts) EXPECT_EQ(narrow(wide(t)), t);
  // The character lies beyond U+FFFF, so UTF-16 needs a surrogate pair: two units for one
  // character.
  EXPECT_EQ(wide("𝄞").size(), 2u);
  EXPECT_EQ(wide("\xff"), L"\xFFFD");  // not UTF-8
  // Bad input means the same as everywhere else in the program.
  for (const char* bad : {"\xE2\x82", "\xC0\xAF", "a\xF4\x90\x80\x80" "b", "\x80\x80"}) {
    // The inputs are a sequence cut short, an overlong slash, a code point above U+10FFFF and two
    // stray continuation bytes. Both routes must replace them alike, or one name would read
    // differently in two parts of the program.
    EXPECT_EQ(narrow(wide(bad)), sanitizeUtf8(bad)) << bad;
  }
  std::wstring lone = L"a";
  // The other direction: a low surrogate without its high half, starting from the wide side.
  lone += static_cast<wchar_t>(0xDC00);
  EXPECT_EQ(wide(narrow(lone)), lone);

  std::string text = windowsErrorText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(text.empty());
  // Windows ends its message texts with a full stop and a line break. Both have to be cut so the
  // text can stand inside a longer sentence.
  EXPECT_NE(text.back(), '.');
  EXPECT_NE(text.back(), '\n');
  // ERROR_ACCESS_DENIED is 5, and the code must still be readable from the error object after it
  // was made into one.
  EXPECT_EQ(systemCode(windowsError(ERROR_ACCESS_DENIED)), 5);
}
#endif

}  // namespace
}  // namespace kestrova
