#include "update/download.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/sha256.h"
#include "core/folder.h"
#include "platform/platform.h"
#include "core/readers.h"
#include "language/messages.h"
#include "language/reader.h"
#include "update/mismatch.h"
#include "update/partial.h"
#include "update/server.h"

namespace kestrova {

namespace {

// Chunks handed from the receiving thread to the writing one, and how many
// may be on their way at once: the memory of one download is bounded by
// their product whatever the object's size. An object smaller than a chunk
// gets buffers of its own size instead.
constexpr std::size_t chunkSize = 128 * 1024;
constexpr std::size_t chunksInFlight = 4;
// Bytes written between two hints to start writing them to the disk.
constexpr std::size_t writebackStep = 8 * 1024 * 1024;
// Bytes written between two parts handed over to be written out.
constexpr std::size_t writeOutStep = 32 * 1024 * 1024;
// New bytes in one try that make a failed try count as progress.
constexpr std::int64_t progressThatCounts = 64 * 1024;

// Hashes and writes, on a thread of its own, what the receiving thread
// hands over, so that a download runs at the speed of its slowest stage
// rather than the sum of them. Bytes are hashed only once they are written,
// so the hash always covers exactly what the file holds.
class writerPipe {
 public:
  // largest: the most that one chunk of this pipe is asked to hold; held:
  // the bytes the file holds already; writeOut: see resumableObject.
  writerPipe(platform::file& f, sha256Hasher& hasher, handOffBuffers& store, std::size_t largest,
             std::function<void(std::int64_t)> written, std::int64_t held,
             std::function<void(platform::file&, std::int64_t)> writeOut)
      : file_(f), hasher_(hasher), store_(store), small_(largest < chunkSize), largest_(largest),
        written_(std::move(written)), held_(held), writeOut_(std::move(writeOut)) {
    thread_ = std::thread([this] { run(); });
  }
  ~writerPipe() {
    (void)finish();
    if (small_) return;  // buffers of the object's size are not kept
    for (auto& b : free_) store_.giveBack(std::move(b));
  }
  writerPipe(const writerPipe&) = delete;
  writerPipe& operator=(const writerPipe&) = delete;

  // A buffer of the largest size to fill (waits while all are on their
  // way); null once writing has failed.
  std::unique_ptr<char[]> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return failed_ || !free_.empty() || made_ < chunksInFlight; });
    if (failed_) return nullptr;
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
    ++made_;
    return small_ ? std::make_unique_for_overwrite<char[]>(largest_) : store_.take();
  }

  void hand(std::unique_ptr<char[]> buffer, std::size_t count) {
    std::lock_guard lock(mu_);
    queue_.push_back({std::move(buffer), count});
    cv_.notify_all();
  }

  void giveBack(std::unique_ptr<char[]> buffer) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(buffer));
    cv_.notify_all();
  }

  // Waits until everything handed over is written; the write failure, if any.
  error finish() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  struct chunk {
    std::unique_ptr<char[]> data;
    std::size_t count = 0;
  };

  void run() {
    for (;;) {
      chunk c;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        c = std::move(queue_.front());
        queue_.pop_front();
      }
      error e;
      if (!err_) {
        e = file_.write(c.data.get(), c.count);
        if (!e) {
          hasher_.update(c.data.get(), c.count);
          written_(static_cast<std::int64_t>(c.count));
          held_ += static_cast<std::int64_t>(c.count);
          // The disk starts on a large object while it still arrives, so
          // the flush at the end waits for little. Written out by the
          // caller's threads, this costs the writing thread nothing.
          sinceWriteback_ += c.count;
          if (sinceWriteback_ >= (writeOut_ ? writeOutStep : writebackStep)) {
            if (writeOut_) {
              writeOut_(file_, held_);
            } else {
              file_.startWriteback();
            }
            sinceWriteback_ = 0;
          }
        }
      }
      std::lock_guard lock(mu_);
      if (e) {
        err_ = e;
        failed_ = true;
      }
      free_.push_back(std::move(c.data));
      cv_.notify_all();
    }
  }

  platform::file& file_;
  sha256Hasher& hasher_;
  handOffBuffers& store_;
  const bool small_;
  const std::size_t largest_;
  std::function<void(std::int64_t)> written_;
  std::int64_t held_;
  std::function<void(platform::file&, std::int64_t)> writeOut_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<chunk> queue_;
  std::vector<std::unique_ptr<char[]>> free_;
  std::size_t made_ = 0;
  std::size_t sinceWriteback_ = 0;
  bool closing_ = false;
  bool failed_ = false;
  error err_;
  std::thread thread_;
};

