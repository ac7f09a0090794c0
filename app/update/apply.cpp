#include "update/apply.h"

#include <cstdio>

#include "core/folder.h"
#include "text/paths.h"
#include "platform/platform.h"
#include "language/messages.h"
#include "update/stage.h"

namespace kestrova {

namespace {

// A rename that survives a power loss: both folders are flushed before the
// next step may depend on it.
error moveDurably(const std::string& from, const std::string& to) {
  if (error e = platform::renameNoReplace(from, to)) return e;
  const std::string toParent = parentDir(to);
  const std::string fromParent = parentDir(from);
  if (error e = platform::syncDir(toParent)) return e;
  if (fromParent != toParent) return platform::syncDir(fromParent);
  return {};
}

error removeDurably(const std::string& path) {
  if (error e = removeInstalledFile(path)) return e;
  return platform::syncDir(parentDir(path));
}

std::string backupPath(const std::string& folder, const fileChange& change) {
  return full(joinPath(folder, "old"), change.Path);
}

// Whether the staged file of a change is gone (moved into place).
result<bool> stagedGone(const std::string& staged) {
  auto st = platform::lstatEntry(staged);
  if (!st.err) return {false, {}};
  if (platform::isNotFound(st.err)) return {true, {}};
  return {false, st.err};
}

// Brings one change back to its state before the transaction, deciding only
// from what is on disk now.
error restoreChange(const std::string& root, const std::string& folder, std::size_t position,
                    const fileChange& change) {
  const context never = context::background();
  const std::string backup = backupPath(folder, change);
  const std::string target = full(root, change.Path);

  auto backupDigest = sha256FileContext(never, backup);
  if (backupDigest.err) return backupDigest.err;
  auto targetDigest = sha256FileContext(never, target);
  if (targetDigest.err) return targetDigest.err;
  const std::string& b = backupDigest.value;
  const std::string& t = targetDigest.value;

  if (!b.empty()) {
    if (b != change.Before) return localizedError("контрольная сумма резерва не совпала");
    if (!t.empty()) {
      // For a removal After is empty, so any file found at the target is kept.
      if (t != change.After) return localizedError("файл изменён другой программой, сохранён без замены");
      if (error e = removeDurably(target)) return e;
    }
    return moveDurably(backup, target);
  }

  if (!change.Before.empty()) {
    if (t == change.Before) return {};  // never applied
    if (!t.empty() && !change.After.empty()) {
      // A staged file still waiting means apply never got to this change:
      // the file was changed by something else before apply reached it
      // (apply refuses to go on in that case). It stays as it is, and the
      // transaction can still be closed.
      auto gone = stagedGone(stageFile(folder, position));
      if (gone.err) return gone.err;
      if (!gone.value) return {};
    }
    return localizedError("исходный файл отсутствует и резерв не найден");
  }
  if (t.empty()) return {};
  if (t != change.After) return localizedError("появился неизвестный файл, сохранён без замены");
  // Same content as the create: ours only if its staged file was moved in.
  auto gone = stagedGone(stageFile(folder, position));
  if (gone.err) return gone.err;
  if (!gone.value) return localizedError("файл появился вне транзакции, сохранён без удаления");
  return removeDurably(target);
}

}  // namespace

error applyUpdate(const context& ctx, const std::string& root, const std::string& pending, updateProgress& record,
                  const progressCallback& progress, const installPlan& plan, const options& opts) {
  auto validated = validatePlan(plan.Envelope, plan.Changes, false, opts);
  if (validated.err) return validated.err;
  if (error e = checkGameClosed(root)) return e;

  record.Phase = "apply";
  for (std::size_t i = 0; i < plan.Changes.size(); ++i) {
    const fileChange& c = plan.Changes[i];
    if (error e = ctx.err()) return e;
    record.Path = c.Path;
    if (progress) progress(record);

    const std::string target = full(root, c.Path);
    if (error e = safePath(target)) return e;
    auto digest = sha256FileContext(ctx, target);
    if (digest.err) return digest.err;
    if (digest.value != c.Before) return localizedError("файл изменился во время обновления: %s", c.Path);
    if (!digest.value.empty()) {
      if (error e = checkWritableTarget(target)) return e;
      if (error e = moveDurably(target, backupPath(pending, c))) return e;
    }
    if (!c.After.empty()) {
      if (error e = moveDurably(stageFile(pending, i), target)) return e;
      ++record.Updated;
    }
  }
  if (error e = ctx.err()) return e;
  return verifyInstalled(ctx, root, validated.value);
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
  for (int attempt = 0;; ++attempt) {
    const std::string path = joinPath(root, prefix + archiveStamp(when));
    if (error e = safePath(path)) return {path, e};
    auto taken = platform::lstatEntry(path);
    error moved;
    if (taken.err && platform::isNotFound(taken.err)) {
      moved = platform::renameNoReplace(folder, path);
      if (!moved) {
        (void)platform::syncDir(root);
        return {path, {}};
      }
      if (!platform::isAlreadyExists(moved) || attempt >= 1000) return {path, moved};
    } else if (taken.err) {
      return {path, taken.err};
    } else if (attempt >= 1000) {
      return {path, platform::renameNoReplace(folder, path)};
    }
    const auto now = time_point_cast<nanoseconds>(opts.clock());
    when = now > when ? now : when + nanoseconds(1);
  }
}

error removeInstalledFile(const std::string& path) {
  if (error e = checkWritableTarget(path)) return e;
  return platform::removeFile(path);
}

error rollback(const std::string& root, const std::string& folder, const installPlan& plan, const options& opts) {
  auto validated = validatePlan(plan.Envelope, plan.Changes, true, opts);
  if (validated.err) return validated.err;

  std::vector<error> failures;
  for (std::size_t i = plan.Changes.size(); i-- > 0;) {
    const fileChange& c = plan.Changes[i];
    if (error e = restoreChange(root, folder, i, c)) failures.push_back(localizedError("%s: %w", c.Path, e));
  }
  if (!failures.empty()) return join(std::move(failures));
  return archiveWork(root, folder, recoveredArchivePrefix, opts).err;
}

error recoverPending(const std::string& root, const options& opts) {
  const std::string pending = joinPath(root, pendingFolderName);
  if (error e = safePath(pending)) return e;
  auto st = platform::lstatEntry(pending);
  if (st.err) return platform::isNotFound(st.err) ? error{} : st.err;
  if (error e = checkGameClosed(root)) return e;
  auto journal = readSafe(joinPath(pending, planFileName), planLimit);
  if (journal.err) return journal.err;
  auto plan = decodePlan(journal.value);
  if (plan.err) return plan.err;
  return rollback(root, pending, plan.value, opts);
}

}  // namespace kestrova
