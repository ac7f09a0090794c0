#include "update/apply.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/client_rules.h"
#include "core/envelope.h"
#include "core/folder.h"
#include "core/folder_lock.h"
#include "core/game.h"
#include "core/verify.h"
#include "core/readers.h"
#include "platform/platform.h"
#include "text/paths.h"
#include "language/messages.h"
#include "update/held.h"
#include "update/layout.h"
#include "update/partial.h"
#include "update/stage.h"
#include "update/store.h"

namespace kestrova {

namespace {

// A rename relative to two held folders, both names checked first.
error moveAt(const platform::folder& from, const std::string& fromName, const platform::folder& to,
             const std::string& toName) {
  if (error e = safePath(from.at(fromName))) return e;
  if (error e = safePath(to.at(toName))) return e;
  return platform::renameAt(from, fromName, to, toName);
}

// The same move, durable before the next step may depend on it: both
// folders are flushed (platform::renameAtSynced).
error moveDurably(const platform::folder& from, const std::string& fromName, const platform::folder& to,
                  const std::string& toName) {
  if (error e = safePath(from.at(fromName))) return e;
  if (error e = safePath(to.at(toName))) return e;
  return platform::renameAtSynced(from, fromName, to, toName);
}

// Takes a file that the transaction moved in out of the client folder: into
// the partial store as the complete object it is, so that the next run does
// not download it again, or, where the store cannot take it, deleted.
error retireInstalled(const std::string& root, const platform::folder& in, const std::string& name,
                      std::string_view digest) {
  if (error e = checkWritableTarget(in.at(name))) return e;
  auto store = partialStore::ofClient(root);
  if (!store.err && !store.value.keep(in, name, digest)) return in.sync();
  if (error e = in.removeFile(name)) return e;
  return in.sync();
}

std::string backupPath(const std::string& folder, const fileChange& change) {
  return full(joinPath(folder, backupFolderName), change.Path);
}

// Whether the staged file of a change is gone (moved into place).
result<bool> stagedGone(const heldTransaction& held, std::size_t position) {
  auto present = presentAt(held.staged(), stagedName(position));
  return {!present.value, present.err};
}

// What the restore step of one change came to: restored (both empty), a
// failure that a later try may overcome (a locked file, a read error, a
// link), or content it cannot account for and therefore keeps as it is.
struct restoreOutcome {
  error failure;
  error kept;
  // A link planted at the backup's name, removed.
  std::string removedLink;
};

restoreOutcome failed(error e) { return {std::move(e), {}, {}}; }
restoreOutcome keptAs(const char* reason) { return {{}, localizedError(reason), {}}; }

// Brings one change back to its state before the transaction, deciding only
// from what is on disk now. It never deletes or overwrites content it cannot
// account for; such content is kept where it is and reported, and the
// transaction can still be closed (docs/transaction.md has the table).
restoreOutcome restoreFrom(const heldTransaction& held, const std::string& root, std::size_t position,
                           const fileChange& change, const std::string& backup);

// restoreFrom, after a link planted at the backup's name has gone.
restoreOutcome restoreChange(const heldTransaction& held, const std::string& root, const std::string& folder,
                             std::size_t position, const fileChange& change) {
  const std::string backup = backupPath(folder, change);
  const std::string name = entryName(change.Path);
  const platform::folder& backupFolder = held.backup(change.Path);

  // A link at the backup's name was planted (apply never makes one): it goes
  // itself, never followed, and the backup counts as missing.
  std::string removedLink;
  if (backupFolder.isOpen()) {
    auto info = backupFolder.statEntry(name);
    if (!info.err && (info.value.kind == platform::entryKind::link || info.value.reparsePoint)) {
      if (error e = backupFolder.removeTree(name)) return failed(linkErrorAt(e, backup));
      if (error e = backupFolder.sync()) return failed(e);
      removedLink = backup;
    }
  }
  restoreOutcome outcome = restoreFrom(held, root, position, change, backup);
  outcome.removedLink = std::move(removedLink);
  return outcome;
}

restoreOutcome restoreFrom(const heldTransaction& held, const std::string& root, std::size_t position,
                           const fileChange& change, const std::string& backup) {
  const context never = context::background();
  const std::string target = full(root, change.Path);
  const std::string name = entryName(change.Path);
  const platform::folder& targetFolder = held.target(change.Path);
  const platform::folder& backupFolder = held.backup(change.Path);
  auto backupDigest = digestAt(never, backupFolder, name, backup);
  if (backupDigest.err) return failed(backupDigest.err);
  // A link at the target is never read through, written or removed, and
  // trying again would meet it again: kept and named, so that the one thing
  // the player has to remove is said and the transaction closes. (Under
  // Wine a file link shows only as a held folder's refusal.)
  const error linkAtTarget = localizedError("ссылки и reparse points не поддерживаются: %s", target);
  if (auto link = unsafeEntry(target); !link.err && link.value) return {{}, linkAtTarget, {}};
  auto targetDigest = digestAt(never, targetFolder, name, target);
  if (targetDigest.err) {
    if (platform::isLinkRefused(targetDigest.err)) return {{}, linkAtTarget, {}};
    return failed(targetDigest.err);
  }
  const std::string& b = backupDigest.value;
  const std::string& t = targetDigest.value;

  if (!b.empty()) {
    if (b != change.Before) return keptAs("контрольная сумма резерва не совпала");
    if (!t.empty()) {
      // For a removal After is empty, so any file found at the target is kept.
      if (t != change.After) return keptAs("файл изменён другой программой, сохранён без замены");
      if (error e = retireInstalled(root, targetFolder, name, change.After)) {
        return failed(localizedError("не удалось удалить файл %s: %w", target, e));
      }
    }
    if (error e = moveDurably(backupFolder, name, targetFolder, name)) {
      return failed(localizedError("не удалось восстановить файл %s: %w", target, e));
    }
    return {};
  }

  if (!change.Before.empty()) {
    if (t == change.Before) return {};  // never applied
    // A removal without a backup never happened (apply moves the file into
    // the backup): a missing target was gone before, and whatever is there
    // now came from elsewhere.
    if (change.After.empty() && t.empty()) return {};
    if (!change.After.empty()) {
      // A staged file still waiting means apply never got to this change:
      // the file was changed or deleted by something else before apply
      // reached it (apply refuses to go on in that case). Whatever is at
      // the target stays as it is.
      auto gone = stagedGone(held, position);
      if (gone.err) return failed(gone.err);
      if (!gone.value) return {};
    }
    return keptAs("исходный файл отсутствует и резерв не найден");
  }
  if (t.empty()) return {};
  if (t != change.After) return keptAs("появился неизвестный файл, сохранён без замены");
  // Same content as the create: ours only if its staged file was moved in.
  auto gone = stagedGone(held, position);
  if (gone.err) return failed(gone.err);
  if (!gone.value) return keptAs("файл появился вне транзакции, сохранён без удаления");
  if (error e = retireInstalled(root, targetFolder, name, change.After)) {
    return failed(localizedError("не удалось удалить файл %s: %w", target, e));
  }
  return {};
}

// Writes the note of what a rollback could not restore into the transaction
// folder, replacing one an earlier try left (the folder is ours alone).
error writeRecoveryNote(const heldTransaction& held, const std::vector<error>& kept) {
  const char* header =
      "Не всё удалось вернуть к состоянию до обновления. Файлы ниже оставлены как есть; прежние версии, если они "
      "сохранились, лежат в папке old рядом с этой запиской.";
  std::string note = text("ru", header) + "\n";
  for (const error& k : kept) note += errorText("ru", k) + "\n";
  note += "\n" + text("en", header) + "\n";
  for (const error& k : kept) note += errorText("en", k) + "\n";
#ifdef _WIN32
  std::string lines;
  for (char c : note) {
    if (c == '\n') lines += '\r';
    lines += c;
  }
  note = std::move(lines);
#endif
  const platform::folder& in = held.transaction();
  const std::string path = in.at(recoveryNoteName);
  auto existing = presentAt(in, recoveryNoteName);
  if (existing.err) return existing.err;
  if (existing.value) {
    if (error e = in.removeFile(recoveryNoteName)) return e;
  }
  stringReader source(note);
  if (error e = writeSyncedAt(in, recoveryNoteName, source, "")) {
    return localizedError("не удалось записать файл %s: %w", path, e);
  }
  return in.sync();
}

}  // namespace

// A pending folder whose journal this build cannot verify (written under
// a signing key that was replaced since, or changed by someone) is not
// obeyed: nothing is moved or deleted on its word. It is archived as it is,
// with a note, and the run goes on to repair every managed file from the
// current catalog; the player's previous files stay in the archive's old.
namespace {

error setAside(const std::string& root, const std::string& pending, const options& opts, rollbackReport* report) {
  error unverified = localizedError(
      "журнал обновления подписан ключом, которому эта версия не доверяет: по нему ничего не восстановлено, файлы "
      "исправляются по текущему каталогу");
  {
    auto opened = heldTransaction::open(root, pending);
    if (opened.err) return opened.err;
    if (error e = writeRecoveryNote(opened.value, {unverified})) return e;
  }
  auto archived = archiveWork(root, pending, recoveredArchivePrefix, opts);
  if (archived.err) {
    return localizedError("не удалось переименовать %s в %s: %w", pending, archived.value, archived.err);
  }
  if (report != nullptr) {
    report->archive = archived.value;
    report->kept = unverified;
  }
  return {};
}

}  // namespace

error applyUpdate(const context& ctx, const std::string& root, const std::string& pending, updateProgress& record,
                  const progressCallback& progress, const installPlan& plan, const options& opts) {
  platform::faultScope faults(opts.faults);
  auto validated = validatePlan(plan.Envelope, plan.Changes, false, opts);
  if (validated.err) return validated.err;
  if (error e = checkGameClosed(root)) return e;

  auto opened = heldTransaction::open(root, pending);
  if (opened.err) return opened.err;
  const heldTransaction& held = opened.value;

  record.Phase = "apply";
  // Folders that got staged files and lost them: flushed once after the
  // last change rather than at every move. A move of a staged file that a
  // power loss undoes leaves a state the rollback knows (the change not yet
  // made, or made up to its backup), whereas the backup of a replaced file
  // is made durable at once, before its name is taken by the new file.
  std::vector<const platform::folder*> unflushed;
  auto touched = [&](const platform::folder& f) {
    if (std::find(unflushed.begin(), unflushed.end(), &f) == unflushed.end()) unflushed.push_back(&f);
  };
  for (std::size_t i = 0; i < plan.Changes.size(); ++i) {
    const fileChange& c = plan.Changes[i];
    if (error e = ctx.err()) return e;
    record.Path = c.Path;
    if (progress) progress(record);

    const std::string target = full(root, c.Path);
    const std::string name = entryName(c.Path);
    const platform::folder& targetFolder = held.target(c.Path);
    if (error e = safePath(target)) return e;
    auto digest = digestAt(ctx, targetFolder, name, target);
    if (digest.err) {
      if (platform::isLinkRefused(digest.err)) return localizedError("ссылки и reparse points не поддерживаются: %s", target);
      return digest.err;
    }
    if (digest.value != c.Before) return localizedError("файл изменился во время обновления: %s", c.Path);
    if (!digest.value.empty()) {
      if (error e = checkWritableTarget(target)) return e;
      if (error e = moveDurably(targetFolder, name, held.backup(c.Path), name)) {
        return localizedError("не удалось сохранить резервную копию %s: %w", target, e);
      }
    }
    if (!c.After.empty()) {
      if (error e = moveAt(held.staged(), stagedName(i), targetFolder, name)) {
        return localizedError("не удалось установить файл %s: %w", target, e);
      }
      touched(targetFolder);
      touched(held.staged());
      ++record.Updated;
    }
  }
  for (const platform::folder* f : unflushed) {
    if (error e = f->sync()) return e;
  }
  if (error e = ctx.err()) return e;
  return verifyInstalled(ctx, root, validated.value, opts);
}

std::string archiveStamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(when.time_since_epoch());
  const auto day = floor<days>(ns);
  const year_month_day date{sys_days{day}};
  const hh_mm_ss<nanoseconds> time{ns - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d%02u%02u-%02d%02d%02d.%09lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<long long>(time.subseconds().count()));
  return text;
}

