// Hashing a client folder several files at once: the verdicts, the first
// failure, the scan's changes and its progress reports are those of a walk
// that looks at one file after the other, on a table of damaged folders; a
// cancelled pass stops; the pool of one runs on the caller's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <tuple>

#include "core/client_rules.h"
#include "core/hash_pool.h"
#include "core/verify.h"
#include "guard_fixture.h"
#include "update/plan.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kestrova {
namespace {

using guardtest::en;
using guardtest::ru;
using test::tempDir;

// How a pass chooses its pool.
struct mode {
  const char* name;
  hashPoolSettings pool;

  bool seeks() const { return pool.seekPenalty.value_or(false); }
  // Settings whose passes choose their pool so.
  options opts() const {
    options o;
    o.hashPool = pool;
    return o;
  }
};
// One file after the other first: the others are compared with it.
const mode modes[] = {
    {"one after the other", {1, false}}, {"eight at once", {8, false}}, {"eight, drive that seeks", {8, true}}};

#ifndef _WIN32
// Drops a file from the page cache, so that reading it needs the drive.
void evict(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}
#endif

// A client folder whose catalog lists the twelve required files, 28 more of
// sizes around the 32 KiB read (some empty, some several reads long), a
// preserved file and two obsolete entries.
struct bigClient : guardtest::installedClient {
  bigClient() : installedClient({}, {}, "пул-хеширования") {
    for (int i = 0; i < 28; ++i) {
      std::string folder = i % 2 == 0 ? "SysTextures" : "Sounds";
      std::string path = folder + "/файл-" + std::to_string(i) + ".dat";
      std::size_t size = i % 7 == 0 ? 0 : static_cast<std::size_t>(i) * 9 * 1024 + 17;
      std::string content(size, static_cast<char>('a' + i % 26));
      for (std::size_t k = 0; k < content.size(); k += 4093) content[k] = static_cast<char>(k);
      dir.write("Клиент Duskmoore/" + path, content);
      updateFile f;
      f.Path = path;
      f.SHA256 = sha256Hex(content);
      f.Size = static_cast<std::int64_t>(content.size());
      f.Policy = "required";
      files.push_back(f);
    }
    updateFile preserved;
    preserved.Path = "System-ru/Vorhaven_InterfaceUI.ini";
    preserved.SHA256 = sha256Hex("как выпущено");
    preserved.Policy = "preserve_existing";
    files.push_back(preserved);
    write(preserved.Path, "настройки игрока");
    std::vector<updateFile> obsolete(2);
    obsolete[0].Path = "System-ru/l2eguard.dll";
    obsolete[0].SHA256 = sha256Hex("старый");
    obsolete[1].Path = "Sounds/прежний.ogg";
    obsolete[1].SHA256 = sha256Hex("прежний");
    manifest = guardtest::manifestOf(files, obsolete);
  }
  void evictAll() const {
#ifndef _WIN32
    for (const updateFile& f : files) evict(at(f.Path));
#endif
  }
};

using reportRow = std::tuple<std::string, std::string, int, int, int, std::int64_t>;

// Everything a scan and a verification tell about a folder in one mode.
struct outcome {
  std::string verified;  // error texts, Russian and English
  std::string scanned;
  std::vector<std::string> visited;
  std::vector<fileChange> changes;
  std::vector<reportRow> reports;
};

outcome lookAt(const bigClient& c, const mode& m) {
  const options opts = m.opts();
  if (m.seeks()) c.evictAll();
  outcome o;
  error v = verifyInstalled(context::background(), c.root, c.manifest, opts,
                            [&](const std::string& path) { o.visited.push_back(path); });
  o.verified = v ? ru(v) + "\n" + en(v) : "";
  if (m.seeks()) c.evictAll();
  auto scan = buildPlan(context::background(), c.root, "конверт", [&](const updateProgress& p) {
    o.reports.emplace_back(p.Phase, p.Path, p.Checked, p.Total, p.Pending, p.Bytes);
  }, c.manifest, opts);
  o.scanned = scan.err ? ru(scan.err) + "\n" + en(scan.err) : "";
  o.changes = scan.value.plan.Changes;
  return o;
}

TEST(hashPass, damagedFoldersGiveTheVerdictsOfAWalkFileByFile) {
  struct damage {
    const char* name;
    std::function<bool(bigClient&)> apply;  // false: not possible here
    std::function<std::string(const bigClient&)> verdict;
    std::size_t changes;
  };
  auto repair = [](const char* path) {
    return [path](const bigClient&) { return std::string("нужна проверка и обновление: ") + path; };
  };
  const damage table[] = {
      {"intact", [](bigClient&) { return true; }, [](const bigClient&) { return std::string(); }, 0},
      {"missing file",
       [](bigClient& c) { return !platform::removeFile(c.at("SysTextures/файл-10.dat")); },
       repair("SysTextures/файл-10.dat"), 1},
      {"changed file", [](bigClient& c) { c.write("Sounds/файл-13.dat", "другое"); return true; },
       repair("Sounds/файл-13.dat"), 1},
      {"changed only in its last read",
       [](bigClient& c) {
         std::string content = c.dir.read("Клиент Duskmoore/Sounds/файл-27.dat");
         content.back() = static_cast<char>(content.back() ^ 1);
         c.write("Sounds/файл-27.dat", content);
         return true;
       },
       repair("Sounds/файл-27.dat"), 1},
      {"folder at a file path",
       [](bigClient& c) {
         c.dir.mkdir("Клиент Duskmoore/Sounds/файл-5.dat.tmp");
         return !platform::removeFile(c.at("Sounds/файл-5.dat")) &&
                !platform::renameNoReplace(c.at("Sounds/файл-5.dat.tmp"), c.at("Sounds/файл-5.dat"));
       },
       [](const bigClient& c) { return "ожидался обычный файл: " + c.at("Sounds/файл-5.dat"); }, 0},
      {"linked folder",
       [](bigClient& c) {
         c.dir.mkdir("копия");
         return !platform::renameNoReplace(c.at("SysTextures"), c.dir.at("копия/SysTextures")) &&
                c.dir.link("Клиент Duskmoore/SysTextures", c.dir.at("копия/SysTextures"));
       },
       [](const bigClient& c) { return "ссылки и reparse points не поддерживаются: " + c.at("SysTextures"); }, 0},
      {"several at once, the first in catalog order wins",
       [](bigClient& c) {
         c.write("Sounds/файл-25.dat", "изменён");
         c.dir.mkdir("Клиент Duskmoore/SysTextures/файл-16.dat.tmp");
         return !platform::removeFile(c.at("SysTextures/файл-16.dat")) &&
                !platform::renameNoReplace(c.at("SysTextures/файл-16.dat.tmp"), c.at("SysTextures/файл-16.dat")) &&
                !platform::removeFile(c.at("System-eu/L2.ini"));
       },
       repair("System-eu/L2.ini"), 0},
      {"preserved file missing, obsolete file left",
       [](bigClient& c) {
         c.write("Sounds/прежний.ogg", "прежний");
         return !platform::removeFile(c.at("System-ru/Vorhaven_InterfaceUI.ini"));
       },
       repair("System-ru/Vorhaven_InterfaceUI.ini"), 2},
      {"obsolete file left in an unknown version",
       [](bigClient& c) {
         c.write("System-ru/l2eguard.dll", "чужой");
         c.write("SysTextures/файл-2.dat", "изменён");
         return true;
       },
       repair("SysTextures/файл-2.dat"), 1},
  };

  for (const damage& d : table) {
    SCOPED_TRACE(d.name);
    bigClient c;
    if (!d.apply(c)) {
      ADD_FAILURE() << "cannot damage the folder this way here";
      continue;
    }
    std::string verdict = d.verdict(c);
    outcome first = lookAt(c, modes[0]);
    EXPECT_EQ(first.verified.substr(0, first.verified.find('\n')), verdict);
    if (first.scanned.empty()) {
      EXPECT_EQ(first.changes.size(), d.changes);
    }
    for (const mode& m : modes) {
      SCOPED_TRACE(m.name);
      outcome o = lookAt(c, m);
      EXPECT_EQ(o.verified, first.verified);
      EXPECT_EQ(o.visited, first.visited);
      EXPECT_EQ(o.scanned, first.scanned);
      EXPECT_EQ(o.changes, first.changes);
      EXPECT_EQ(o.reports, first.reports);
    }
  }
}

TEST(hashPass, scanStopsAtTheFirstFailureInCatalogOrder) {
  // The scan turns damage into changes; what stops it is a file it cannot
  // hash, or an obsolete file it does not know, whichever comes first.
  bigClient c;
  c.write("Sounds/файл-3.dat", "изменён");
  c.write("System-ru/l2eguard.dll", "чужой");
  for (const mode& m : modes) {
    SCOPED_TRACE(m.name);
    outcome o = lookAt(c, m);
    EXPECT_EQ(o.scanned.substr(0, o.scanned.find('\n')),
              "неизвестная версия прежнего файла System-ru/l2eguard.dll; сохраните его вне клиента перед повтором");
    // Every catalog file was reported, in order, before the obsolete ones.
    ASSERT_EQ(o.reports.size(), c.manifest.Files.size());
    for (std::size_t i = 0; i < o.reports.size(); ++i) {
      EXPECT_EQ(std::get<1>(o.reports[i]), c.manifest.Files[i].Path);
      EXPECT_EQ(std::get<2>(o.reports[i]), static_cast<int>(i));
    }
  }
  c.dir.mkdir("Клиент Duskmoore/System-ru/Interface.u.tmp");
  ASSERT_FALSE(platform::removeFile(c.at("System-ru/Interface.u")));
  ASSERT_FALSE(platform::renameNoReplace(c.at("System-ru/Interface.u.tmp"), c.at("System-ru/Interface.u")));
  for (const mode& m : modes) {
    SCOPED_TRACE(m.name);
    outcome o = lookAt(c, m);
    EXPECT_EQ(o.scanned.substr(0, o.scanned.find('\n')), "ожидался обычный файл: " + c.at("System-ru/Interface.u"));
    EXPECT_EQ(o.reports.size(), 3u);  // Path names the file that failed
  }
}

TEST(hashPass, cancellationMidPassEndsIt) {
  tempDir dir("отмена-пула");
  std::string root = dir.at("Клиент");
  test::makeClientRoot(root);
  std::vector<updateFile> files = guardtest::requiredEntries();
  guardtest::installEntries(root, files);
  const std::string block(4 * 1024 * 1024, 'z');
  for (int i = 0; i < 24; ++i) {
    updateFile f;
    f.Path = "SysTextures/большой-" + std::to_string(i) + ".utx";
    std::string content = block + std::to_string(i);
    dir.write("Клиент/" + f.Path, content);
    f.SHA256 = sha256Hex(content);
    f.Size = static_cast<std::int64_t>(content.size());
    files.push_back(f);
  }
  updateManifest m = guardtest::manifestOf(files);
  for (const mode& mo : modes) {
    SCOPED_TRACE(mo.name);
    const options opts = mo.opts();
    cancelableContext run = withCancel(context::background());
    int seen = 0;
    error e = verifyInstalled(run.ctx, root, m, opts, [&](const std::string&) {
      if (++seen == 15) run.cancel();
    });
    EXPECT_TRUE(is(e, errCanceled)) << e.message();
    EXPECT_EQ(seen, 15);

    cancelableContext scan = withCancel(context::background());
    std::vector<int> checked;
    auto r = buildPlan(scan.ctx, root, "", [&](const updateProgress& p) {
      checked.push_back(p.Checked);
      if (checked.size() == 16) scan.cancel();
    }, m, opts);
    EXPECT_TRUE(is(r.err, errCanceled)) << r.err.message();
    ASSERT_EQ(checked.size(), 16u);
    for (std::size_t i = 0; i < checked.size(); ++i) EXPECT_EQ(checked[i], static_cast<int>(i));
  }
}

TEST(hashPass, resultsComeInOrderWhateverOrderTheyFinishIn) {
  constexpr std::size_t count = 40;
  std::atomic<int> looks{0};
  hashPass pass(context::background(), ".", count, [&](const hashJob& job) -> result<fileSeen> {
    ++looks;
    // Later files finish first.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * ((count - job.index) % 7)));
    if (job.index == 31) return {{}, newError("ошибка " + std::to_string(job.index))};
    return {{job.index % 5 == 0, std::to_string(job.index)}, {}};
  }, {6, false});
  EXPECT_EQ(pass.workers(), 6u);
  for (std::size_t i = 0; i < 31; ++i) {
    result<fileSeen> r = pass.next();
    ASSERT_FALSE(r.err) << i;
    EXPECT_EQ(r.value.digest, std::to_string(i));
    EXPECT_EQ(r.value.kept, i % 5 == 0);
  }
  EXPECT_EQ(pass.next().err.message(), "ошибка 31");
}

TEST(hashPass, poolOfOneLooksOnTheCallersThreadAndOnlyWhenAsked) {
  std::vector<std::size_t> looked;
  std::thread::id caller = std::this_thread::get_id();
  hashPass pass(context::background(), ".", 5, [&](const hashJob& job) -> result<fileSeen> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    looked.push_back(job.index);
    return {};
  }, {1, std::nullopt});
  EXPECT_EQ(pass.workers(), 0u);
  EXPECT_TRUE(looked.empty());
  ASSERT_FALSE(pass.next().err);
  ASSERT_FALSE(pass.next().err);
  EXPECT_EQ(looked, (std::vector<std::size_t>{0, 1}));

