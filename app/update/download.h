// Resumable downloads of content objects and launcher builds: CDN first and
// then the origin, a partial file kept across runs, the rest fetched with a
// Range request, and transient failures retried with growing pauses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/options.h"
#include "language/context.h"
#include "platform/platform.h"
#include "language/error.h"

namespace kestrova {

class partialStore;

// What one run has learnt about its hosts, shared by its parallel
// downloads: once the CDN has failed with a network error, the rest of the
// run goes to the origin directly, so one dead CDN does not cost every
// object its own wait.
class downloadRoute {
 public:
  bool cdnUsable() const { return !cdnDown_.load(); }
  void cdnFailed() { cdnDown_.store(true); }

 private:
  std::atomic<bool> cdnDown_{false};
};

// The buffers that carry a download from the receiving thread to the
// writing one, kept by a caller that fetches one object after the other, so
// that each object does not allocate (and fault in) buffers of its own.
class handOffBuffers {
 public:
  std::unique_ptr<char[]> take();
  void giveBack(std::unique_ptr<char[]> buffer);
  // Frees the spare buffers (while their owner does something else for a
  // while: the next take makes new ones).
  void release() { spare_.clear(); }

 private:
  std::vector<std::unique_ptr<char[]>> spare_;
};

struct resumableObject {
  // The origin URL, and its CDN mirror (asked first; empty: none).
  std::string url;
  std::string mirror;
  // The store that keeps the partial across runs, named by `digest`: it
  // holds a prefix of the object, and on success exactly the object,
  // flushed to stable storage (unless `flushLater`). Made when first
  // written, if it does not exist yet.
  partialStore* store = nullptr;
  std::int64_t size = 0;
  std::string digest;
  // The name a SHA-256 mismatch reports.
  std::string name;
  // When set, a whole answer that declares another length than `size` fails
  // with this error before anything is written.
  error wrongLength;
  // When set, a complete object is left unflushed: the caller flushes it to
  // stable storage before anything relies on it (an incomplete one is
  // flushed as always, for the next try or run).
  bool flushLater = false;
  // When set, called on the writing thread each time another few tens of
  // MiB of the partial have been written, with the partial and the bytes it
  // holds, so that the caller can have that part written out to the disk
  // while the rest arrives (file::writeOut). Unset: the disk is only told to
  // start writing (file::startWriteback).
  std::function<void(platform::file& partial, std::int64_t bytes)> writeOutPart;
  // Buffers to reuse (none: the download makes its own).
  handOffBuffers* buffers = nullptr;
};

// The content object `digest` of `size` bytes below `updateBase` (its
// "objects/" folder, the CDN's mirror of it asked first), kept in `store`
// and flushed by the caller (`flushLater`); `name` is what a mismatch names.
resumableObject contentObject(const std::string& updateBase, const std::string& digest, std::int64_t size,
                              const std::string& name, partialStore& store, const options& opts,
                              handOffBuffers* buffers);

// Byte counts as they reach the disk: first what the partial already held
// (fromDisk), then new bytes. Every byte position is reported once, so a
// restart from zero reports nothing until it passes what was reported.
using byteReport = std::function<void(std::int64_t bytes, bool fromDisk)>;

// Completes `object.partial`. The kept prefix is hashed again from disk and
// the rest asked for from where it ends; a 200 instead of a 206, or a
// Content-Range that does not fit, starts the object from zero, and a
// kept prefix that fails the final digest is deleted and the object fetched
// once more whole. A CDN answer that fails (a status, a network error, a
// short body, a wrong digest) falls back to the origin, whose answer decides.
// Cancellation, a disk failure and a final failure all keep the partial.
// Requests and retries follow `opts.http` and `opts.retries`.
error fetchResumable(const context& ctx, downloadRoute& route, const resumableObject& object,
                     const byteReport& report, const options& opts);

}  // namespace kestrova
