// Complete objects kept between runs in the partial store of the state
// folder (partial.h: .kestrova-updater/partial/<digest>), beside what
// interrupted downloads got so far: the staged objects of a transaction that
// was rolled back or never published. A download finds such an object
// complete (its size is the catalog size) and hashes it again before use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "language/error.h"
#include "update/partial.h"
#include "update/plan.h"

namespace kestrova {

// Moves `file`, a complete object with this digest, into the store (creating
// the store when needed); a partial of the same digest gives way to it.
error keepObject(const std::string& root, const std::string& file, std::string_view digest);

// Moves the staged files of `folder` that are complete objects of `plan`
// (their size is the change's) into the store. Best effort: a file that
// cannot be moved stays where it is.
void keepStagedObjects(const std::string& root, const std::string& folder, const installPlan& plan);

// Removes the work folders (".Kestrova-Updater-prep-" and digits) that runs
// left in the root without publishing them, after keeping their complete
// staged objects. Only under the folder lock: then no run is filling one.
// Links of that name are left alone.
error removeStaleWork(const std::string& root);

// Archive folders of earlier transactions in the root and the bytes they
// hold (links inside are not followed).
struct archiveSpace {
  std::vector<std::string> names;
  std::uint64_t bytes = 0;
};
archiveSpace archivesIn(const std::string& root);

}  // namespace kestrova
