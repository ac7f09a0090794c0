// The update run end to end against a real HTTPS origin and CDN stand-in:
// the progress it reports, what it leaves on disk, the offline outcome,
// cancellation and rollback.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/client_rules.h"
#include "core/folder_lock.h"
#include "core/verify.h"
#include "core/sha256.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "language/messages.h"
#include "served_fixture.h"
#include "support/client_fixture.h"
#include "update/apply.h"
#include "update/partial.h"
#include "update/plan.h"
#include "update/run.h"
#include "update/stage.h"
#include "update/store.h"
#include "update/verified.h"

namespace kestrova {
namespace {

using test::patchSet;
using test::requiredFiles;
using test::updateServer;

struct updateRun : test::servedClient {
  std::vector<updateProgress> calls;
  std::string envelope;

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
  // The first release installed and verified by a run; the second one
  // published. Returns the second one's envelope.
  std::string secondReleasePublished(const patchSet& v1, const patchSet& v2) {
    client.install(v1);
    client.put("System-ru/l2eguard.dll", "guard");
    server.publish(key, v1);
    const error first = run();
    EXPECT_FALSE(first) << errorText("en", first);
    return server.publish(key, v2);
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
  // A work folder a killed run left behind, and an object nobody needs.
  const std::string leftover = joinPath(client.root(), std::string(workFolderPrefix) + "123");
  ASSERT_FALSE(platform::makeDirAll(joinPath(leftover, "new")));
  test::writeFile(stageFile(leftover, 0), "half");
  ASSERT_FALSE(platform::makeDirAll(partialFolder(client.root())));
  test::writeFile(partialPath(partialFolder(client.root()), sha256Hex("unneeded")), "unneeded");

  ASSERT_FALSE(run());
  EXPECT_FALSE(test::exists(partialFolder(client.root()))) << "a finished run needs no stored object";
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
  {
    const error first = run();
    ASSERT_FALSE(first) << errorText("en", first);
  }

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
  // The CDN breaks off part way; the origin, which the rest is then asked
  // from, after its headers every time. (Were it to send some bytes each
  // time as well, the tries would add up to the whole object whenever the
  // resets lose nothing in flight.)
  server.cdn().resetAfter(updateServer::cdnObject(big), 30000);
  server.origin().resetAfter(updateServer::originObject(big), 0);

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
  ASSERT_EQ(client.entriesStartingWith(recoveredArchivePrefix).size(), 1u);
  // The error says where the transaction went, for the tool to tell.
  const auto* rolledBack = as<rolledBackError>(e);
  ASSERT_NE(rolledBack, nullptr);
  EXPECT_EQ(rolledBack->archive(), joinPath(client.root(), client.entriesStartingWith(recoveredArchivePrefix)[0]));
  EXPECT_TRUE(rolledBack->restored());
  // Every download is kept, those already moved in as well as those still
  // staged, so the next run fetches none of them again.
  for (const auto& f : r.v2.files) {
    const test::patchEntry* old = r.v1.find(f.path);
    if (old != nullptr && old->content == f.content) continue;
    if (f.policy == "preserve_existing") continue;
    const std::string kept = partialPath(partialFolder(client.root()), sha256Hex(f.content));
    ASSERT_TRUE(test::exists(kept)) << f.path;
    EXPECT_EQ(test::readFile(kept), f.content) << f.path;
  }

  // The next run updates, asking for the catalog alone.
  const int originBefore = server.origin().totalCount();
  const int cdnBefore = server.cdn().totalCount();
  ASSERT_FALSE(run());
  EXPECT_EQ(client.get("System-ru/l2.ini"), "v2 System-ru/l2.ini");
  EXPECT_EQ(server.origin().totalCount() - originBefore, 1);
  EXPECT_EQ(server.cdn().totalCount() - cdnBefore, 0);
}

// A cancellation that arrives as the update is committed comes too late to
// undo it: the run verifies and records the new catalog and succeeds.
TEST_F(updateRun, CancellationAtTheCommitFinishesTheRecord) {
  twoReleases r;
  const std::string v2 = secondReleasePublished(r.v1, r.v2);
  auto cancelled = withCancel(context::background());
  bool committing = false;
  opts.faults = [&](const char* op, const std::string& path) {
    if (std::string(op) != "rename" || baseName(path) != pendingFolderName) return;
    committing = true;
    cancelled.cancel();
  };
  error e = run(cancelled.ctx);
  ASSERT_TRUE(committing);
  EXPECT_FALSE(e) << errorText("en", e);
  EXPECT_EQ(verifiedRecord(), v2);
  EXPECT_EQ(phases().back(), "finish");
  EXPECT_EQ(client.entriesStartingWith(backupArchivePrefix).size(), 1u);
  EXPECT_TRUE(client.entriesStartingWith(recoveredArchivePrefix).empty());
  EXPECT_EQ(client.get("System-ru/l2.ini"), "v2 System-ru/l2.ini");
}

TEST_F(updateRun, APlayerWhoTouchesFilesMidUpdateEndsVerifiedAfterOneMoreRun) {
  twoReleases r;
  envelope = secondReleasePublished(r.v1, r.v2);

  // During the download the player deletes one file that is to be replaced
  // and edits another: the apply stops at the first, rolls back, and the
  // transaction is closed.
  bool touched = false;
  error e = updateClient(context::background(), server.updateBase(), client.executable(), opts, [&](updateProgress p) {
    if (p.Phase == "download" && !touched) {
      touched = true;
      client.remove("System-eu/engine.dll");
      client.put("System-eu/l2.ini", "player's own edit");
    }
  });
  ASSERT_TRUE(e);
  EXPECT_TRUE(errorText("en", e).ends_with("\nPrevious files restored.")) << errorText("en", e);
  EXPECT_TRUE(client.entriesStartingWith(pendingFolderName).empty());
  ASSERT_FALSE(run()) << "one more run repairs from the catalog";
  EXPECT_FALSE(prepareClient(client.executable(), opts));
  EXPECT_EQ(client.get("System-eu/engine.dll"), "v2 System-eu/engine.dll");
  bool editKept = false;
  for (const std::string& a : client.entriesStartingWith(backupArchivePrefix)) {
    const std::string old = full(joinPath(joinPath(client.root(), a), "old"), "System-eu/l2.ini");
    if (test::exists(old) && test::readFile(old) == "player's own edit") editKept = true;
  }
  EXPECT_TRUE(editKept) << "the edit the repair replaced is in a backup archive";
}

// An update cut part-way through its apply under one signing key; the
// operators then rotate the key, and a build with the new key runs: the old
// journal is set aside unobeyed and the run repairs the folder from the
// new catalog, ending verified.
TEST_F(updateRun, AnUpdateCutUnderTheOldKeyEndsVerifiedUnderTheNext) {
  twoReleases r;
  envelope = secondReleasePublished(r.v1, r.v2);
  auto decoded = decodeForProfile(envelope, false, key.keyText());
  ASSERT_FALSE(decoded.err);
  auto scan = buildPlan(context::background(), client.root(), envelope, {}, decoded.value, options{});
  ASSERT_FALSE(scan.err);
  updateProgress record = scan.value.progress;
  auto prepared = prepareUpdate(context::background(), server.updateBase(), client.root(), record, {}, scan.value.plan, opts);
  ASSERT_FALSE(prepared.err) << prepared.err.message();
  auto cut = withCancel(context::background());
  int applies = 0;
  error stopped = applyUpdate(cut.ctx, client.root(), prepared.value, record,
                              [&](const updateProgress&) {
                                if (++applies == 4) cut.cancel();
                              },
                              scan.value.plan, opts);
  ASSERT_TRUE(is(stopped, errCanceled));

  // The next release, signed with the next key, and a build that trusts it.
  const test::catalogKey next;
  patchSet v3 = r.v2;
  v3.release = "v3";
  v3.files[1].content = "v3 only";
  server.publish(next, v3);
  opts = server.opts(next);
  error e = run();
  ASSERT_FALSE(e) << errorText("en", e);
  EXPECT_FALSE(prepareClient(client.executable(), opts));
  EXPECT_EQ(client.get(v3.files[1].path), "v3 only");
  EXPECT_TRUE(client.entriesStartingWith(pendingFolderName).empty());
  EXPECT_EQ(client.entriesStartingWith(recoveredArchivePrefix).size(), 1u);
}

TEST_F(updateRun, AfterAKillMidApplyOneMoreRunEndsVerifiedAndKeepsWhatItCannotRestore) {
  twoReleases r;
  envelope = secondReleasePublished(r.v1, r.v2);

  // A run that stopped part-way through the apply with nothing rolled back,
  // as a kill leaves it.
  auto decoded = decodeForProfile(envelope, false, key.keyText());
  ASSERT_FALSE(decoded.err);
  auto scan = buildPlan(context::background(), client.root(), envelope, {}, decoded.value, options{});
  ASSERT_FALSE(scan.err);
  updateProgress record = scan.value.progress;
  auto prepared = prepareUpdate(context::background(), server.updateBase(), client.root(), record, {}, scan.value.plan, opts);
  ASSERT_FALSE(prepared.err) << prepared.err.message();
  auto cut = withCancel(context::background());
  int applies = 0;
  error stopped = applyUpdate(cut.ctx, client.root(), prepared.value, record,
                              [&](const updateProgress&) {
                                if (++applies == 4) cut.cancel();
                              },
                              scan.value.plan, opts);
  ASSERT_TRUE(is(stopped, errCanceled));
  // The player edits a file the apply replaced, deletes one it had not
  // reached, and tampers with a backup.
  const auto& changes = scan.value.plan.Changes;
  client.put(changes[0].Path, "edited after the apply");
  client.remove(changes[5].Path);
  test::writeFile(full(joinPath(prepared.value, "old"), changes[1].Path), "altered backup");
  EXPECT_TRUE(prepareClient(client.executable(), opts)) << "Play waits for the recovery";

  error e = run();
  ASSERT_FALSE(e) << e.message();
  EXPECT_FALSE(prepareClient(client.executable(), opts));
  EXPECT_EQ(verifiedRecord(), envelope);
  const auto recovered = client.entriesStartingWith(recoveredArchivePrefix);
  ASSERT_EQ(recovered.size(), 1u);
  const std::string note = test::readFile(joinPath(joinPath(client.root(), recovered[0]), recoveryNoteName));
  EXPECT_NE(note.find(changes[0].Path + ": another program modified the file. The file was preserved"), std::string::npos)
      << note;
  EXPECT_NE(note.find(changes[1].Path + ": backup checksum mismatch"), std::string::npos) << note;
  EXPECT_EQ(note.find(changes[5].Path), std::string::npos) << "never reached: nothing to report";
}

TEST_F(updateRun, ALinkPlantedInTheWorkFolderMovesNothingOutOfTheRoot) {
  twoReleases r;
  secondReleasePublished(r.v1, r.v2);
  const auto before = managedFiles(r.v1, r.v2);
  test::tempDir outside("снаружи");
  outside.write("чужое.txt", "someone else's");

  // While the download runs, old/System-ru of the work folder becomes a link
  // to a folder outside the client: the backups would go there.
  bool planted = false;
  error e = updateClient(context::background(), server.updateBase(), client.executable(), opts, [&](updateProgress p) {
    if (p.Phase != "download" || planted) return;
    planted = true;
    const auto work = client.entriesStartingWith(workFolderPrefix);
    ASSERT_EQ(work.size(), 1u);
    const std::string relative = work[0] + "/old/System-ru";
    const std::string real = joinPath(client.root(), relative);
    // Moved aside rather than removed: a folder the run holds open is only
    // removed when the run lets go of it on Windows.
    ASSERT_FALSE(platform::renameNoReplace(real, real + "-aside"));
    ASSERT_TRUE(client.link(relative, outside.path()));
  });
  ASSERT_TRUE(planted);
  ASSERT_TRUE(e) << "never ready to play";
  EXPECT_NE(errorText("en", e).find("links and reparse points are unsupported"), std::string::npos)
      << errorText("en", e);
  EXPECT_EQ(platform::listDir(outside.path()).value, std::vector<std::string>{"чужое.txt"});
  EXPECT_EQ(test::readFile(outside.at("чужое.txt")), "someone else's");
  EXPECT_EQ(managedFiles(r.v1, r.v2), before) << "nothing was moved";
}

#ifndef _WIN32
// Natively only: under Wine a handle names its folder by path, so a folder
// swapped after it was opened is followed there (docs/security.md).
TEST_F(updateRun, AFolderSwappedForALinkMidApplyMovesNothingOutOfTheRoot) {
  twoReleases r;
  secondReleasePublished(r.v1, r.v2);
  test::tempDir outside("снаружи");

  // Right before a staged file is moved into System-eu, System-eu is moved
  // aside and a link to a folder outside put in its place: the move goes to
  // the folder the apply opened, wherever it now is, never through the link.
  bool swapped = false;
  const std::string eu = joinPath(client.root(), "System-eu");
  std::string previous;
  opts.faults = [&](const char* op, const std::string& path) {
    if (std::string(op) != "rename") return;
    // The staged move right after the backup move of a System-eu file: after
    // every check of the path, before the rename itself.
    const bool stagedMove = path.find(std::string(pendingFolderName) + "/new/") != std::string::npos;
    if (!swapped && stagedMove && previous.starts_with(eu + "/")) {
      swapped = true;
      ASSERT_FALSE(platform::renameNoReplace(eu, eu + ".moved"));
      ASSERT_TRUE(client.link("System-eu", outside.path()));
    }
    previous = path;
  };
  error e = run();
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(e);
  EXPECT_TRUE(platform::listDir(outside.path()).value.empty()) << "no byte left the root";
}
#endif

// Empty files are content like any other: created, replaced and verified.
TEST_F(updateRun, EmptyFilesInstall) {
  patchSet v1;
  v1.files = requiredFiles("e1");
  v1.files.push_back({"System-ru/пусто.ini", ""});
  v1.files.push_back({"Sounds/empty.uax", ""});
  client.install(v1);
  client.remove("System-ru/пусто.ini");
  client.remove("Sounds/empty.uax");
  server.publish(key, v1);
  error e = run();
  ASSERT_FALSE(e) << errorText("en", e);
  EXPECT_TRUE(client.has("System-ru/пусто.ini"));
  EXPECT_EQ(client.get("Sounds/empty.uax"), "");
  patchSet v2 = v1;
  v2.files[0].content = "";
  server.publish(key, v2);
  e = run();
  ASSERT_FALSE(e) << errorText("en", e);
  EXPECT_EQ(client.get(v2.files[0].path), "");
  EXPECT_FALSE(run());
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
  held.value.release();
  EXPECT_FALSE(run());
}

// Two runs side by side in one process, each with a fault hook of its own:
// each hook sees its own run's changes, also those made on the threads the
// run starts for its downloads, and nothing of the other run.
TEST_F(updateRun, EachRunsFaultHookSeesItsOwnChangesOnly) {
  twoReleases r;
  test::clientFolder other("Другой клиент");
  client.install(r.v1);
  other.install(r.v1);
  server.publish(key, r.v2);

  struct watchedRun {
    const test::clientFolder& folder;
    options opts;
    std::mutex mu;
    std::vector<std::string> paths;
    std::set<std::thread::id> threads;
    error result;
  };
  watchedRun runs[] = {{client, opts, {}, {}, {}, {}}, {other, opts, {}, {}, {}, {}}};
  for (watchedRun& w : runs) {
    w.opts.faults = [&w](const char*, const std::string& path) {
      std::lock_guard lock(w.mu);
      w.paths.push_back(path);
      w.threads.insert(std::this_thread::get_id());
    };
  }
  auto update = [&](watchedRun& w) {
    w.result = updateClient(context::background(), server.updateBase(), w.folder.executable(), w.opts);
  };
  std::thread beside(update, std::ref(runs[1]));
  update(runs[0]);
  beside.join();

  for (const watchedRun& w : runs) {
    SCOPED_TRACE(w.folder.root());
    ASSERT_FALSE(w.result) << errorText("en", w.result);
    EXPECT_FALSE(w.paths.empty());
    for (const std::string& path : w.paths) EXPECT_TRUE(path.starts_with(w.folder.root())) << path;
    // Several objects download at once.
    EXPECT_GT(w.threads.size(), 1u);
    for (const auto& f : r.v2.files) {
      if (f.policy == "required") {
        EXPECT_EQ(w.folder.get(f.path), f.content) << f.path;
      }
    }
  }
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
