// Download and staging: everything that can fail before a managed file is
// touched. A transaction folder is filled under a private work name and
// published under the pending name in one rename.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/options.h"
#include "core/progress.h"
#include "language/context.h"
#include "language/error.h"
#include "language/reader.h"
#include "update/download.h"
#include "update/layout.h"
#include "update/plan.h"

namespace kestrova {

// Room kept free beyond the staged content.
inline constexpr std::uint64_t stagingHeadroom = 8388608;

// Free space preparation asks for: every change's size (shared content
// counted each time, removals 0) plus the headroom.
std::uint64_t stagingNeed(const installPlan& plan);

// Creates `path` exclusively (contentFileMode where honoured), copies the whole of
// `source` into it while hashing, flushes it to stable storage and closes
// it. With a non-empty `expectedDigest` (64 lower-case hex digits) the
// content must have that SHA-256. Never deletes what it wrote: after a
// failure the caller disposes of the file's folder.
error writeSynced(const std::string& path, reader& source, std::string_view expectedDigest);

class flushQueue;
class partialStore;

// Fetches objects/<After> (CDN first, resuming what the partial store
// `store` holds of it) and moves the complete, verified object to `name` in
// the held folder `destination`, not yet flushed: the caller flushes it before it publishes
// the folder. `onBytes` receives the bytes as they reach the disk; `buffers`
// (may be null) are reused from one object to the next. With `parts`, a
// large object is written out to the disk on that queue's threads part by
// part while it arrives, failures reported under the change's path.
error downloadObject(const context& ctx, downloadRoute& route, const std::string& updateBase, partialStore& store,
                     const platform::folder& destination, const std::string& name, const byteReport& onBytes,
                     const fileChange& change, const options& opts, handOffBuffers* buffers = nullptr,
                     flushQueue* parts = nullptr);

// Checks room, the game and the targets, writes the journal and stages every
// new object in a fresh work folder, then publishes it as the pending
// folder. `record` is the run's progress record, updated in place. Returns
// the pending folder's path. On failure nothing is left in the client root
// but what the partial store keeps of the downloads.
result<std::string> prepareUpdate(const context& ctx, const std::string& updateBase, const std::string& root,
                                  updateProgress& record, const progressCallback& progress, const installPlan& plan,
                                  const options& opts);

}  // namespace kestrova
