// Download and staging: writeSynced, and preparation of transaction folders
// against a real HTTPS origin and CDN stand-in.
#include <gtest/gtest.h>

#include <set>

#include "core/client_rules.h"
#include "core/sha256.h"
#include "platform/platform.h"
#include "text/paths.h"
#include "language/messages.h"
#include "served_fixture.h"
#include "support/client_fixture.h"
#include "update/apply.h"
#include "update/partial.h"
#include "update/stage.h"
#include "update/store.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kestrova {
namespace {

using test::requiredFiles;
using test::updateServer;

// Checks how a stream is written to a new file under a digest, and how a plan's objects are
// downloaded into a work folder that ends up under the pending name. The staging tests share one
// flow: fill patch.files, publish so that the servers hold the objects, set plan.Changes, then
// prepare and look at the folders, the request counts and the progress records. The fixture's
// patch, plan, record and calls carry the state between those steps, so what one preparation
// leaves is seen by the next in the same test. The reader below stands for a source that breaks
// after giving some data.
class failingReader final : public reader {
 public:
  explicit failingReader(std::string first) : first_(std::move(first)) {}
  readResult read(char* buffer, std::size_t size) override {
    // The error comes with zero bytes and only on the second call, so the writer has already taken
    // data when the source fails. The flag is set on the first call whatever the buffer size, so a
    // buffer shorter than the text would get only its beginning.
    if (sent_) return {0, newError("source broke")};
    sent_ = true;
    std::size_t n = std::min(size, first_.size());
    first_.copy(buffer, n);
    return {n, {}};
  }

