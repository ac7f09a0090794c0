// Apply, rollback and recovery of prepared transactions built on disk: the
// restore decision for each state a change can be found in, and whole
// transactions interrupted or disturbed between apply and commit.
#include <gtest/gtest.h>

#include <regex>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/client_rules.h"
#include "core/verify.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "language/messages.h"
#include "support/client_fixture.h"
#include "update/apply.h"
#include "update/plan.h"
#include "update/stage.h"
#include "update/store.h"

namespace kestrova {
namespace {

using test::catalogKey;
using test::clientFolder;
using test::patchSet;
using test::requiredFiles;

// A client with the old patch installed, the new catalog signed, the plan
// built by the real scan and a pending folder staged by hand, exactly as
// preparation leaves it.
struct transaction {
  catalogKey key;
  clientFolder client;
  patchSet before;
  patchSet after;
  installPlan plan;
  // Absolute path of the pending folder, set by stage(). Every helper below that names a backup or
  // a staged file builds on it, so none of them is usable before prepare() has run.
  std::string pending;
  updateManifest manifest;

  explicit transaction(std::string_view name = "Клиент") : client(name) {}

  // Order matters here: the old files must be on disk before the scan, because buildPlan compares
  // the real folder with the manifest. The ASSERT macros only return from this method, so a caller
  // that can't go on with half a setup has to check HasFatalFailure itself.
  void prepare() {
    client.install(before);
    // An obsolete file that the old patch doesn't list would otherwise be missing from the client,
    // and the plan would then have no removal for it.
    for (const auto& o : after.obsolete) {
      if (!before.find(o.path)) client.put(o.path, o.content);
    }
    const std::string envelope = key.sign(after.payload());
    // The manifest is taken from the signed envelope and not straight from `after`, so the plan
    // carries an envelope that recovery can later verify against the same key.
    auto decoded = decodeForProfile(envelope, false, key.keyText());
    ASSERT_FALSE(decoded.err) << decoded.err.message();
    manifest = decoded.value;
    auto scan = buildPlan(context::background(), client.root(), envelope, {}, manifest, options{});
    ASSERT_FALSE(scan.err) << scan.err.message();
    plan = scan.value.plan;
    ASSERT_FALSE(plan.Changes.empty());
    stage();
  }

  // Lays out the pending folder by hand: the journal, the new contents under "new" and an empty
  // "old" tree for the backups. Nothing has been applied yet when this returns.
  void stage() {
    pending = joinPath(client.root(), pendingFolderName);
    ASSERT_FALSE(platform::makeDir(pending));
    // The backup subfolders are created up front because the tests rename files straight into
    // them, and a rename doesn't create its target's folder. A test that moves a file of another
    // folder into its backup needs that folder in this list.
    for (const char* sub : {"new", "old", "old/System-ru", "old/System-eu", "old/SysTextures", "old/Sounds"}) {
      ASSERT_FALSE(platform::makeDir(cleanPath(joinPath(pending, sub))));
    }
    test::writeFile(joinPath(pending, planFileName), encodePlan(plan));
    const auto objects = after.objects();
    for (std::size_t i = 0; i < plan.Changes.size(); ++i) {
      // Staged files are named by their position in the plan, not by path. A removal has an empty
      // After and gets no file, so its number is simply left unused. The content is looked up by
      // digest, and at() throws if the plan names an object that the new patch doesn't have.
      if (!plan.Changes[i].After.empty()) test::writeFile(stageFile(pending, i), objects.at(plan.Changes[i].After));
    }
  }

  // A backup keeps its managed path below "old", so System-ru/l2.ini is found at
  // old/System-ru/l2.ini inside the pending folder.
  std::string backup(std::string_view path) const { return full(joinPath(pending, "old"), path); }
  // An unknown path records a failure but still returns 0, since the ASSERT macros can't be used
  // in a function that returns a value. The test then goes on with change 0, so the first reported
  // failure is the one to read.
  std::size_t position(std::string_view path) const {
    for (std::size_t i = 0; i < plan.Changes.size(); ++i) {
      if (plan.Changes[i].Path == path) return i;
    }
    ADD_FAILURE() << "no change for " << path;
    return 0;
  }
  // Depends on the current order and length of plan.Changes: resolve the name before editing the
  // plan, or it points at another change's file.
  std::string staged(std::string_view path) const { return stageFile(pending, position(path)); }

  error apply() {
    updateProgress record;
    return applyUpdate(context::background(), client.root(), pending, record, {}, plan, key.opts());
  }