result<std::string> archiveWork(const std::string& root, const std::string& folder, const std::string& prefix,
                                const options& opts) {
  using namespace std::chrono;
  // The clock may tick coarsely (100 ns or worse): a name that is taken is
  // retried with a later stamp, so archives made in one tick still differ.
  auto when = time_point_cast<nanoseconds>(opts.clock());
  // The folder lies directly in the root; the move is made relative to the
  // root held open.
  if (error e = safePath(root)) return {{}, e};
  auto rootFolder = platform::openFolder(root);
  if (rootFolder.err) return {{}, rootFolder.err};
  for (int attempt = 0;; ++attempt) {
    const std::string path = joinPath(root, prefix + archiveStamp(when));
    if (error e = safePath(path)) return {path, e};
    auto taken = rootFolder.value.statEntry(baseName(path));
    error moved;
    if (taken.err && platform::isNotFound(taken.err)) {
      // The archive name is what commits (or closes) the transaction: it is
      // done only once a power loss keeps it. A taken name is the rename's
      // failure, never the flush's.
      moved = platform::renameAtSynced(rootFolder.value, baseName(folder), rootFolder.value, baseName(path));
      if (!moved) return {path, {}};
      if (!platform::isAlreadyExists(moved) || attempt >= 1000) return {path, moved};
    } else if (taken.err) {
      return {path, taken.err};
    } else if (attempt >= 1000) {
      return {path, platform::renameAtSynced(rootFolder.value, baseName(folder), rootFolder.value, baseName(path))};
    }
    const auto now = time_point_cast<nanoseconds>(opts.clock());
    when = now > when ? now : when + nanoseconds(1);
  }
}

