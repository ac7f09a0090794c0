#include "core/hash_pool.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/verify.h"
#include "platform/platform.h"

namespace kestrova {

namespace {

constexpr unsigned maxHashWorkers = 8;
constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

bool drivePenalized(const std::string& root, const hashPoolSettings& pool) {
  if (pool.seekPenalty) return *pool.seekPenalty;
  // A drive that cannot tell is taken for one that does not seek.
  result<bool> penalty = platform::seekPenalty(root);
  return !penalty.err && penalty.value;
}

// On a drive that seeks, only one file at a time is read from the drive;
// the lowest waiting file goes first, so results arrive in order. Files the
// system holds in its cache need no turn.
class driveTurns {
 public:
  // Waits for the drive; the turn ends when the returned token goes.
  std::shared_ptr<void> take(std::size_t index) {
    std::unique_lock lock(mu_);
    auto mine = waiting_.insert(index);
    cv_.wait(lock, [&] { return !busy_ && *waiting_.begin() == index; });
    waiting_.erase(mine);
    busy_ = true;
    return std::shared_ptr<void>(this, [](driveTurns* turns) { turns->give(); });
  }

 private:
  void give() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multiset<std::size_t> waiting_;
  bool busy_ = false;
};

}  // namespace

unsigned hashWorkers(const std::string& root, std::size_t count, const hashPoolSettings& pool) {
  unsigned workers = pool.workers;
  if (workers == 0) {
    workers = std::min(platform::processorCount(), maxHashWorkers);
    if (drivePenalized(root, pool) && !platform::tellsInMemory()) workers = 1;
  }
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(workers, count)));
}

struct hashPass::shared {
  shared(const context& outer, std::size_t n, hashLook l)
      : ctx(outer), inner(withCancel(outer)), count(n), look(std::move(l)), results(n) {}

  context ctx;
  // Ends the workers' reads when the pass is left early.
  cancelableContext inner;
  std::size_t count;
  hashLook look;
  std::optional<driveTurns> turns;

  std::mutex mu;
  std::condition_variable ready;
  std::vector<std::optional<result<fileSeen>>> results;
  std::size_t taken = 0;
  std::size_t firstFailure = none;
  bool stopping = false;
  std::vector<std::thread> threads;

  // Looks at file `index` under `c`; the drive's turn is taken when needed.
  result<fileSeen> lookAt(std::size_t index, const context& c, bool takeTurns) {
    std::function<result<std::string>(const std::string&)> sha256 = [&](const std::string& path) {
      if (!turns || !takeTurns) return sha256FileContext(c, path);
      return sha256FileOpened(c, path, [&](platform::file& f) -> std::shared_ptr<void> {
        if (f.inMemory()) return nullptr;
        return turns->take(index);
      });
    };
    return look(hashJob{index, c, sha256});
  }

  void work() {
    for (;;) {
      std::size_t index = 0;
      {
        std::lock_guard lock(mu);
        // Nothing after a failure is needed: the caller stops there.
        if (stopping || taken >= count || taken > firstFailure) return;
        index = taken++;
      }
      // A cancelled context is met at the file's first read, as in a walk
      // of one file after the other.
      result<fileSeen> r = lookAt(index, inner.ctx, true);
      {
        std::lock_guard lock(mu);
        if (r.err) firstFailure = std::min(firstFailure, index);
        results[index] = std::move(r);
      }
      ready.notify_all();
    }
  }
};

hashPass::hashPass(const context& ctx, const std::string& root, std::size_t count, hashLook look,
                   const hashPoolSettings& pool)
    : s_(std::make_shared<shared>(ctx, count, std::move(look))) {
  if (count == 0) return;
  unsigned n = hashWorkers(root, count, pool);
  if (n <= 1) return;
  if (drivePenalized(root, pool)) s_->turns.emplace();
  for (unsigned i = 0; i < n; ++i) {
    try {
      s_->threads.emplace_back([s = s_.get()] { s->work(); });
    } catch (const std::system_error&) {
      break;  // fewer threads than asked for still get every file looked at
    }
  }
}

hashPass::~hashPass() {
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  s_->inner.cancel();
  for (std::thread& t : s_->threads) t.join();
}

result<fileSeen> hashPass::next() {
  std::size_t index = next_++;
  if (index >= s_->count) return {{}, newError("hash pass read past its end")};
  if (s_->threads.empty()) return s_->lookAt(index, s_->ctx, false);
  // Once the run is cancelled, a file hashed ahead is looked at again: the
  // look meets the cancellation where a walk file by file would (at the
  // first read of a file that is there), and nothing is hashed in full.
  if (s_->ctx.err()) return s_->lookAt(index, s_->ctx, false);
  std::unique_lock lock(s_->mu);
  s_->ready.wait(lock, [&] { return s_->results[index].has_value(); });
  result<fileSeen> r = std::move(*s_->results[index]);
  s_->results[index].reset();
  return r;
}

unsigned hashPass::workers() const { return static_cast<unsigned>(s_->threads.size()); }

}  // namespace kestrova