  // Files the catalog manages, as they are now.
  std::map<std::string, std::string> managed() const {
    // An absent file has no key at all, so comparing two of these maps catches deleted and newly
    // created files as well as altered content. A path listed both before and after is noted twice
    // under the same key, which does no harm.
    std::map<std::string, std::string> out;
    auto note = [&](const std::string& p) {
      if (client.has(p)) out[p] = client.get(p);
    };
    for (const auto& f : before.files) note(f.path);
    for (const auto& f : after.files) note(f.path);
    for (const auto& o : after.obsolete) note(o.path);
    return out;
  }
};

bool pendingExists(const transaction& t) { return test::exists(t.pending); }

// ---- the decision table of the restore step ----

TEST(RestoreStep, DecidesFromBackupTargetAndStagedFile) {
  // The values double as indexes into `paths` below (replace 0, create 1, removal 2), so both
  // lists must keep the same order.
  enum kind { replace, create, removal };
  // One state on disk as the rollback may find it, and the outcome expected from it. Backup,
  // target and staged file are set independently of each other, because an interruption can leave
  // different combinations of them.
  struct row {
    const char* name;
    kind change;
    const char* backup;  // nullptr: absent
    const char* target;  // nullptr: absent
    bool stagedPresent;
    const char* kept;        // empty: restored; otherwise why the content was left as it is
    const char* wantTarget;  // nullptr: absent afterwards
  };
  // The staged file tells whether the apply got as far as the change. For a create with "fresh" at
  // the target, an absent staged file means the transaction moved it there, so the rollback takes
  // it out; a staged file still present means that "fresh" came from elsewhere, so it stays and is
  // noted.
  const std::vector<row> rows = {
      {"replace, backup altered", replace, "altered", "new l2", false, "контрольная сумма резерва не совпала", "new l2"},
      {"replace, target changed by another program", replace, "old l2", "other", false,
       "файл изменён другой программой, сохранён без замены", "other"},
      {"replace complete", replace, "old l2", "new l2", false, "", "old l2"},
      {"replace, only the backup move done", replace, "old l2", nullptr, true, "", "old l2"},
      {"replace, only the backup move done, then the file put back", replace, "old l2", "old l2", true,
       "файл изменён другой программой, сохранён без замены", "old l2"},
      {"replace never applied", replace, nullptr, "old l2", true, "", "old l2"},
      {"replace, backup and original gone", replace, nullptr, nullptr, false,
       "исходный файл отсутствует и резерв не найден", nullptr},
      {"replace, backup gone, new content in place", replace, nullptr, "new l2", false,
       "исходный файл отсутствует и резерв не найден", "new l2"},
      // Never reached by the apply: whatever happened to the file happened
      // outside the transaction, and it stays as it is.
      {"replace, edited before apply reached it", replace, nullptr, "edited", true, "", "edited"},
      {"replace, deleted before apply reached it", replace, nullptr, nullptr, true, "", nullptr},
      {"create never applied", create, nullptr, nullptr, true, "", nullptr},
      {"create complete", create, nullptr, "fresh", false, "", nullptr},
      {"create target placed by hand", create, nullptr, "fresh", true,
       "файл появился вне транзакции, сохранён без удаления", "fresh"},
      {"create target unknown", create, nullptr, "someone's", false, "появился неизвестный файл, сохранён без замены",
       "someone's"},
      {"create with a backup", create, "stray", nullptr, true, "контрольная сумма резерва не совпала", nullptr},
      {"removal complete", removal, "guard", nullptr, false, "", "guard"},
      {"removal, file back at the target", removal, "guard", "guard", false,
       "файл изменён другой программой, сохранён без замены", "guard"},
      {"removal never applied", removal, nullptr, "guard", false, "", "guard"},
      {"removal target already gone", removal, nullptr, nullptr, false, "", nullptr},
      {"removal target with other content, no backup", removal, nullptr, "other guard", false,
       "исходный файл отсутствует и резерв не найден", "other guard"},
  };
  // One managed path per kind of change, indexed by `kind`.
  const char* paths[] = {"System-ru/l2.ini", "SysTextures/Новая.utx", "System-ru/l2eguard.dll"};

  // Each row gets its own client and transaction, since a rollback consumes the pending folder and
  // leaves an archive behind.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    transaction t;
    // Both patches are identical except for entry 4, one added texture and one obsolete file. That
    // yields exactly one change of each kind, which the count of 3 below confirms. Entry 4 has to
    // be System-ru/l2.ini, or the lookup by path fails.
    t.before.files = requiredFiles("same");
    t.after.files = requiredFiles("same");
    t.before.files[4].content = "old l2";
    t.after.files[4].content = "new l2";
    t.after.files.push_back({"SysTextures/Новая.utx", "fresh"});
    t.after.obsolete = {{"System-ru/l2eguard.dll", "guard"}};
    t.prepare();
    // A failed ASSERT inside prepare() only left prepare(), so the loop has to stop here by
    // itself.
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(t.plan.Changes.size(), 3u);
    const std::string path = paths[r.change];
    // Only the change under test: the others are removed from the journal.
    const fileChange change = t.plan.Changes[t.position(path)];
    // Resolved while the plan still has all three changes. Once it is cut down to one, that change
    // sits at position 0 and its staged file must be named accordingly, which is what `single` is
    // for.
    const std::string staged = t.staged(path);
    const std::string single = stageFile(t.pending, 0);
    // A removal never had a staged file, so its content falls back to an empty string instead of
    // failing the read.
    const std::string stagedContent = test::exists(staged) ? test::readFile(staged) : "";
    t.plan.Changes = {change};
    // Clears all three positions, including the one just read. The results are ignored because the
    // removal's position has no file to delete.
    for (std::size_t i = 0; i < 3; ++i) (void)platform::removeFile(stageFile(t.pending, i));
    // Puts the content back under position 0, the number that the shortened plan now gives the
    // change. For a create at position 2, for example, the file moves from number 2 to number 0.
    if (r.stagedPresent) test::writeFile(single, change.After.empty() ? "" : stagedContent);

    if (r.backup) test::writeFile(t.backup(path), r.backup);
    if (r.target) t.client.put(path, r.target);
    else if (t.client.has(path)) t.client.remove(path);

    rollbackReport report;
    // Calls the rollback directly with the shortened plan in memory. Going through recoverPending
    // would read the journal on disk, which still lists all three changes.
    error e = rollback(t.client.root(), t.pending, t.plan, t.key.opts(), &report);
    // Every row closes the transaction: nothing here can change by trying again.
    ASSERT_FALSE(e) << e.message();
    EXPECT_FALSE(pendingExists(t));
    const auto archives = t.client.entriesStartingWith(recoveredArchivePrefix);
    ASSERT_EQ(archives.size(), 1u);
    const std::string archive = joinPath(t.client.root(), archives[0]);
    EXPECT_EQ(report.archive, archive);
    const std::string note = joinPath(archive, recoveryNoteName);
    // A note exists exactly when something was left as it was. An undisturbed rollback, or one
    // with nothing to do, writes none.
    if (std::string(r.kept).empty()) {
      EXPECT_FALSE(report.kept) << report.kept.message();
      EXPECT_FALSE(test::exists(note));
    } else {
      EXPECT_EQ(errorText("ru", report.kept), path + ": " + r.kept);
      const std::string written = test::readFile(note);
      // The note is written for the player in both languages whatever the language of the program,
      // so the same reason is looked for in Russian and in English.
      EXPECT_NE(written.find(path + ": " + r.kept), std::string::npos) << written;
      EXPECT_NE(written.find(path + ": " + text("en", r.kept)), std::string::npos) << written;
      // Holds even for a backup whose checksum is wrong or that belongs to a create: the rollback
      // won't restore from it, but its content must still be found in the archive.
      if (r.backup) {
        EXPECT_EQ(test::readFile(full(joinPath(archive, "old"), path)), r.backup) << "a backup is never given up";
      }
    }
    if (r.wantTarget) {
      EXPECT_EQ(t.client.get(path), r.wantTarget);
    } else {
      EXPECT_FALSE(t.client.has(path));
    }
  }
}

TEST(RestoreStep, AFailureThatMayPassKeepsTheFolderPendingUntilItDoes) {
  transaction t("Client");
  t.before.files = requiredFiles("a");
  t.after.files = requiredFiles("b");
  t.prepare();
  ASSERT_FALSE(t.apply());
  // Something in the way that is no file: the rollback cannot look at it, so
  // the transaction stays open and says where.
  const std::string path = "System-eu/l2.ini";
  t.client.remove(path);
  // A folder at the target is neither the old nor the new content. Unlike a changed file, it gives
  // an error instead of an entry in report.kept, so a later start can try again.
  ASSERT_FALSE(platform::makeDir(t.client.path(path)));
  error e = recoverPending(t.client.root(), t.key.opts());
  EXPECT_EQ(errorText("en", e), path + ": expected a regular file: " + t.client.path(path));
  EXPECT_TRUE(pendingExists(t));
  // The failed attempt must not have used up the backup, or the second attempt would have nothing
  // to restore from.
  EXPECT_EQ(test::readFile(t.backup(path)), "a " + path);

  ASSERT_FALSE(platform::removeDir(t.client.path(path)));
  rollbackReport report;
  // With the folder gone the target is merely absent and its backup is intact, so this attempt
  // restores the file and has nothing to note.
  ASSERT_FALSE(recoverPending(t.client.root(), t.key.opts(), &report));
  EXPECT_FALSE(report.kept);
  EXPECT_FALSE(pendingExists(t));
  EXPECT_EQ(t.client.get(path), "a " + path);
}

TEST(RestoreStep, ReportsWhatItKeptInBothLanguagesWithThePath) {
  transaction t("Client");
  t.before.files = requiredFiles("a");
  t.after.files = requiredFiles("b");
  t.prepare();
  ASSERT_FALSE(t.apply());
  // Two different disturbances at once: a target edited after the apply, and a backup that no
  // longer matches its digest. Each must get its own line, and neither may stop the other from
  // being handled.
  t.client.put("System-eu/l2.ini", "edited after the update");
  test::writeFile(t.backup("System-ru/engine.dll"), "altered");
  rollbackReport report;
  ASSERT_FALSE(recoverPending(t.client.root(), t.key.opts(), &report));
  // Last change first, one line each.
  EXPECT_EQ(errorText("en", report.kept),
            "System-eu/l2.ini: another program modified the file. The file was preserved\n"
            "System-ru/engine.dll: backup checksum mismatch");
  std::string note = test::readFile(joinPath(report.archive, recoveryNoteName));
  // Strips carriage returns so that one expected text fits a note written with either kind of line
  // ending.
  note.erase(std::remove(note.begin(), note.end(), '\r'), note.end());
  EXPECT_EQ(note,
            "Не всё удалось вернуть к состоянию до обновления. Файлы ниже оставлены как есть; прежние версии, если "
            "они сохранились, лежат в папке old рядом с этой запиской.\n"
            "System-eu/l2.ini: файл изменён другой программой, сохранён без замены\n"
            "System-ru/engine.dll: контрольная сумма резерва не совпала\n\n"
            "Not everything could be returned to its state before the update. The files below were left as they are; "
            "their previous versions, where they were kept, are in the old folder beside this note.\n"
            "System-eu/l2.ini: another program modified the file. The file was preserved\n"
            "System-ru/engine.dll: backup checksum mismatch\n");
  // Both backups are archived, the sound one and the altered one, so the player can still get at
  // whatever is left of the previous versions.
  EXPECT_EQ(test::readFile(full(joinPath(report.archive, "old"), "System-eu/l2.ini")), "a System-eu/l2.ini");
  EXPECT_EQ(test::readFile(full(joinPath(report.archive, "old"), "System-ru/engine.dll")), "altered");
  EXPECT_EQ(t.client.get("System-eu/l2.ini"), "edited after the update");
}

// A link planted at a backup's name would hold the transaction open for
// good: it goes itself, never followed, and is named in the note.
TEST(RestoreStep, ALinkAtABackupsNameIsRemovedItselfAndNoted) {
  if (test::underWine()) GTEST_SKIP() << "file links are invisible to Wine; the folder-link case runs in hostile_test";
  test::tempDir outside("снаружи");
  outside.write("чужой.dll", "outside");
  transaction t("Client");
  t.before.files = requiredFiles("a");
  t.after.files = requiredFiles("b");
  t.prepare();
  ASSERT_FALSE(t.apply());
  // The real backup is deleted first so that the link can take its name. The previous content of
  // engine.dll is therefore lost, and the expectations below allow for that.
  const std::string planted = t.backup("System-ru/engine.dll");
  ASSERT_FALSE(platform::removeFile(planted));
  ASSERT_TRUE(test::makeLink(planted, outside.at("чужой.dll")));

  rollbackReport report;
  ASSERT_FALSE(recoverPending(t.client.root(), t.key.opts(), &report));
  EXPECT_FALSE(pendingExists(t));
  EXPECT_EQ(outside.read("чужой.dll"), "outside");
  const std::string kept = errorText("en", report.kept);
  // The same file shows up twice in the report: once for the removed link, with its full path, and
  // once for the change that couldn't be restored.
  EXPECT_NE(kept.find("link removed: " + planted), std::string::npos) << kept;
  EXPECT_NE(kept.find("System-ru/engine.dll: "), std::string::npos) << kept;
  EXPECT_EQ(t.client.get("System-ru/engine.dll"), "b System-ru/engine.dll") << "nothing to restore it from";
  EXPECT_EQ(t.client.get("System-eu/l2.ini"), "a System-eu/l2.ini") << "the rest is restored";
  // The link must not travel into the archive either, where somebody opening the old folder would
  // end up at the outside file.
  EXPECT_FALSE(test::exists(full(joinPath(report.archive, "old"), "System-ru/engine.dll")));
}

// ---- whole transactions ----

struct bigTransaction : transaction {
  // A plan with replaced, created and removed files next to unchanged ones, a preserved one and
  // files the catalog doesn't know. The constructor stages everything but applies nothing, so each
  // test picks its own point of interruption.
  bigTransaction() {
    before.files = requiredFiles("old");
    // The client holds the player's version of this file while the new catalog carries another.
    // With preserve_existing the apply must leave the player's content alone, although the digests
    // differ.
    before.files.push_back({"System-eu/vorhaventargeticons.ini", "player targets", "preserve_existing"});
    after.files = requiredFiles("new");
    for (int i = 0; i < 3; ++i) after.files[i].content = before.files[i].content;  // unchanged
    after.files.push_back({"System-eu/vorhaventargeticons.ini", "catalog targets", "preserve_existing"});
    after.files.push_back({"SysTextures/Новая.utx", "fresh texture"});
    after.obsolete = {{"System-ru/l2eguard.dll", "guard"}};
    prepare();
    // The player's own files, which no transaction may touch.
    client.put("System-ru/User.ini", "player settings");
    test::writeFile(joinPath(client.root(), "Maps", "своя.unr"), "player map");
  }
};

TEST(Transaction, PowerLossBetweenBackupAndStagedMoveIsUndoneLastChangeFirst) {
  bigTransaction t;
  ASSERT_GE(t.plan.Changes.size(), 6u);
  // Taken before any move. The pending folder turns into an archive during recovery, so the
  // updater's own names are left out; the later snapshot also leaves out the state folder, where
  // recovery puts the objects it saves.
  const auto original = t.client.snapshot({".Kestrova", "Kestrova"});
  // Changes 0 to 2 applied completely; change 3's target moved to the backup
  // and then the power went.
  for (std::size_t i = 0; i < 4; ++i) {
    // Performs the two moves of the apply by hand: target to backup, then staged file to target.
    // After the loop, changes 0 to 2 have a backup and new content, change 3 has a backup, no
    // target and its staged file, and the changes from 4 on are untouched.
    const fileChange& c = t.plan.Changes[i];
    // The first move needs an existing target, so the first four changes must all be replacements
    // or removals, not creates.
    ASSERT_FALSE(c.Before.empty());
    ASSERT_FALSE(platform::renameNoReplace(t.client.path(c.Path), t.backup(c.Path)));
    if (i < 3) {
      ASSERT_FALSE(platform::renameNoReplace(stageFile(t.pending, i), t.client.path(c.Path)));
    }
  }

  std::vector<std::string> moves;
  options watched = t.key.opts();
  // The fault hook serves only as a recorder here: it notes every operation with its path and
  // injects no failure.
  watched.faults = [&](const char* op, const std::string& path) { moves.push_back(std::string(op) + " " + path); };
  error e = recoverPending(t.client.root(), watched);
  ASSERT_FALSE(e) << e.message();

  EXPECT_EQ(t.client.snapshot({".Kestrova", "Kestrova", stateFolderName}), original);
  const auto archives = t.client.entriesStartingWith(recoveredArchivePrefix);
  ASSERT_EQ(archives.size(), 1u);
  const std::string archive = joinPath(t.client.root(), archives[0]);
  // Every object wait in the object store for the next download, not in
  // the archive: the staged files never moved in, and those the undo took
  // out of the folder again.
  const auto objects = t.after.objects();
  for (std::size_t i = 0; i < t.plan.Changes.size(); ++i) {
    const fileChange& c = t.plan.Changes[i];
    EXPECT_FALSE(test::exists(stageFile(archive, i))) << i;
    // A removal has no new content, so there is no object to look for in the store.
    if (c.After.empty()) continue;
    const std::string kept = partialPath(partialFolder(t.client.root()), c.After);
    ASSERT_TRUE(test::exists(kept)) << i;
    EXPECT_EQ(test::readFile(kept), objects.at(c.After));
  }
  EXPECT_TRUE(test::exists(joinPath(archive, planFileName)));

  // The undo touched change 3, then 2, 1 and 0.
  std::vector<std::size_t> order;
  // Reduces the recorded operations to the order in which changes were visited. Several operations
  // in a row on one change count once, so 3, 3, 2, 2, 1, 0 becomes 3, 2, 1, 0; coming back to a
  // change later would add another entry and fail the comparison.
  for (const std::string& m : moves) {
    for (std::size_t i = 0; i < 4; ++i) {
      // Target or backup: both end in the managed path.
      std::string tail = std::string(1, pathSeparator) + t.plan.Changes[i].Path;
      for (char& ch : tail) ch = ch == '/' ? pathSeparator : ch;
      if (m.ends_with(tail) && (order.empty() || order.back() != i)) {
        order.push_back(i);
      }
    }
  }
  EXPECT_EQ(order, (std::vector<std::size_t>{3, 2, 1, 0}));
}

TEST(Transaction, FullyAppliedButUncommittedIsRolledBackCompletely) {
  bigTransaction t;
  const auto original = t.client.snapshot({".Kestrova", "Kestrova"});
  ASSERT_FALSE(t.apply());
  // The new state is complete and verifies, yet it is still rolled back: what counts is the
  // pending folder, not whether the files look right.
  EXPECT_FALSE(verifyInstalled(context::background(), t.client.root(), t.manifest, options{}));
  EXPECT_EQ(t.client.get("System-eu/vorhaventargeticons.ini"), "player targets");

  ASSERT_FALSE(recoverPending(t.client.root(), t.key.opts()));
  EXPECT_EQ(t.client.snapshot({".Kestrova", "Kestrova", stateFolderName}), original);
  // What the undo took out of the folder is kept for the next download.
  for (const auto& [digest, content] : t.after.objects()) {
    const std::string kept = partialPath(partialFolder(t.client.root()), digest);
    // Not every object of the new patch has to be there: unchanged files were never staged, for
    // instance. Whatever is in the store must match its digest's content, because the next
    // download would build on it.
    if (test::exists(kept)) {
      EXPECT_EQ(test::readFile(kept), content);
    }
  }
  EXPECT_FALSE(pendingExists(t));
  // Nothing left to recover.
  EXPECT_FALSE(recoverPending(t.client.root(), t.key.opts()));
  EXPECT_EQ(t.client.entriesStartingWith(recoveredArchivePrefix).size(), 1u);
}

TEST(Transaction, KeepsWhatItCannotAccountForAndRestoresTheRest) {
  // One thing that happens to the client between a complete apply and the recovery, with the
  // outcome expected at that path alone.
  struct disturbance {
    const char* name;
    std::function<void(bigTransaction&)> act;
    std::string path;
    const char* message;  // empty: the rollback completes
    const char* left;     // content at the path afterwards; nullptr: absent
  };
  const std::vector<disturbance> cases = {
      {"file replaced by another program after the apply",
       [](bigTransaction& t) { t.client.put("System-ru/l2.ini", "edited"); }, "System-ru/l2.ini",
       "файл изменён другой программой, сохранён без замены", "edited"},
      {"created file deleted by the player", [](bigTransaction& t) { t.client.remove("SysTextures/Новая.utx"); },
       "SysTextures/Новая.utx", "", nullptr},
      {"backup and original both missing",
       [](bigTransaction& t) {
         // After a complete apply the staged file has been moved away too, so deleting both target
         // and backup leaves no copy of this file that could be restored.
         t.client.remove("System-eu/engine.dll");
         ASSERT_FALSE(platform::removeFile(t.backup("System-eu/engine.dll")));
       },
       "System-eu/engine.dll", "исходный файл отсутствует и резерв не найден", nullptr},
      {"backup altered",
       [](bigTransaction& t) { test::writeFile(t.backup("System-eu/l2.exe"), "altered backup"); },
       "System-eu/l2.exe", "контрольная сумма резерва не совпала", "new System-eu/l2.exe"},
  };
  for (const disturbance& d : cases) {
    SCOPED_TRACE(d.name);
    bigTransaction t;
    const auto original = t.managed();
    ASSERT_FALSE(t.apply());
    d.act(t);
    rollbackReport report;
    error e = recoverPending(t.client.root(), t.key.opts(), &report);
    ASSERT_FALSE(e) << e.message();
    EXPECT_FALSE(pendingExists(t)) << "the transaction is closed, nobody is locked out";
    if (std::string(d.message).empty()) {
      EXPECT_FALSE(report.kept);
    } else {
      EXPECT_EQ(errorText("ru", report.kept), d.path + ": " + d.message);
    }
    auto now = t.managed();
    // Indexing the map may insert an empty entry for a missing path. That is harmless, since the
    // path is erased from the map right after.
    if (d.left) {
      EXPECT_EQ(now[d.path], d.left);
    } else {
      EXPECT_EQ(now.count(d.path), 0u);
    }
    // The disturbed path is dropped from both maps so that the comparison covers the remaining
    // files. For the created texture `want` has no such entry to begin with, and the erase does
    // nothing.
    now.erase(d.path);
    auto want = original;
    want.erase(d.path);
    EXPECT_EQ(now, want) << "every other change is restored";
    EXPECT_EQ(t.client.get("System-ru/User.ini"), "player settings");
  }
}

// A journal signed with a key this build does not trust (the operators
// rotated their key between the interruption and the recovery) is not
// obeyed: nothing in the folder is moved or deleted, the transaction is
// archived as it is with a note, and the recovery lets the run go on.
TEST(Transaction, AJournalOfAnotherKeyIsSetAsideUntouched) {
  bigTransaction t;
  // Applies the first three changes by hand and stops, which leaves old and new files side by side
  // in the client.
  for (std::size_t i = 0; i < 3; ++i) {
    const fileChange& c = t.plan.Changes[i];
    ASSERT_FALSE(platform::renameNoReplace(t.client.path(c.Path), t.backup(c.Path)));
    ASSERT_FALSE(platform::renameNoReplace(stageFile(t.pending, i), t.client.path(c.Path)));
  }
  // Taken after the interruption, not before it: the half-updated state is what has to survive,
  // because a journal that can't be verified must not steer any move.
  const auto before = t.client.snapshot({".Kestrova", "Kestrova"});
  // A second key, whose options don't accept the signature that t.key put on the journal's
  // envelope.
  const test::catalogKey next;
  rollbackReport report;
  error e = recoverPending(t.client.root(), next.opts(), &report);
  ASSERT_FALSE(e) << errorText("en", e);
  EXPECT_FALSE(pendingExists(t));
  EXPECT_EQ(t.client.snapshot({".Kestrova", "Kestrova"}), before) << "nothing was moved on the journal's word";
  const auto archives = t.client.entriesStartingWith(recoveredArchivePrefix);
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(report.archive, joinPath(t.client.root(), archives[0]));
  EXPECT_EQ(errorText("en", report.kept),
            "the update's journal is signed with a key this version does not trust: nothing was restored from it, "
            "the files are repaired from the current catalog");
  const std::string note = test::readFile(joinPath(report.archive, recoveryNoteName));
  EXPECT_NE(note.find("the update's journal is signed with a key this version does not trust"), std::string::npos)
      << note;
  // The player's previous files are in the archive.
  for (std::size_t i = 0; i < 3; ++i) {
    const fileChange& c = t.plan.Changes[i];
    // The backups go into the archive along with the rest of the pending folder, so the old
    // contents stay available although none was restored.
    EXPECT_EQ(test::readFile(full(joinPath(report.archive, "old"), c.Path)), t.before.find(c.Path)->content);
  }
  EXPECT_FALSE(recoverPending(t.client.root(), next.opts())) << "nothing left to recover";
}

#ifndef _WIN32
// A link put at a target after the apply (under Wine a file link is seen
// only by the handle's final path, natively by O_NOFOLLOW; a hard link by
// its second name): never read through, written or removed, kept as it is
// and named, so that the transaction closes and says the one thing to
// remove; every other change is restored.
TEST(Transaction, ALinkAtATargetIsKeptNamedAndTheRestRestored) {
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "a hard link" : "a symbolic link");
    bigTransaction t;
    const auto original = t.client.snapshot({".Kestrova", "Kestrova", stateFolderName});
    ASSERT_FALSE(t.apply());
    test::tempDir outside("снаружи");
    const std::string foreign = outside.at("чужой.ini");
    test::writeFile(foreign, "someone else's");
    const fileChange& c = t.plan.Changes[0];
    const std::string target = t.client.path(c.Path);
    // Neither link() nor symlink() replaces an existing name, so the updated file has to go first.
    ASSERT_FALSE(platform::removeFile(target));
    ASSERT_EQ(hard ? ::link(foreign.c_str(), target.c_str()) : ::symlink(foreign.c_str(), target.c_str()), 0);
    rollbackReport report;
    error e = recoverPending(t.client.root(), t.key.opts(), &report);
    ASSERT_FALSE(e) << errorText("en", e);
    EXPECT_FALSE(pendingExists(t));
    // A hard link reads as the other file's content: kept as content from
    // elsewhere.
    EXPECT_EQ(errorText("en", report.kept),
              c.Path + ": " +
                  (hard ? "another program modified the file. The file was preserved"
                        : "links and reparse points are unsupported: " + target));
    EXPECT_EQ(test::readFile(foreign), "someone else's");
    auto now = t.client.snapshot({".Kestrova", "Kestrova", stateFolderName});
    // The target is now the link and no longer the original file, so this one path is left out on
    // both sides.
    now.erase(c.Path);
    auto want = original;
    want.erase(c.Path);
    EXPECT_EQ(now, want) << "every other change is restored";
    // The player's previous file waits in the archive's backups.
    EXPECT_EQ(test::readFile(full(joinPath(report.archive, "old"), c.Path)), t.before.find(c.Path)->content);
  }
}
#endif