error removeInstalledFile(const std::string& path) {
  if (error e = checkWritableTarget(path)) return e;
  return platform::removeFile(path);
}

error rollback(const std::string& root, const std::string& folder, const installPlan& plan, const options& opts,
               rollbackReport* report) {
  platform::faultScope faults(opts.faults);
  auto validated = validatePlan(plan.Envelope, plan.Changes, true, opts);
  if (validated.err) return validated.err;

  std::vector<error> failures;
  std::vector<error> kept;
  {
    // Links planted in the backup area go (themselves) and are noted: they
    // would hold the transaction open for good.
    std::vector<std::string> removedLinks;
    auto opened = heldTransaction::open(root, folder, &removedLinks);
    if (opened.err) return opened.err;
    const heldTransaction& held = opened.value;
    for (std::size_t i = plan.Changes.size(); i-- > 0;) {
      const fileChange& c = plan.Changes[i];
      restoreOutcome outcome = restoreChange(held, root, folder, i, c);
      if (outcome.failure) failures.push_back(localizedError("%s: %w", c.Path, outcome.failure));
      if (outcome.kept) kept.push_back(localizedError("%s: %w", c.Path, outcome.kept));
      if (!outcome.removedLink.empty()) removedLinks.push_back(outcome.removedLink);
    }
    for (const std::string& link : removedLinks) kept.push_back(localizedError("ссылка удалена: %s", link));
    // A failure may pass (a file the game holds, a read error): the folder
    // stays pending and the next run tries again. Kept content will not
    // change by trying again, so it does not hold the transaction open.
    if (!failures.empty()) return join(std::move(failures));
    if (!kept.empty()) {
      if (error e = writeRecoveryNote(held, kept)) return e;
    }
    // Staged objects never moved in wait for the next download rather than
    // in the archive.
    keepStagedObjects(root, held.staged(), plan);
  }
  auto archived = archiveWork(root, folder, recoveredArchivePrefix, opts);
  if (archived.err) {
    return localizedError("не удалось переименовать %s в %s: %w", folder, archived.value, archived.err);
  }
  if (report != nullptr) {
    report->archive = archived.value;
    report->kept = kept.empty() ? error{} : join(std::move(kept));
  }
  return {};
}

error recoverPending(const std::string& root, const options& opts, rollbackReport* report) {
  platform::faultScope faults(opts.faults);
  const std::string pending = joinPath(root, pendingFolderName);
  if (error e = safePath(pending)) return e;
  auto st = platform::lstatEntry(pending);
  if (st.err) return platform::isNotFound(st.err) ? error{} : st.err;
  if (error e = checkGameClosed(root)) return e;
  const std::string journalPath = joinPath(pending, planFileName);
  auto journal = readSafe(journalPath, planLimit);
  if (journal.err) {
    // The bare system errors ("No such file or directory") get the path; the
    // others name it already.
    if (systemCode(journal.err) == 0) return journal.err;
    return localizedError("не удалось прочитать журнал %s: %w", journalPath, journal.err);
  }
  auto plan = decodePlan(journal.value);
  if (plan.err) return plan.err;
  if (auto signedBy = verifyEnvelope(plan.value.Envelope, opts.verificationKey); is(signedBy.err, signatureRefused())) {
    return setAside(root, pending, opts, report);
  }
  return rollback(root, pending, plan.value, opts, report);
}

}  // namespace kestrova
