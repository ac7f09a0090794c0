// The update run end to end against a real HTTPS origin and CDN stand-in:
// the progress it reports, what it leaves on disk, the offline outcome,
// cancellation and rollback.
#include <gtest/gtest.h>

#include "core/folder.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "language/messages.h"
#include "support/client_fixture.h"
#include "update/apply.h"
#include "update/run.h"
#include "update/stage.h"
#include "update/verified.h"

namespace kestrova {
namespace {

using test::catalogKey;
using test::clientFolder;
using test::patchSet;
using test::requiredFiles;
using test::updateServer;

struct updateRun : ::testing::Test {
  catalogKey key;
  clientFolder client;
  updateServer server;
  // Settings that reach the server and trust the key.
  options opts = server.opts(key);
  std::vector<updateProgress> calls;
  std::string envelope;

  void SetUp() override {
    KESTROVA_REQUIRE_TEST_SERVER();
    ASSERT_FALSE(server.startError()) << server.startError().message();
  }

  error run(const context& ctx = context::background()) {
    calls.clear();
    return updateClient(ctx, server.updateBase(), client.executable(), opts, [this](updateProgress p) { calls.push_back(p); });
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.Phase);
    return out;
  }
  std::string verifiedRecord() const {
    return test::readFile(joinPath(joinPath(client.root(), stateFolderName), verifiedCatalogName));
  }
  std::vector<std::string> transactionFolders() const {
    std::vector<std::string> out;
    for (const char* prefix : {workFolderPrefix, pendingFolderName, backupArchivePrefix, recoveredArchivePrefix}) {
      auto found = client.entriesStartingWith(prefix);
      out.insert(out.end(), found.begin(), found.end());
    }
    return out;
  }
  std::map<std::string, std::string> managedFiles(const patchSet& a, const patchSet& b) const {
    std::map<std::string, std::string> out;
    for (const patchSet* p : {&a, &b}) {
      for (const auto& f : p->files) {
        if (client.has(f.path)) out[f.path] = client.get(f.path);
      }
      for (const auto& o : p->obsolete) {
        if (client.has(o.path)) out[o.path] = client.get(o.path);
      }
    }
    return out;
  }
};

std::vector<std::string> repeat(const char* phase, std::size_t n) { return std::vector<std::string>(n, phase); }
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Old release installed; the new one replaces most files, adds one with
// content shared by another, removes an obsolete file and offers a
// preserved file the player already has.
struct twoReleases {
  patchSet v1;
  patchSet v2;
  twoReleases() {
    v1.release = "v1";
    v1.files = requiredFiles("v1");
    v1.files.push_back({"System-eu/Vorhaven_InterfaceUI.ini", "player layout", "preserve_existing"});
    v2.release = "v2";
    v2.files = requiredFiles("v2");
    v2.files[0].content = v1.files[0].content;  // unchanged
    v2.files.push_back({"System-eu/Vorhaven_InterfaceUI.ini", "default layout", "preserve_existing"});
    v2.files.push_back({"SysTextures/Небо.utx", std::string(70000, 't')});
    v2.files.push_back({"Sounds/Небо.uax", std::string(70000, 't')});
    v2.obsolete = {{"System-ru/l2eguard.dll", "guard"}};
  }
};

TEST_F(updateRun, UpdatesCommitsAndRecordsTheCatalog) {
  twoReleases r;
  client.install(r.v1);
  client.put("System-ru/l2eguard.dll", "guard");
  client.put("System-ru/User.ini", "player settings");
  test::writeFile(joinPath(client.root(), "Maps", "своя.unr"), "player map");
  envelope = server.publish(key, r.v2);

  error e = run();
  ASSERT_FALSE(e) << e.message();

  for (const auto& f : r.v2.files) {
    if (f.policy == "required") {
      EXPECT_EQ(client.get(f.path), f.content) << f.path;
    }
  }
  EXPECT_EQ(client.get("System-eu/Vorhaven_InterfaceUI.ini"), "player layout");
  EXPECT_FALSE(client.has("System-ru/l2eguard.dll"));
  EXPECT_EQ(client.get("System-ru/User.ini"), "player settings");
  EXPECT_EQ(test::readFile(joinPath(client.root(), "Maps", "своя.unr")), "player map");
  EXPECT_EQ(verifiedRecord(), envelope);

  // Committed: the archive holds the journal and every previous version.
  auto archives = client.entriesStartingWith(backupArchivePrefix);
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(transactionFolders(), archives);
  const std::string archive = joinPath(client.root(), archives[0]);
  EXPECT_EQ(test::readFile(full(joinPath(archive, "old"), "System-ru/l2.ini")), "v1 System-ru/l2.ini");
  EXPECT_EQ(test::readFile(full(joinPath(archive, "old"), "System-ru/l2eguard.dll")), "guard");
  auto staged = platform::listDir(joinPath(archive, "new"));
  EXPECT_TRUE(staged.value.empty());

  // The catalog only ever from the origin; objects from the CDN, once each.
  EXPECT_EQ(server.origin().count(updateServer::catalogPath()), 1);
  EXPECT_EQ(server.cdn().count("/duskmoore-update/client-manifest.json"), 0);
  EXPECT_EQ(server.cdn().count(updateServer::cdnObject(std::string(70000, 't'))), 1);
  EXPECT_EQ(server.origin().totalCount(), 1);

  // Progress: manifest, the scan, downloads, apply, finish.
  const std::size_t files = r.v2.files.size();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().Phase, "manifest");
  EXPECT_EQ(calls.front().Total, 0);
  EXPECT_EQ(calls.back().Phase, "finish");
  const updateProgress& done = calls.back();
  EXPECT_EQ(done.Path, "");
  EXPECT_EQ(done.Checked, static_cast<int>(files));
  EXPECT_EQ(done.Total, static_cast<int>(files));
  EXPECT_EQ(done.Pending, 13);  // 11 replaced, 2 created
  EXPECT_EQ(done.Updated, 13);
  EXPECT_EQ(done.Received, done.Bytes);
  EXPECT_NE(done.Started, std::chrono::system_clock::time_point{});
  int applies = 0;
  std::string lastPhase;
  for (const updateProgress& p : calls) {
    if (p.Phase == "apply") ++applies;
    if (p.Phase == "download" || p.Phase == "apply") {
      EXPECT_EQ(p.Checked, static_cast<int>(files));
      EXPECT_EQ(p.Bytes, done.Bytes);
      EXPECT_EQ(p.Pending, 13);
    }
    if (p.Phase == "apply") {
      EXPECT_EQ(p.Received, done.Bytes);
    }
    // Phases never go back.
    static const std::vector<std::string> order{"manifest", "scan", "download", "apply", "finish"};
    if (!lastPhase.empty()) {
      EXPECT_GE(std::find(order.begin(), order.end(), p.Phase), std::find(order.begin(), order.end(), lastPhase));
    }
    lastPhase = p.Phase;
  }
  EXPECT_EQ(applies, 14);  // removals included
}