TEST(Transaction, TamperedJournalIsRefusedBeforeAnythingIsTouched) {
  struct tamper {
    // An edit of the journal's text. The envelope inside is signed but the list of changes around
    // it is not, so the list has to be checked against the signed catalog.
    const char* name;
    std::function<std::string(const std::string&)> edit;
    const char* message;  // empty: any error
  };
  const std::vector<tamper> cases = {
      {"size changed",
       [](const std::string& j) {
         std::string out = j;
         // The searched text is 7 characters long, so the offset lands on the first digit of the
         // first size in the journal.
         out.replace(out.find("\"size\":") + 7, 1, "9");
         return out;
       },
       "журнал не соответствует подписанному каталогу"},
      {"entry for an unlisted file",
       [](const std::string& j) {
         std::string out = j;
         // Inserted before the last two characters, which close the list and the object, so the
         // journal stays valid JSON with one entry too many. Both digests are empty, which makes
         // it neither a create nor a usable removal.
         out.insert(out.size() - 2, ",{\"path\":\"System-ru/Other.ini\",\"before\":\"\",\"after\":\"\",\"size\":0}");
         return out;
       },
       "неверная запись удаления"},
      {"envelope altered",
       [](const std::string& j) {
         std::string out = j;
         // The searched text takes 12 characters, so offset 20 is the ninth character of the
         // envelope. The next line puts in a letter that differs from the one there, so the
         // content changes and the length doesn't.
         std::size_t at = out.find("\"envelope\":\"") + 20;
         out[at] = out[at] == 'A' ? 'B' : 'A';
         return out;
       },
       ""},
      {"not JSON", [](const std::string& j) { return j.substr(0, j.size() / 2); }, ""},
  };
  for (const tamper& c : cases) {
    SCOPED_TRACE(c.name);
    bigTransaction t;
    // Applied first, so that a recovery which obeyed the edited journal would have real files to
    // move and would show up in the snapshot.
    ASSERT_FALSE(t.apply());
    const std::string journal = joinPath(t.pending, planFileName);
    const std::string edited = c.edit(test::readFile(journal));
    ASSERT_FALSE(platform::removeFile(journal));
    test::writeFile(journal, edited);
    // Taken after the edit and with no names left out, so it also covers the pending folder: a
    // refused journal must leave the backups where they are too.
    const auto before = t.client.snapshot();
    error e = recoverPending(t.client.root(), t.key.opts());
    ASSERT_TRUE(e);
    if (std::string(c.message).size()) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(t.client.snapshot(), before) << "nothing was touched";
  }
}

