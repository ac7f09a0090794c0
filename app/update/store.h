// Complete objects kept between runs in the partial store of the state
// folder (partial.h: .kestrova-updater/partial/<digest>), beside what
// interrupted downloads got so far: the staged objects of a transaction that
// was rolled back or never published. A download finds such an object
// complete (its size is the catalog size) and hashes it again before use.
// And the other folders of earlier runs in the root: stale work folders and
// archives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "language/error.h"
#include "platform/platform.h"
#include "update/partial.h"
#include "update/plan.h"

namespace kestrova {

// Moves the staged files in `staged` (the transaction's held `new` folder)
// that are complete objects of `plan` (regular files with one name, of the
// change's size) into the client's store. Best effort: a file that cannot
// be moved stays where it is.
void keepStagedObjects(const std::string& root, const platform::folder& staged, const installPlan& plan);

// Removes the work folders (".Kestrova-Updater-prep-" and digits) that runs
// left in the root without publishing them. Nothing in them was made by this
// run, so nothing in them is trusted or kept: each is removed through the
// root's handle without following anything in it. Only under the folder
// lock: then no run is filling one. Links of that name are left alone.
error removeStaleWork(const std::string& root);

// Archive folders of earlier transactions in the root and the bytes they
// hold (looked at by handle; links inside are not followed).
struct archiveSpace {
  std::vector<std::string> names;
  std::uint64_t bytes = 0;
};
archiveSpace archivesIn(const std::string& root);

}  // namespace kestrova
