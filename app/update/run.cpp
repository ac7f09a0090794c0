#include "update/run.h"

#include "core/client_rules.h"
#include "core/folder.h"
#include "core/folder_lock.h"
#include "core/verify.h"
#include "text/paths.h"
#include "language/messages.h"
#include "platform/platform.h"
#include "update/apply.h"
#include "update/partial.h"
#include "update/plan.h"
#include "update/server.h"
#include "update/stage.h"
#include "update/store.h"
#include "update/verified.h"

namespace kestrova {

error updateClient(const context& ctx, const std::string& updateBase, const std::string& executable,
                   const options& opts, progressCallback progress) {
  platform::faultScope faults(opts.faults);
  if (!progress) progress = [](const updateProgress&) {};
  const std::string root = clientRootOf(executable);
  if (error e = validateRoot(root)) return e;
  // Held until the run returns, whichever way.
  result<folderLock> lock = lockRoot(root);
  if (lock.err) return lock.err;

  // Work folders of runs that ended before publishing hold nothing of the
  // player's; their objects are kept for this run. A leftover that cannot be
  // removed now does not stop the update: the next run tries again.
  (void)removeStaleWork(root);
  if (error e = recoverPending(root, opts)) return localizedError("восстановление требует внимания: %w", e);

  updateProgress start;
  start.Phase = "manifest";
  progress(start);

  auto fetched = fetchManifest(ctx, updateBase, opts);
  if (fetched.err) return offlineReady(ctx, root, fetched.err, progress, opts);
  const std::string& envelope = fetched.value.envelope;
  const updateManifest& manifest = fetched.value.manifest;

  auto scanned = buildPlan(ctx, root, envelope, progress, manifest, opts);
  if (scanned.err) return scanned.err;
  updateProgress record = scanned.value.progress;
  const installPlan& plan = scanned.value.plan;

  if (!plan.Changes.empty()) {
    auto prepared = prepareUpdate(ctx, updateBase, root, record, progress, plan, opts);
    if (prepared.err) return offlineReady(ctx, root, prepared.err, progress, opts);
    const std::string& pending = prepared.value;

    error failed = applyUpdate(ctx, root, pending, record, progress, plan, opts);
    if (!failed) {
      auto committed = archiveWork(root, pending, backupArchivePrefix, opts);
      if (committed.err && platform::lstatEntry(pending).err && !platform::lstatEntry(committed.value).err) {
        // Archived, but the root could not be flushed: the update is in
        // place and nothing is left to undo; should a power loss bring the
        // pending folder back, the next run's recovery takes it.
        return localizedError("патч установлен, но запись результата не удалась: %w", committed.err);
      }
      if (committed.err) {
        failed = localizedError("не удалось переименовать %s в %s: %w", pending, committed.value, committed.err);
      }
    }
    if (failed) {
      // An applied update that could not be committed is undone at once
      // rather than left for the next run.
      rollbackReport closed;
      if (error undone = rollback(root, pending, plan, opts, &closed)) {
        return localizedError("%w\nВосстановление: %v\nРезерв: %s", failed, undone, pending);
      }
      auto rolledBack = [&](const error& localized) {
        return error(std::make_shared<rolledBackError>(*as<updaterError>(localized), closed.archive, !closed.kept));
      };
      if (closed.kept) {
        return rolledBack(localizedError("%w\nПрежние файлы восстановлены, кроме оставленных как есть:\n%v\nЗаписка: %s",
                                         failed, closed.kept, joinPath(closed.archive, recoveryNoteName)));
      }
      return rolledBack(localizedError("%w\nПрежние файлы восстановлены.", failed));
    }
  }

  // The result is verified once more before it is recorded, also when the
  // scan found nothing to change: what is recorded as verified is what this
  // check saw, not what the scan saw a moment earlier. Once an update is
  // committed, a cancellation comes too late to undo it: the run finishes
  // its record instead of leaving a committed update unrecorded.
  const bool committed = !plan.Changes.empty();
  const context& finishing = committed ? context::background() : ctx;
  if (error e = verifyInstalled(finishing, root, manifest, opts)) return e;
  if (error e = saveVerified(root, envelope)) {
    return localizedError("патч установлен, но запись результата не удалась: %w", e);
  }
  // A finished run needs no partial download any more.
  (void)removePartials(root);
  record.Phase = "finish";
  record.Path.clear();
  progress(record);
  return {};
}

}  // namespace kestrova