TEST(Transaction, OversizedOrIrregularJournalIsRefused) {
  bigTransaction t;
  const std::string journal = joinPath(t.pending, planFileName);
  ASSERT_FALSE(platform::removeFile(journal));
  // One byte over the limit, the smallest size that has to be refused.
  test::writeFile(journal, std::string(static_cast<std::size_t>(planLimit) + 1, ' '));
  EXPECT_EQ(recoverPending(t.client.root(), t.key.opts()).message(), "неверный файл: " + journal);
  ASSERT_FALSE(platform::removeFile(journal));
  // A folder under the journal's name stands for anything that isn't a regular file. Recovery must
  // fail and leave the transaction pending, not treat the journal as absent and go on.
  ASSERT_FALSE(platform::makeDir(journal));
  EXPECT_TRUE(recoverPending(t.client.root(), t.key.opts()));
  EXPECT_TRUE(pendingExists(t));
}

TEST(Transaction, APendingFolderWithoutAJournalIsNamedInTheFailure) {
  // An empty pending folder, and a file in its place: the failure says which
  // journal could not be read and keeps the system's reason.
  for (bool asFile : {false, true}) {
    SCOPED_TRACE(asFile ? "a file" : "an empty folder");
    clientFolder client;
    const std::string pending = joinPath(client.root(), pendingFolderName);
    if (asFile) {
      test::writeFile(pending, "not a folder");
    } else {
      ASSERT_FALSE(platform::makeDir(pending));
    }
    error e = recoverPending(client.root(), options{});
    const std::string journal = joinPath(pending, planFileName);
    // Only the beginning is compared, since the system's own reason follows and differs between
    // platforms.
    EXPECT_EQ(errorText("en", e).rfind("could not read the journal " + journal + ": ", 0), 0u) << errorText("en", e);
    // On POSIX, opening a path below a regular file gives ENOTDIR, while the empty folder gives
    // ENOENT. Both cases have to count as not found, even with the journal's name wrapped around
    // the error.
    EXPECT_TRUE(platform::isNotFound(e)) << "the system error stays recognisable";
    EXPECT_TRUE(test::exists(pending));
  }
}