TEST_F(updateRun, UpToDateFolderIsCheckedAndRecordedAgain) {
  patchSet p;
  p.files = requiredFiles("same");
  client.install(p);
  envelope = server.publish(key, p);
  ASSERT_FALSE(saveVerified(client.root(), "stale"));

  ASSERT_FALSE(run());
  EXPECT_EQ(phases(), std::vector<std::string>{"manifest"} + repeat("scan", 13) + std::vector<std::string>{"finish"});
  EXPECT_EQ(calls.back().Updated, 0);
  EXPECT_EQ(calls.back().Started, std::chrono::system_clock::time_point{});
  EXPECT_TRUE(transactionFolders().empty());
  EXPECT_EQ(verifiedRecord(), envelope);
}

TEST_F(updateRun, RemovalsOnlyDownloadNothing) {
  patchSet p;
  p.files = requiredFiles("same");
  p.obsolete = {{"System-ru/interface.guard", "g1"}, {"System-eu/interface.guard", "g2"}};
  client.install(p);
  client.put("System-ru/interface.guard", "g1");
  client.put("System-eu/interface.guard", "g2");
  server.publish(key, p);

  ASSERT_FALSE(run());
  EXPECT_EQ(phases(), std::vector<std::string>{"manifest"} + repeat("scan", 13) + repeat("apply", 2) +
                          std::vector<std::string>{"finish"});
  EXPECT_EQ(calls.back().Updated, 0);
  EXPECT_FALSE(client.has("System-ru/interface.guard"));
  EXPECT_FALSE(client.has("System-eu/interface.guard"));
  EXPECT_EQ(client.entriesStartingWith(backupArchivePrefix).size(), 1u);
  EXPECT_EQ(server.cdn().totalCount(), 0);
}