  // A drive that seeks and a system that cannot tell cached files: one at a time.
  const hashPoolSettings seeking{0, true};
  EXPECT_EQ(hashWorkers(".", 100, seeking), platform::tellsInMemory() ? std::min(platform::processorCount(), 8u) : 1u);
  const hashPoolSettings fast{0, false};
  EXPECT_EQ(hashWorkers(".", 100, fast), std::min(platform::processorCount(), 8u));
  EXPECT_EQ(hashWorkers(".", 3, fast), std::min(platform::processorCount(), 3u));
}

TEST(hashPass, leavingEarlyEndsTheLooksStillRunning) {
  // Looks that would run until their context ends: leaving the pass after
  // the first result must end them, or the destructor never returns.
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  {
    hashPass pass(context::background(), ".", 8, [&](const hashJob& job) -> result<fileSeen> {
      if (job.index == 0) return {};
      ++started;
      job.ctx.waitFor(std::chrono::minutes(5));
      ++ended;
      return {{}, job.ctx.err()};
    }, {4, false});
    ASSERT_FALSE(pass.next().err);
    // Leave only once a look is under way (a loaded machine may not have
    // started one yet when the first result is there).
    for (int i = 0; i < 5000 && started.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(ended.load(), 1);
}

#ifndef _WIN32
TEST(hashPass, filesInTheCacheAreToldApart) {
  if (!platform::tellsInMemory()) GTEST_SKIP() << "this kernel cannot tell cached files";
  tempDir dir("кеш");
  dir.write("файл", std::string(1024 * 1024, 'c'));
  evict(dir.at("файл"));
  result<platform::file> f = platform::openRead(dir.at("файл"));
  ASSERT_FALSE(f.err);
  if (f.value.inMemory()) GTEST_SKIP() << "the page cache keeps the file here";
  EXPECT_EQ(sha256FileContext(context::background(), dir.at("файл")).value, sha256Hex(std::string(1024 * 1024, 'c')));
  EXPECT_TRUE(f.value.inMemory());
}
#endif

}  // namespace
}  // namespace kestrova