TEST(Apply, StopsOnAFileChangedSincePreparationAndOnCancellation) {
  {
    bigTransaction t;
    const fileChange third = t.plan.Changes[2];
    // Changed after the plan was built, so the content no longer has the digest recorded in
    // Before. The apply must notice this when it reaches the change instead of moving the edited
    // file away.
    t.client.put(third.Path, "changed meanwhile");
    error e = t.apply();
    EXPECT_EQ(errorText("en", e), "file changed during the update: " + third.Path);
    // The first two changes are undone. The third has no backup and its staged file is still in
    // place, which marks it as never reached, so the edit stays.
    ASSERT_FALSE(recoverPending(t.client.root(), t.key.opts()));
    EXPECT_EQ(t.client.get(third.Path), "changed meanwhile");
  }
  {
    bigTransaction t;
    const auto original = t.managed();
    auto run = withCancel(context::background());
    updateProgress record;
    std::vector<std::string> calls;
    error e = applyUpdate(run.ctx, t.client.root(), t.pending, record,
                          [&](updateProgress p) {
                            calls.push_back(p.Path);
                            // Cancels from within the second report. No third report may follow,
                            // which shows that the context is checked again before the next change
                            // is announced.
                            if (calls.size() == 2) run.cancel();
                          },
                          t.plan, t.key.opts());
    EXPECT_TRUE(is(e, errCanceled)) << e.message();
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(record.Phase, "apply");
    // The cancelled apply undoes nothing by itself; the caller has to run the rollback to get the
    // old files back.
    ASSERT_FALSE(rollback(t.client.root(), t.pending, t.plan, t.key.opts()));
    EXPECT_EQ(t.managed(), original);
  }
}