// What to do after one try.
enum class step { done, retry, failover, restart, stop };

bool transientStatus(int status) { return status == 408 || status == 429 || status >= 500; }

class resumable {
 public:
  resumable(const context& ctx, downloadRoute& route, const resumableObject& object, const byteReport& report,
            const options& opts)
      : ctx_(ctx), route_(route), object_(object), report_(report), opts_(opts) {}

  error run() {
    if (object_.size == 0) return empty();
    if (error e = takeKept()) return e;
    if (kept_ == object_.size) {
      if (hasher_->hexDigest() == object_.digest) return {};
      if (error e = discard()) return e;
    }

    const std::string& mirror = object_.mirror;
    onCdn_ = !mirror.empty() && route_.cdnUsable();
    // What the partial held before this host sent anything: bytes of an
    // earlier run, or of the CDN once the origin takes over.
    foreignPrefix_ = kept_ > 0;
    const retryPolicy& policy = opts_.retries;
    int retried = 0;
    int silent = 0;
    for (;;) {
      if (error e = ctx_.err()) return e;
      const std::int64_t before = kept_;
      step next = attempt(onCdn_ ? mirror : object_.url);
      // A try that brought a good share of the object was no dead end: the
      // count of tries in a row without progress starts again.
      const bool progressed = kept_ - before >= progressThatCounts;
      if (progressed) retried = 0;
      silent = progressed ? 0 : silent + (next == step::retry && timedOut_ ? 1 : 0);
      switch (next) {
        case step::done:
          return {};
        case step::stop:
          return finalFailure();
        case step::restart:
          continue;
        case step::failover:
          if (!onCdn_) return finalFailure();
          toOrigin();
          retried = 0;
          silent = 0;
          continue;
        case step::retry:
          if (onCdn_) {
            toOrigin();
            retried = 0;
            silent = 0;
            continue;
          }
          if (retried >= policy.retries || silent >= policy.silentTries) return finalFailure();
          auto pause = policy.firstPause * (1LL << std::min(retried, 20));
          ++retried;
          if (ctx_.waitFor(std::min<clock::duration>(pause, policy.longestPause))) return ctx_.err();
          continue;
      }
    }
  }

 private:
  // Takes over what the partial holds: its length, and its hash read back
  // from disk. Anything that cannot be a prefix of the object goes.
  error takeKept() {
    hasher_ = std::make_unique<sha256Hasher>();
    hasherSpent_ = false;
    kept_ = 0;
    // Only its own bytes, read by the handle that passed the store's checks.
    auto opened = object_.store->openKept(object_.digest, object_.size);
    if (opened.err) return opened.err;
    if (!opened.value.isOpen()) return {};
    auto info = opened.value.stat();
    if (info.err) return discard();
    platform::fileReader source(opened.value);
    limitReader prefix(source, info.value.size);
    progressReader cancellable(ctx_, prefix);
    auto buffer = std::make_unique<char[]>(sha256ReadSize);
    std::int64_t got = 0;
    for (;;) {
      readResult r = cancellable.read(buffer.get(), sha256ReadSize);
      hasher_->update(buffer.get(), r.count);
      got += static_cast<std::int64_t>(r.count);
      if (r.err) {
        (void)opened.value.close();
        if (isContextError(r.err)) return r.err;
        return discard();
      }
      if (r.count == 0) break;
    }
    (void)opened.value.close();
    kept_ = got;
    advance(true);
    return {};
  }

