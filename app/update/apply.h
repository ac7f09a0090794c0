// Apply, rollback and recovery of a prepared transaction. Until the pending
// folder has been archived every change can be undone from the disk state
// alone: rollback decides per change from the digests of the backup, the
// target and the presence of the staged file, and never overwrites or
// deletes content it cannot account for.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/options.h"
#include "core/progress.h"
#include "language/context.h"
#include "language/error.h"
#include "update/layout.h"
#include "update/plan.h"

namespace kestrova {

// Moves each replaced or removed file into <pending>/old and each staged
// file into place, in plan order, then verifies the folder. A failure leaves
// the folder partly applied for the caller to roll back.
error applyUpdate(const context& ctx, const std::string& root, const std::string& pending, updateProgress& record,
                  const progressCallback& progress, const installPlan& plan, const options& opts);

// Moves a transaction folder to prefix + UTC time stamp in the client root.
// The time stamp is taken from the settings' clock.
result<std::string> archiveWork(const std::string& root, const std::string& folder, const std::string& prefix,
                                const options& opts);

// UTC time stamp of archive names: YYYYMMDD-hhmmss.nnnnnnnnn.
std::string archiveStamp(std::chrono::system_clock::time_point when);

// Deletes an installed file after checking that nobody holds it.
error removeInstalledFile(const std::string& path);

// How a rollback that succeeded closed its transaction: the archive, and what
// it kept as it was instead of restoring (empty when everything was
// restored). The note in the archive says the same.
struct rollbackReport {
  std::string archive;
  error kept;
};

// Undoes a transaction, last change first. Never cancelled. A failure that a
// later try may overcome (a held file, a read error, a link) is reported with
// its path and keeps the folder pending. Content the rollback cannot account
// for is left as it is, listed in a note, and the folder is archived as
// recovered with every backup it holds.
error rollback(const std::string& root, const std::string& folder, const installPlan& plan, const options& opts,
               rollbackReport* report = nullptr);

// Rolls back the pending folder of an interrupted run, if there is one.
error recoverPending(const std::string& root, const options& opts, rollbackReport* report = nullptr);

}  // namespace kestrova