TEST(Apply, ReportsEachChangeWithTheFilesPutInPlaceSoFar) {
  bigTransaction t;
  updateProgress record;
  // An arbitrary count that the apply has no business changing; it must come through in every
  // report.
  record.Pending = 7;
  std::vector<updateProgress> calls;
  ASSERT_FALSE(applyUpdate(context::background(), t.client.root(), t.pending, record,
                           [&](updateProgress p) { calls.push_back(p); }, t.plan, t.key.opts()));
  ASSERT_EQ(calls.size(), t.plan.Changes.size());
  int updated = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].Phase, "apply");
    EXPECT_EQ(calls[i].Path, t.plan.Changes[i].Path);
    EXPECT_EQ(calls[i].Updated, updated);
    EXPECT_EQ(calls[i].Pending, 7);
    // Counted after the comparison because a report is sent before its change is in place: the
    // first carries 0, and the second carries 1 if the first change brought new content. Removals
    // don't count.
    if (!t.plan.Changes[i].After.empty()) ++updated;
  }
  EXPECT_EQ(record.Updated, updated);
  EXPECT_FALSE(t.client.has("System-ru/l2eguard.dll"));
  // A removal is a move into the backup folder, not a deletion, which is what lets a rollback
  // bring the file back.
  EXPECT_EQ(test::readFile(t.backup("System-ru/l2eguard.dll")), "guard");
}

