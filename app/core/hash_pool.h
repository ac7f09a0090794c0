// Hashing the catalog files of one pass over a client folder on a small pool
// of threads. The files are looked at ahead of the caller, several at once,
// and their results are handed back strictly in catalog order: whoever walks
// them stops at the same first failure, with the same text, as a walk that
// looks at one file after the other.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "language/context.h"
#include "language/error.h"

namespace kestrova {

// What looking at one catalog file found.
struct fileSeen {
  bool kept = false;   // a preserved file the player has: not read
  std::string digest;  // otherwise its digest; empty when nothing is there
};

// One file's look, as a pass's caller writes it. `sha256` hashes a path
// exactly as sha256FileContext does, under the pass's context, while
// keeping to the drive's rules for reading several files at once.
struct hashJob {
  std::size_t index;
  const context& ctx;
  const std::function<result<std::string>(const std::string& path)>& sha256;
};
using hashLook = std::function<result<fileSeen>(const hashJob& job)>;

// How a pass chooses its pool. A value made by default leaves it to the
// processors and the drive (hashWorkers); tests fix the size (1: one file
// after the other on the caller's thread) or stand in for the drive's answer
// about seeking.
struct hashPoolSettings {
  unsigned workers = 0;             // 0: chosen as hashWorkers says
  std::optional<bool> seekPenalty;  // nothing: the drive's own answer
};

class hashPass {
 public:
  // Looks at files 0 .. count-1 of a pass over the folder `root` with `look`,
  // on a pool chosen as `pool` says. Each worker holds one 32 KiB buffer;
  // every read first asks `ctx`.
  hashPass(const context& ctx, const std::string& root, std::size_t count, hashLook look,
           const hashPoolSettings& pool);
  ~hashPass();
  hashPass(const hashPass&) = delete;
  hashPass& operator=(const hashPass&) = delete;

  // The result of the next file in order, waiting for it when it is still
  // being looked at. Files after the first failure are not started.
  result<fileSeen> next();
  // Threads looking at files; 0 when every file is looked at by next itself.
  unsigned workers() const;

  struct shared;

 private:
  std::shared_ptr<shared> s_;
  std::size_t next_ = 0;
};

// How many files a pass over `root` with `count` files looks at at once: the
// processors this process may use, at most 8; 1 on a drive with a seek
// penalty when the system cannot tell files in its cache from files on the
// drive (where it can, one file at a time comes from the drive and cached
// ones are hashed beside it). `pool` may fix the size or the drive's answer.
unsigned hashWorkers(const std::string& root, std::size_t count, const hashPoolSettings& pool);

}  // namespace kestrova