 private:
  std::string first_;
  bool sent_ = false;
};

TEST(WriteSynced, CreatesExclusivelyAndChecksTheDigest) {
  test::tempDir dir("запись");
  const std::string target = dir.at("файл.bin");
  const std::string content(100000, 'k');
  {
    stringReader source(content);
    ASSERT_FALSE(writeSynced(target, source, sha256Hex(content)));
  }
  EXPECT_EQ(test::readFile(target), content);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // A game file's usual mode, under the umask; a second umask shows that
  // it is the umask that takes its share.
  const mode_t mask = ::umask(027);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  {
    stringReader source(content);
    ASSERT_FALSE(writeSynced(dir.at("маска.bin"), source, ""));
  }
  ::umask(mask);
  ASSERT_EQ(::stat(dir.at("маска.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif

  // Something already there: refused, and left as it was.
  stringReader again("other");
  error exists = writeSynced(target, again, "");
  EXPECT_TRUE(exists);
  EXPECT_TRUE(platform::isAlreadyExists(exists)) << exists.message();
  EXPECT_EQ(test::readFile(target), content);

  // A wrong digest names the file; what was written stays for the caller.
  stringReader wrong("abc");
  error mismatch = writeSynced(dir.at("000007"), wrong, sha256Hex("abd"));
  EXPECT_EQ(errorText("ru", mismatch), "неверный SHA-256: 000007");
  EXPECT_EQ(errorText("en", mismatch), "SHA-256 mismatch: 000007");
  EXPECT_EQ(test::readFile(dir.at("000007")), "abc");

  // A failing source is reported as it comes.
  failingReader broken("partial");
  error failed = writeSynced(dir.at("broken"), broken, "");
  EXPECT_EQ(failed.message(), "source broke");
}

TEST(Staging, StagedFilesAreNumberedByPlanPosition) {
  EXPECT_EQ(stageFile(joinPath("w", "x"), 0), joinPath(joinPath("w", "x"), joinPath("new", "000000")));
  EXPECT_EQ(baseName(stageFile("w", 2)), "000002");
  // The number is padded with zeros to six digits, so position 527 gives 000527.
  EXPECT_EQ(baseName(stageFile("w", 527)), "000527");

  installPlan plan;
  // The first two changes have the same digest but both count: 10 + 10 + 0 + 1 = 21 bytes, on top
  // of the fixed 8388608.
  plan.Changes = {{"System-ru/a.ini", "", sha256Hex("a"), 10},
                  {"System-eu/b.ini", "", sha256Hex("a"), 10},
                  {"System-ru/l2eguard.dll", sha256Hex("g"), "", 0},
                  {"Sounds/c.uax", sha256Hex("c0"), sha256Hex("c"), 1}};
  // Shared content counts for every change; removals need no room.
  EXPECT_EQ(stagingNeed(plan), 21u + 8388608u);
  // Exactly the needed amount is enough and one byte less is not. The need of 8388629 bytes is
  // just over 8 times 1048576, and the message rounds it up to 9 so that it never asks for too
  // little.
  EXPECT_FALSE(spaceFor(stagingNeed(plan), stagingNeed(plan)));
  EXPECT_EQ(spaceFor(stagingNeed(plan) - 1, stagingNeed(plan)).message(),
            "недостаточно места: нужно свободно минимум 9 МБ");
}

// A client with the old patch installed and a newer catalog on the server.
struct staging : test::stagingFixture {
  // Plans the given changes against the published patch.
  void publish() {
    // The plan keeps the envelope of the patch as published, so patch.files and patch.obsolete
    // must be filled before this call. The changes are left alone and each test sets them itself.
    plan.Envelope = server.publish(key, patch);
    record = {};
    // Starting from another phase lets a test see that the preparation itself moves the record to
    // "download".
    record.Phase = "scan";
  }

  // Gathers work folders and the pending folder by the beginning of their names; an empty result
  // means that a failed preparation left neither behind.
  std::vector<std::string> transactionFolders() const {
    auto work = client.entriesStartingWith(workFolderPrefix);
    auto pending = client.entriesStartingWith(pendingFolderName);
    work.insert(work.end(), pending.begin(), pending.end());
    return work;
  }
};

TEST_F(staging, SharedContentIsDownloadedOnceAndCopiedForTheRest) {
  const std::string shared(300000, 's');
  patch.files = requiredFiles("p");
  patch.files.push_back({"SysTextures/один.utx", shared});
  patch.files.push_back({"Sounds/два.uax", shared});
  publish();
  // Only these two changes are staged. The required files are in the published patch too, but
  // nothing is fetched for them because the plan does not list them.
  plan.Changes = {create("SysTextures/один.utx", shared), create("Sounds/два.uax", shared)};

  auto pending = prepare();
  ASSERT_FALSE(pending.err) << pending.err.message();
  EXPECT_EQ(pending.value, joinPath(client.root(), pendingFolderName));
  // One request serves both changes, and the origin is not asked at all while the CDN delivers.
  EXPECT_EQ(server.cdn().count(updateServer::cdnObject(shared)), 1);
  EXPECT_EQ(server.origin().count(updateServer::originObject(shared)), 0);
  EXPECT_EQ(test::readFile(stageFile(pending.value, 0)), shared);
  EXPECT_EQ(test::readFile(stageFile(pending.value, 1)), shared);
  EXPECT_EQ(test::readFile(joinPath(pending.value, planFileName)), encodePlan(plan));
  // The folders for the old files are made in advance: one for the top folder of each change, and
  // both System folders although no change here touches them.
  for (const char* sub : {"old/System-ru", "old/System-eu", "old/SysTextures", "old/Sounds"}) {
    EXPECT_TRUE(test::exists(cleanPath(joinPath(pending.value, sub)))) << sub;
  }

  EXPECT_EQ(record.Phase, "download");
  // Received counts downloaded content once: 300000 bytes for the two changes, not 600000.
  EXPECT_EQ(record.Received, static_cast<std::int64_t>(shared.size()));
  EXPECT_NE(record.Started, std::chrono::system_clock::time_point{});
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front().Path, "SysTextures/один.utx");
  EXPECT_EQ(calls.front().Received, 0);
  // The copied file gets a report of its own with its path, but the byte count stays where the
  // download left it.
  EXPECT_EQ(calls.back().Path, "Sounds/два.uax");
  EXPECT_EQ(calls.back().Received, static_cast<std::int64_t>(shared.size()));
  std::int64_t last = 0;
  for (const updateProgress& p : calls) {
    EXPECT_EQ(p.Phase, "download");
    EXPECT_EQ(p.Started, record.Started);
    // Equal neighbours are allowed, since a copy adds no bytes, but the count must not go back.
    EXPECT_GE(p.Received, last);
    last = p.Received;
  }
}

// Four objects in flight: the path each record names is the file whose
// bytes it counts, not the one started last. The large object, first in
// the plan, arrives last (its last bytes drip), so the records that count
// its bytes come after the three small ones have started and ended.
TEST_F(staging, TheRecordNamesTheFileWhoseBytesArrived) {
  const std::string large(400000, 'L');
  patch.files = requiredFiles("p");
  patch.files.push_back({"Sounds/большой.uax", large});
  for (const char* name : {"SysTextures/a.utx", "SysTextures/b.utx", "SysTextures/c.utx"}) {
    patch.files.push_back({name, std::string(5000, name[12])});
  }
  publish();
  plan.Changes = {create("Sounds/большой.uax", large)};
  for (const char* name : {"SysTextures/a.utx", "SysTextures/b.utx", "SysTextures/c.utx"}) {
    plan.Changes.push_back(create(name, std::string(5000, name[12])));
  }
  server.cdn().dripAfter(updateServer::cdnObject(large), 399700, 3);

  auto pending = prepare();
  ASSERT_FALSE(pending.err) << pending.err.message();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().Received, static_cast<std::int64_t>(large.size() + 15000));
  EXPECT_EQ(calls.back().Path, "Sounds/большой.uax");
  // Every record that counted new bytes names a file of the plan, and
  // the bytes of the small files are named by their own paths.
  std::set<std::string> named;
  std::int64_t before = 0;
  for (const updateProgress& p : calls) {
    if (p.Received > before) named.insert(p.Path);
    before = p.Received;
  }
  EXPECT_EQ(named, (std::set<std::string>{"Sounds/большой.uax", "SysTextures/a.utx", "SysTextures/b.utx",
                                          "SysTextures/c.utx"}));
}

// The 41943040 bytes are compared by digest, so a failure prints two short strings rather than the
// whole content.
TEST_F(staging, ALargeObjectIsWrittenOutInPartsAndStagedWhole) {
  // Beyond the first part the writing thread hands to the flush queue.
  std::string large(40 << 20, '\0');
  // The cast keeps bits 13 to 20 of the product, so neighbouring bytes differ and the content is
  // not one repeated value.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  patch.files = requiredFiles("l");
  patch.files.push_back({"SysTextures/большой.utx", large});
  publish();
  plan.Changes = {create("SysTextures/большой.utx", large)};
  auto pending = prepare();
  ASSERT_FALSE(pending.err) << pending.err.message();
  EXPECT_EQ(sha256Hex(test::readFile(stageFile(pending.value, 0))), sha256Hex(large));
  EXPECT_EQ(record.Received, static_cast<std::int64_t>(large.size()));
}

// With nothing to download there are no requests and no progress reports, yet the "new" folder
// must still exist, empty. The file to be removed stays in the client, because preparation only
// stages.
TEST_F(staging, RemovalsOnlyPublishAnEmptyNewFolder) {
  patch.files = requiredFiles("r");
  patch.obsolete = {{"System-ru/l2eguard.dll", "guard"}};
  publish();
  client.put("System-ru/l2eguard.dll", "guard");
  plan.Changes = {{"System-ru/l2eguard.dll", sha256Hex("guard"), "", 0}};
  auto pending = prepare();
  ASSERT_FALSE(pending.err) << pending.err.message();
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(server.origin().totalCount() + server.cdn().totalCount(), 0);
  auto staged = platform::listDir(joinPath(pending.value, "new"));
  ASSERT_FALSE(staged.err);
  EXPECT_TRUE(staged.value.empty());
  EXPECT_EQ(client.get("System-ru/l2eguard.dll"), "guard");
}

TEST_F(staging, NumbersStagedFilesByPositionLeavingGapsForRemovals) {
  patch.files = requiredFiles("n");
  patch.files.push_back({"Sounds/новый.uax", "created"});
  patch.obsolete = {{"System-eu/interface.guard", "guard"}};
  publish();
  client.put("System-eu/interface.guard", "guard");
  client.put("System-ru/l2.ini", "old ini");
  // The position in this list is the file number: the removal at position 1 has nothing to stage,
  // so 000001 is left out and the third change is still 000002. The size 18 is the length of "n
  // System-ru/l2.ini".
  plan.Changes = {create("Sounds/новый.uax", "created"),
                  {"System-eu/interface.guard", sha256Hex("guard"), "", 0},
                  {"System-ru/l2.ini", sha256Hex("old ini"), sha256Hex("n System-ru/l2.ini"), 18}};
  auto pending = prepare();
  ASSERT_FALSE(pending.err) << pending.err.message();
  auto staged = platform::listDir(joinPath(pending.value, "new"));
  ASSERT_FALSE(staged.err);
  // The listing is sorted first so that the comparison does not depend on the order the file
  // system gives.
  std::sort(staged.value.begin(), staged.value.end());
  EXPECT_EQ(staged.value, (std::vector<std::string>{"000000", "000002"}));
  EXPECT_EQ(test::readFile(stageFile(pending.value, 2)), "n System-ru/l2.ini");
  EXPECT_EQ(client.get("System-ru/l2.ini"), "old ini") << "preparation changes no managed file";
}

TEST_F(staging, ExistingPendingNameFailsAfterTheDownloadsAndLeavesNoWorkFolder) {
  patch.files = requiredFiles("e");
  publish();
  plan.Changes = {create("System-ru/l2.exe", "e System-ru/l2.exe")};
  for (bool asFile : {false, true}) {
    SCOPED_TRACE(asFile ? "a file" : "a folder");
    const std::string name = joinPath(client.root(), pendingFolderName);
    if (asFile) {
      test::writeFile(name, "");
    } else {
      ASSERT_FALSE(platform::makeDir(name));
    }
    // Requests add up over both passes, so each pass is measured from its own starting count.
    const int before = server.cdn().totalCount();
    auto pending = prepare();
    EXPECT_EQ(errorText("en", pending.err), "recover the interrupted update first");
    // The check comes after the downloads; the object the first try fetched
    // went back into the partial store, so the second try fetches nothing.
    EXPECT_EQ(server.cdn().totalCount(), before + (asFile ? 0 : 1));
    EXPECT_TRUE(client.entriesStartingWith(workFolderPrefix).empty());
    // The name must be free again before the second pass puts a file where the folder was.
    ASSERT_FALSE(platform::removeAll(name));
  }
}

TEST_F(staging, ObjectFaultsFailWithThePathAndRemoveTheWorkFolder) {
  const std::string content(200000, 'c');
  patch.files = requiredFiles("f");
  patch.files.push_back({"SysTextures/тест.utx", content});
  publish();
  const std::string cdnPath = updateServer::cdnObject(content);
  const std::string originPath = updateServer::originObject(content);
  struct fault {
    const char* name;
    std::function<void(staging&)> inject;
    std::function<void(const error&)> check;
  };
  const std::vector<fault> faults = {
      {"one byte too many on both servers: the digest test comes first",
       [&](staging& s) {
         // The extra byte makes the size wrong as well, so the expected message shows which of the
         // two checks speaks first.
         s.server.cdn().sendExtra(cdnPath, 1);
         s.server.origin().sendExtra(originPath, 1);
       },
       [](const error& e) { EXPECT_EQ(errorText("ru", e), "SysTextures/тест.utx: неверный SHA-256: 000000"); }},
      {"right digest, size in the plan differs",
       [](staging& s) { s.plan.Changes[0].Size += 1; },
       [](const error& e) { EXPECT_EQ(errorText("en", e), "SysTextures/тест.utx: downloaded file size mismatch"); }},
      {"connection reset mid-body on both servers, every time",
       [&](staging& s) {
         // Each retry resumes, so the resets must come before the tries add up to the object.
         s.server.cdn().resetAfter(cdnPath, 1000);
         // At about 1000 bytes a try, the 200000 bytes would take some 200 tries.
         s.server.origin().resetAfter(originPath, 1000);
       },
       [](const error& e) {
         EXPECT_TRUE(is(e, errServerUnavailable)) << e.message();
         EXPECT_TRUE(errorText("en", e).starts_with("SysTextures/тест.utx: update server unavailable")) << e.message();
       }},
      {"missing everywhere",
       [&](staging& s) {
         s.server.cdn().answerStatus(cdnPath, 404);
         s.server.origin().answerStatus(originPath, 404);
       },
       [](const error& e) { EXPECT_EQ(e.message(), "SysTextures/тест.utx: сервер обновлений недоступен: HTTP 404"); }},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.name);
    // The changes are built anew for each fault, because the size case edits them in place.
    plan.Changes = {create("SysTextures/тест.utx", content)};
    f.inject(*this);
    auto pending = prepare();
    ASSERT_TRUE(pending.err);
    f.check(pending.err);
    EXPECT_TRUE(transactionFolders().empty());
    server.cdn().clear(cdnPath);
    server.origin().clear(originPath);
    // Bytes kept from one fault would let the next one resume or skip its download, so the partial
    // store is emptied along with the server faults.
    ASSERT_FALSE(platform::removeAll(partialFolder(client.root())));
  }

  // The CDN failing alone is no failure: the origin serves.
  server.cdn().answerStatus(cdnPath, 404);
  plan.Changes = {create("SysTextures/тест.utx", content)};
  // The earlier faults already sent requests to the origin, so only the difference counts.
  const int before = server.origin().count(originPath);
  auto pending = prepare();
  ASSERT_FALSE(pending.err) << pending.err.message();
  EXPECT_EQ(server.origin().count(originPath), before + 1);
}

TEST_F(staging, CancellationMidDownloadLeavesNeitherFolder) {
  const std::string content(1 << 20, 'z');
  patch.files = requiredFiles("c");
  patch.files.push_back({"Sounds/долгий.uax", content});
  publish();
  plan.Changes = {create("Sounds/долгий.uax", content)};
  // Progress is reported as whole chunks reach the disk: the CDN stalls a
  // few chunks in, so the first report, and with it the cancel, comes while
  // the download waits on the stalled server.
  server.cdn().stallAfter(updateServer::cdnObject(content), 400000);
  auto run = withCancel(context::background());
  auto pending = prepareUpdate(run.ctx, server.updateBase(), client.root(), record,
                               [&](updateProgress p) {
                                 // The report with Received at 0 must not cancel, or the run would
                                 // stop before any content had arrived.
                                 if (p.Received > 0) run.cancel();
                               },
                               plan, server.opts(key));
  EXPECT_TRUE(is(pending.err, errCanceled)) << pending.err.message();
  EXPECT_TRUE(transactionFolders().empty());
  // A cancelled CDN request must not be taken for a CDN failure, which would send the download on
  // to the origin.
  EXPECT_EQ(server.origin().count(updateServer::originObject(content)), 0) << "no origin request after a cancel";
}

TEST_F(staging, CancellationBeforeTheFirstChangeCreatesNothingLasting) {
  patch.files = requiredFiles("b");
  publish();
  plan.Changes = {create("System-ru/l2.exe", "b System-ru/l2.exe")};
  auto run = withCancel(context::background());
  // The context is cancelled before the preparation starts, so no request goes out and no folder
  // remains.
  run.cancel();
  auto pending = prepare(run.ctx);
  EXPECT_TRUE(is(pending.err, errCanceled));
  EXPECT_TRUE(transactionFolders().empty());
  EXPECT_EQ(server.cdn().totalCount() + server.origin().totalCount(), 0);
}

TEST_F(staging, StaleWorkFoldersAreRemovedWithoutFollowingOrKeepingAnything) {
  const std::string whole(120000, 'w');
  const std::string torn(90000, 't');
  patch.files = requiredFiles("s");
  patch.files.push_back({"SysTextures/целый.utx", whole});
  patch.files.push_back({"Sounds/рваный.uax", torn});
  publish();
  plan.Changes = {create("SysTextures/целый.utx", whole), create("Sounds/рваный.uax", torn)};

  // A work folder planted in the root, as a killed run would leave one: an
  // unsigned journal, a staged file that claims to be the first object, a
  // second name of a file outside the root, and links to a file and a
  // folder outside it. A second leftover has no journal.
  test::tempDir outside("вне-клиента");
  outside.write("чужой.bin", "outside file");
  outside.write("каталог/внутри.txt", "outside folder");
  const std::string work = joinPath(client.root(), std::string(workFolderPrefix) + "4242");
  const std::string relativeWork = std::string(workFolderPrefix) + "4242";
  installPlan unsigned_ = plan;
  unsigned_.Envelope = "{}";
  client.write(relativeWork + "/" + planFileName, encodePlan(unsigned_));
  client.write(relativeWork + "/new/000000", whole);
  ASSERT_TRUE(client.hardLink(relativeWork + "/new/000001", outside.at("чужой.bin")));
  const bool links = client.link(relativeWork + "/new/000002", outside.at("чужой.bin")) &&
                     client.link(relativeWork + "/old", outside.at("каталог"));
  ASSERT_TRUE(links);
  const std::string bare = joinPath(client.root(), std::string(workFolderPrefix) + "7");
  ASSERT_FALSE(platform::makeDir(bare));
  test::writeFile(joinPath(bare, "junk"), "junk");
  // Names that only look alike are somebody else's.
  const std::string lookalike = joinPath(client.root(), std::string(workFolderPrefix) + "x1");
  ASSERT_FALSE(platform::makeDir(lookalike));

  const error removed = removeStaleWork(client.root());
  if (test::underWine()) {
    // Wine opens a Unix link at its target, where removing it would remove
    // the target: the links stay, named, and the folder with them.
    EXPECT_NE(errorText("en", removed).find("links and reparse points are unsupported: " + work), std::string::npos)
        << errorText("en", removed);
    EXPECT_EQ(client.entriesStartingWith(workFolderPrefix).size(), 2u);
  } else {
    ASSERT_FALSE(removed) << removed.message();
    EXPECT_EQ(client.entriesStartingWith(workFolderPrefix), std::vector<std::string>{baseName(lookalike)});
  }
  EXPECT_FALSE(test::exists(bare));
  EXPECT_FALSE(test::exists(partialFolder(client.root()))) << "nothing of a planted folder is kept";
  EXPECT_EQ(outside.read("чужой.bin"), "outside file");
  EXPECT_EQ(outside.read("каталог/внутри.txt"), "outside folder");
  auto outsideFile = platform::openRead(outside.at("чужой.bin"));
  ASSERT_FALSE(outsideFile.err);
  EXPECT_EQ(outsideFile.value.stat().value.links, 1u) << "only the planted name went";

  // The next preparation trusts nothing of it: both objects come whole.
  auto pending = prepare();
  ASSERT_FALSE(pending.err) << pending.err.message();
  EXPECT_EQ(server.cdn().count(updateServer::cdnObject(whole)), 1);
  EXPECT_EQ(server.cdn().count(updateServer::cdnObject(torn)), 1);
  EXPECT_EQ(test::readFile(stageFile(pending.value, 0)), whole);
  EXPECT_EQ(record.Received, static_cast<std::int64_t>(whole.size() + torn.size()));
  if (test::underWine()) {
    ASSERT_TRUE(test::unixRemove(joinPath(work, "new/000002")));
    ASSERT_TRUE(test::unixRemove(joinPath(work, "old")));
  }
}

TEST_F(staging, NotEnoughSpaceNamesTheArchivesInTheRoot) {
  patch.files = requiredFiles("n");
  publish();
  // A size of 2 to the 60th bytes is more than a test machine's disk has free, so the space check
  // fails without filling anything.
  plan.Changes = {{"SysTextures/огромный.utx", "", sha256Hex("x"), std::int64_t{1} << 60}};
  auto bare = prepare();
  EXPECT_EQ(errorText("en", bare.err).find("Archives"), std::string::npos) << "none to name";

  const std::string a = joinPath(client.root(), std::string(backupArchivePrefix) + "20261207-153045.000000000");
  const std::string b = joinPath(client.root(), std::string(recoveredArchivePrefix) + "20261208-101010.000000000");
  for (const std::string& archive : {a, b}) {
    ASSERT_FALSE(platform::makeDirAll(joinPath(joinPath(archive, "old"), "System-ru")));
  }
  // Three times 1048576 bytes here and half of that unit in the other archive make 3.5, which the
  // message rounds up to 4 MB. The files lie at different depths, so the size has to be summed
  // through the whole tree.
  test::writeFile(joinPath(joinPath(joinPath(a, "old"), "System-ru"), "l2.ini"), std::string(3 * 1048576, 'a'));
  test::writeFile(joinPath(b, planFileName), std::string(1048576 / 2, 'b'));
  auto named = prepare();
  const std::string en = errorText("en", named.err);
  EXPECT_EQ(en.rfind("not enough space. At least ", 0), 0u) << en;
  // The note about the archives closes the message and names them by folder name only, the backup
  // before the recovered one.
  EXPECT_TRUE(en.ends_with("\nArchives of earlier updates in the client folder take 4 MB: " + baseName(a) + ", " +
                           baseName(b)))
      << en;
  EXPECT_TRUE(transactionFolders().empty());
}

}  // namespace
}  // namespace kestrova