TEST(Archive, NamesAreUtcStampsThatNeverCollide) {
  clientFolder client;
  // Eight digits of date, six of time and nine of nanoseconds, all zero-padded, so sorting the
  // names also sorts the archives by time.
  const std::regex shape("Kestrova-Updater-Backup-\\d{8}-\\d{6}\\.\\d{9}");
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    const std::string folder = joinPath(client.root(), "txn" + std::to_string(i));
    ASSERT_FALSE(platform::makeDir(folder));
    auto archived = archiveWork(client.root(), folder, backupArchivePrefix, options{});
    ASSERT_FALSE(archived.err) << archived.err.message();
    EXPECT_TRUE(std::regex_match(baseName(archived.value), shape)) << archived.value;
    EXPECT_FALSE(test::exists(folder));
    // The real-clock names take positions 0 to 4; those from the fixed clock follow at 5 to 7, and
    // the checks below rely on that.
    names.push_back(baseName(archived.value));
  }
  using namespace std::chrono;
  // A clock that does not move between archives (a coarse one, as on
  // Windows) still gives every archive its own name.
  const auto frozen = sys_days{2026y / December / 7} + 15h + 30min + 45s;
  options pinned;
  pinned.clock = [&] { return frozen; };
  for (int i = 0; i < 3; ++i) {
    const std::string folder = joinPath(client.root(), "same" + std::to_string(i));
    ASSERT_FALSE(platform::makeDir(folder));
    auto archived = archiveWork(client.root(), folder, backupArchivePrefix, pinned);
    ASSERT_FALSE(archived.err) << archived.err.message();
    names.push_back(baseName(archived.value));
  }
  EXPECT_EQ(names[5], "Kestrova-Updater-Backup-20261207-153045.000000000");
  // The clock gave the same instant twice, so the second archive moves on by one nanosecond
  // instead of failing or reusing the name.
  EXPECT_EQ(names[6], "Kestrova-Updater-Backup-20261207-153045.000000001");
  // Sorting comes first because std::unique only finds equal neighbours. It also reorders the
  // list, so the checks by position have to stand above it.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  // Five archives from the real clock and three from the fixed one, each still a folder of its own
  // on disk.
  EXPECT_EQ(client.entriesStartingWith(backupArchivePrefix).size(), 8u);

  const auto when = sys_days{2026y / December / 7} + 15h + 30min + 45s + 42ms;
  // 42 ms are 42,000,000 ns, which fill only eight of the nine digits and need a leading zero.
  EXPECT_EQ(archiveStamp(when), "20261207-153045.042000000");
  EXPECT_EQ(archiveStamp(sys_days{2027y / January / 1} + 1ns), "20270101-000000.000000001");
}

}  // namespace
}  // namespace kestrova