TEST_F(updateRun, OfflineOnlyWhenTheVerifiedFolderStillMatches) {
  twoReleases r;
  client.install(r.v1);
  server.publish(key, r.v1);
  ASSERT_FALSE(run());

  // The origin cannot be reached: the previous patch is ready offline.
  server.origin().answerStatus(updateServer::catalogPath(), 503);
  error e = run();
  EXPECT_TRUE(is(e, errOfflineReady)) << e.message();
  EXPECT_EQ(e.message(),
            "сервер обновлений недоступен; предыдущий проверенный патч готов, актуальность не подтверждена: "
            "сервер обновлений недоступен: HTTP 503");
  EXPECT_EQ(phases(), (std::vector<std::string>{"manifest", "offline"}));
  EXPECT_EQ(calls.back().Total, static_cast<int>(r.v1.files.size()));
  EXPECT_EQ(calls.back().Checked, static_cast<int>(r.v1.files.size()));

  // A file that no longer matches: the failure itself.
  client.put("System-eu/l2.ini", "edited");
  e = run();
  EXPECT_FALSE(is(e, errOfflineReady));
  EXPECT_EQ(e.message(), "сервер обновлений недоступен: HTTP 503");
  client.put("System-eu/l2.ini", "v1 System-eu/l2.ini");

  // A pending transaction that recovery cannot finish stops the run before
  // any request, offline or not.
  const int requests = server.origin().totalCount();
  const std::string pending = joinPath(client.root(), pendingFolderName);
  ASSERT_FALSE(platform::makeDir(pending));
  test::writeFile(joinPath(pending, planFileName), "{\"envelope\":\"\",\"changes\":[]}");
  e = run();
  EXPECT_TRUE(errorText("en", e).starts_with("recovery needs attention: ")) << errorText("en", e);
  EXPECT_EQ(server.origin().totalCount(), requests);
  EXPECT_TRUE(calls.empty());
}

TEST_F(updateRun, ConnectionLostMidDownload) {
  twoReleases r;
  client.install(r.v1);
  client.put("System-ru/l2eguard.dll", "guard");
  server.publish(key, r.v1);
  ASSERT_FALSE(run());
  server.publish(key, r.v2);
  const std::string big = std::string(70000, 't');
  server.cdn().resetAfter(updateServer::cdnObject(big), 30000);
  server.origin().resetAfter(updateServer::originObject(big), 30000);

  // The installed files are the previously verified ones: offline.
  error e = run();
  EXPECT_TRUE(is(e, errOfflineReady)) << e.message();
  EXPECT_EQ(calls.back().Phase, "offline");
  EXPECT_TRUE(client.entriesStartingWith(workFolderPrefix).empty());
  EXPECT_TRUE(client.entriesStartingWith(pendingFolderName).empty());

  // Otherwise the failure names the file being downloaded.
  client.put("System-ru/l2.ini", "edited");
  e = run();
  EXPECT_FALSE(is(e, errOfflineReady));
  EXPECT_TRUE(is(e, errServerUnavailable));
  EXPECT_TRUE(errorText("en", e).starts_with("SysTextures/Небо.utx: update server unavailable")) << e.message();
  EXPECT_TRUE(client.entriesStartingWith(workFolderPrefix).empty());
  EXPECT_EQ(client.get("System-ru/l2.ini"), "edited");
}