  // An empty object needs no request: its partial is made empty on disk,
  // as a download of it would leave it.
  error empty() {
    if (hasher_ = std::make_unique<sha256Hasher>(); hasher_->hexDigest() != object_.digest) {
      return localizedError("неверный SHA-256: %s", object_.name);
    }
    auto made = object_.store->create(object_.digest);
    if (made.err) return made.err;
    error synced = object_.flushLater ? error() : made.value.sync();
    return join({synced, made.value.close()});
  }

  // The CDN's failure is told before the origin is asked instead.
  void toOrigin() {
    if (opts_.cdnFallback) opts_.cdnFallback(object_.mirror, last_);
    onCdn_ = false;
    foreignPrefix_ = kept_ > 0;
  }

  // The settings of one request: a CDN answer is bounded by the bytes it
  // still has to send at the slowest rate the CDN is allowed, so that a
  // trickling CDN gives way to the origin within that time.
  const options& requestOptions(std::int64_t from) {
    if (!onCdn_) return opts_;
    if (!cdnOpts_) cdnOpts_ = std::make_unique<options>(opts_);
    const downloadBounds& b = opts_.bounds;
    const std::int64_t rate = std::max<std::int64_t>(b.cdnRate, 1);
    const std::int64_t left = std::max<std::int64_t>(object_.size - from, 0);
    const auto bound = b.cdnStart + std::chrono::milliseconds(left / rate * 1000 + left % rate * 1000 / rate);
    cdnOpts_->http.overallLimit = std::min<std::chrono::milliseconds>(opts_.http.overallLimit, bound);
    return *cdnOpts_;
  }

  // The failure that ends the object. Bytes that failed the digest are of
  // no use to a later try; anything else is kept for it.
  error finalFailure() {
    if (lastWasMismatch_) (void)discard();
    return last_;
  }

  // Deletes the partial and starts the object from zero.
  error discard() {
    hasher_ = std::make_unique<sha256Hasher>();
    hasherSpent_ = false;
    kept_ = 0;
    foreignPrefix_ = false;
    return object_.store->discard(object_.digest);
  }

  void advance(bool fromDisk) {
    if (kept_ > reported_) {
      if (report_) report_(kept_ - reported_, fromDisk);
      reported_ = kept_;
    }
  }

  step fail(error e, step next, bool mismatch = false) {
    last_ = std::move(e);
    lastWasMismatch_ = mismatch;
    return next;
  }

  // One try against `url`: what is kept is checked, the rest asked for,
  // received into the partial and judged by the digest.
  step attempt(const std::string& url) {
    if (std::optional<step> settled = settleKept()) return *settled;
    const std::int64_t from = kept_;
    std::unique_ptr<httpResponse> response;
    if (std::optional<step> refused = request(url, from, response)) return *refused;
    bool fresh = from == 0;
    if (std::optional<step> unfit = takeAnswer(*response, from, fresh)) return *unfit;
    auto opened = openPartial();
    if (opened.err) {
      response->close();
      // A kept entry that can no longer be written goes; the object starts
      // again from zero.
      if (kept_ == 0) return fail(opened.err, step::stop);
      if (error e = discard()) return fail(e, step::stop);
      return step::restart;
    }
    platform::file& partial = opened.value;
    const transfer got = receive(*response, partial);
    response->close();
    if (std::optional<step> unkept = keepDurable(partial, got)) return *unkept;
    if (got.received) {
      if (isContextError(got.received)) return fail(got.received, step::stop);
      if (onCdn_) route_.cdnFailed();
      return fail(got.received, step::retry);
    }
    return judge(fresh, url);
  }

  // Before a request: a digest spent on a short body is taken again from the
  // disk, and a partial that holds the whole object is decided by its digest.
  std::optional<step> settleKept() {
    if (hasherSpent_) {
      // The digest of a short body was taken: hash what is kept once more.
      if (error e = takeKept()) return fail(e, step::stop);
    }
    if (kept_ == object_.size) {
      // Everything arrived before the connection failed: the digest decides.
      if (hasher_->hexDigest() == object_.digest) return step::done;
      if (error e = discard()) return fail(e, step::stop);
    }
    return std::nullopt;
  }