TEST_F(updateRun, CancellationDuringApplyRestoresThePreviousFiles) {
  twoReleases r;
  client.install(r.v1);
  client.put("System-ru/l2eguard.dll", "guard");
  server.publish(key, r.v1);
  ASSERT_FALSE(run());
  const std::string verified = verifiedRecord();
  const auto before = managedFiles(r.v1, r.v2);
  server.publish(key, r.v2);

  auto cancelled = withCancel(context::background());
  int applies = 0;
  error e = updateClient(cancelled.ctx, server.updateBase(), client.executable(), opts, [&](updateProgress p) {
    if (p.Phase == "apply" && ++applies == 5) cancelled.cancel();
  });
  EXPECT_TRUE(is(e, errCanceled)) << e.message();
  EXPECT_TRUE(errorText("en", e).ends_with("\nPrevious files restored.")) << errorText("en", e);
  EXPECT_TRUE(errorText("ru", e).ends_with("\nПрежние файлы восстановлены."));
  EXPECT_EQ(managedFiles(r.v1, r.v2), before);
  EXPECT_EQ(verifiedRecord(), verified);
  EXPECT_TRUE(client.entriesStartingWith(pendingFolderName).empty());
  EXPECT_EQ(client.entriesStartingWith(recoveredArchivePrefix).size(), 1u);

  // The next run updates.
  ASSERT_FALSE(run());
  EXPECT_EQ(client.get("System-ru/l2.ini"), "v2 System-ru/l2.ini");
}

TEST_F(updateRun, FailedCommitIsRolledBackAtOnce) {
  twoReleases r;
  client.install(r.v1);
  server.publish(key, r.v1);
  ASSERT_FALSE(run());
  const auto before = managedFiles(r.v1, r.v2);
  server.publish(key, r.v2);

  // The archive name the commit will take is a link: the commit fails.
  using namespace std::chrono;
  const auto pinned = sys_days{2026y / December / 7} + 15h + 30min + 45s;
  opts.clock = [&] { return pinned; };
  test::tempDir elsewhere("чужая");
  const bool linked = client.link(std::string(backupArchivePrefix) + archiveStamp(pinned), elsewhere.path());
  if (!linked) GTEST_SKIP() << "this platform cannot make links from a test";

  error e = run();
  ASSERT_TRUE(e);
  EXPECT_TRUE(errorText("en", e).ends_with("\nPrevious files restored.")) << errorText("en", e);
  EXPECT_EQ(managedFiles(r.v1, r.v2), before);
  EXPECT_TRUE(client.entriesStartingWith(pendingFolderName).empty());
  EXPECT_EQ(client.entriesStartingWith(recoveredArchivePrefix).size(), 1u);
}

TEST_F(updateRun, SecondRunOnTheSameFolderFailsAtTheLock) {
  patchSet p;
  p.files = requiredFiles("l");
  server.publish(key, p);
  auto held = lockRoot(client.root());
  ASSERT_FALSE(held.err) << held.err.message();
  error e = run();
  EXPECT_EQ(e.message(), "уже выполняется обновление этой папки клиента");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(server.origin().totalCount(), 0);
  held.value();
  EXPECT_FALSE(run());
}

TEST_F(updateRun, RefusesAPathThatIsNotInAClientRoot) {
  test::tempDir other("не-клиент");
  error e = updateClient(context::background(), server.updateBase(), joinPath(other.path(), "System-ru", "L2.exe"),
                         opts);
  EXPECT_TRUE(is(e, errNotClientRoot)) << e.message();
  EXPECT_EQ(server.origin().totalCount(), 0);
}

}  // namespace
}  // namespace kestrova