  // Asks `url` for the object from byte `from` on; the answer in `response`,
  // or what to do after a request that brought none.
  std::optional<step> request(const std::string& url, std::int64_t from, std::unique_ptr<httpResponse>& response) {
    status_ = 0;
    timedOut_ = false;
    auto sent = getUpdateFrom(ctx_, url, from, requestOptions(from), &status_, &timedOut_);
    if (!sent.err) {
      response = std::move(sent.value);
      return std::nullopt;
    }
    if (error e = ctx_.err()) return fail(e, step::stop);
    if (as<urlErrorValue>(sent.err) != nullptr) return fail(sent.err, step::stop);
    if (status_ == 0) {
      if (onCdn_) route_.cdnFailed();
      return fail(sent.err, step::retry);
    }
    if (status_ == 416 && from > 0) {
      // The host's object ends before the kept bytes do. Kept from an
      // earlier run or sent by the other host, the prefix may be stale:
      // once more whole, and the digest decides. After a short body from
      // this host, that body's own failure is the reason, and asking again
      // would only repeat it.
      const bool foreign = foreignPrefix_;
      if (error e = discard()) return fail(e, step::stop);
      if (foreign && !wholeAgain_) {
        wholeAgain_ = true;
        last_ = {};
        return step::restart;
      }
      return fail(last_ ? last_ : sent.err, step::failover);
    }
    return fail(sent.err, transientStatus(status_) ? step::retry : step::failover);
  }

  // Whether the answer is the rest of this object (a 206 that fits), or the
  // whole of it (then `fresh`: what was kept goes). Closes an answer it
  // refuses.
  std::optional<step> takeAnswer(httpResponse& response, std::int64_t from, bool& fresh) {
    if (object_.wrongLength && status_ == 200) {
      if (auto declared = response.contentLength(); declared && *declared != object_.size) {
        response.close();
        return fail(object_.wrongLength, step::stop);
      }
    }
    if (status_ == 206) {
      auto range = parseContentRange(response.contentRangeText());
      if (!range || range->first != from || range->last != object_.size - 1 || range->total != object_.size) {
        // Not the rest of this object: start it again from zero.
        response.close();
        if (error e = discard()) return fail(e, step::stop);
        return step::restart;
      }
    } else if (from > 0) {
      // The whole body instead of the rest.
      if (error e = discard()) {
        response.close();
        return fail(e, step::stop);
      }
      fresh = true;
    }
    return std::nullopt;
  }

  // The partial, opened to write from where it ends (a new one when nothing
  // is kept). Opened by handle at every try: nothing planted since the last
  // one is followed, and a kept entry that changed since it was hashed is
  // refused (the caller then starts the object again).
  result<platform::file> openPartial() {
    if (kept_ == 0) return object_.store->create(object_.digest);
    auto opened = object_.store->append(object_.digest);
    if (opened.err) return opened;
    auto now = opened.value.stat();
    if (now.err) return {{}, now.err};
    if (now.value.size != kept_) return {{}, localizedError("размер скачанного файла не совпал")};
    return opened;
  }

  // How one body went: the network's failure and the disk's.
  struct transfer {
    error received;
    error written;
  };

  // Copies the body into the partial: received on this thread, hashed and
  // written on the pipe's.
  transfer receive(httpResponse& response, platform::file& partial) {
    transfer out;
    const std::int64_t start = kept_;
    // One byte beyond the object lets an oversized body fail the digest.
    std::int64_t left = object_.size - start + 1;
    const auto largest = static_cast<std::size_t>(std::min<std::int64_t>(chunkSize, left));
    handOffBuffers own;
    writerPipe pipe(partial, *hasher_, object_.buffers != nullptr ? *object_.buffers : own, largest,
                    [this](std::int64_t n) {
                      kept_ += n;
                      advance(false);
                    },
                    start, object_.writeOutPart);
    networkReader network(ctx_, response.body());
    limitReader limited(network, left);
    progressReader cancellable(ctx_, limited);
    for (;;) {
      std::unique_ptr<char[]> buffer = pipe.take();
      if (!buffer) break;
      // A chunk is filled before it goes: fewer, larger hand-offs between
      // the two threads. It is never asked for more than can still come.
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(chunkSize, left));
      std::size_t filled = 0;
      readResult r;
      do {
        r = cancellable.read(buffer.get() + filled, want - filled);
        filled += r.count;
      } while (!r.err && r.count > 0 && filled < want);
      left -= static_cast<std::int64_t>(filled);
      if (filled > 0) {
        pipe.hand(std::move(buffer), filled);
      } else {
        pipe.giveBack(std::move(buffer));
      }
      if (r.err) {
        out.received = r.err;
        break;
      }
      if (r.count == 0) break;
    }
    out.written = pipe.finish();
    timedOut_ = out.received && network.timedOut();
    return out;
  }

  // What arrived is kept durable on every way out, so that the next try
  // (or the next run) can go on from it; a whole object the caller flushes
  // later, together with the others. A disk failure ends the object.
  std::optional<step> keepDurable(platform::file& partial, const transfer& got) {
    const bool whole = !got.received && !got.written && kept_ == object_.size;
    error synced = object_.flushLater && whole ? error() : partial.sync();
    error closed = partial.close();
    if (!got.written && !synced && !closed) return std::nullopt;
    std::vector<error> all;
    for (const error& e : {got.written, synced, closed}) {
      if (e) all.push_back(e);
    }
    return fail(all.size() == 1 ? all.front() : join(std::move(all)), step::stop);
  }

  // After a body from `url` that ended cleanly. The digest decides first: a
  // body that has the object's digest but not its size is a size mismatch,
  // whether it ended early or ran over.
  step judge(bool fresh, const std::string& url) {
    const std::string digest = hasher_->hexDigest();
    const bool matches = digest == object_.digest;
    hasherSpent_ = true;
    if (matches) {
      if (kept_ == object_.size) return step::done;
      return fail(localizedError("размер скачанного файла не совпал"), step::stop);
    }
    error mismatch = objectMismatch(object_.name, url, onCdn_, object_.digest, digest);
    if (kept_ < object_.size) return fail(mismatch, step::retry, true);  // ended short: ask again for the rest
    const bool foreign = !fresh && foreignPrefix_;
    if (error e = discard()) return fail(e, step::stop);
    if (foreign && !wholeAgain_) {
      // A prefix this host did not send (an earlier run's, the CDN's) may
      // be what was wrong: once more from zero, from the same host. Bytes
      // that this host sent and that failed are never asked for again.
      wholeAgain_ = true;
      return step::restart;
    }
    return fail(mismatch, step::failover, true);
  }

  context ctx_;
  downloadRoute& route_;
  const resumableObject& object_;
  const byteReport& report_;
  const options& opts_;
  std::unique_ptr<sha256Hasher> hasher_;
  std::int64_t kept_ = 0;
  std::int64_t reported_ = 0;
  // The status of the last answer (0: none came).
  int status_ = 0;
  bool onCdn_ = false;
  bool wholeAgain_ = false;
  bool hasherSpent_ = false;
  bool lastWasMismatch_ = false;
  bool foreignPrefix_ = false;
  // Whether the last try ended in a time-out of the transport.
  bool timedOut_ = false;
  std::unique_ptr<options> cdnOpts_;
  error last_;
};

}  // namespace

std::unique_ptr<char[]> handOffBuffers::take() {
  if (spare_.empty()) return std::make_unique_for_overwrite<char[]>(chunkSize);
  auto b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

void handOffBuffers::giveBack(std::unique_ptr<char[]> buffer) {
  if (buffer) spare_.push_back(std::move(buffer));
}

resumableObject contentObject(const std::string& updateBase, const std::string& digest, std::int64_t size,
                              const std::string& name, partialStore& store, const options& opts,
                              handOffBuffers* buffers) {
  resumableObject object;
  object.url = updateBase + "objects/" + digest;
  object.mirror = cdnURL(object.url, opts);
  object.store = &store;
  object.size = size;
  object.digest = digest;
  object.name = name;
  object.flushLater = true;
  object.buffers = buffers;
  return object;
}

error fetchResumable(const context& ctx, downloadRoute& route, const resumableObject& object,
                     const byteReport& report, const options& opts) {
  return resumable(ctx, route, object, report, opts).run();
}

}  // namespace kestrova
