/*
 * Runs file flushes on a few threads that share one queue under mu_. Each entry gets its order
 * number on hand-over, waits in the queue, and is flushed by a worker with the mutex released. A
 * thread waiting in finish wakes once nothing is queued or running, while stop empties the queue
 * and joins the workers.
 */
#include "update/flush.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "language/messages.h"

namespace kestrova {

flushQueue::flushQueue(std::size_t threads, threadStarter start)
    : most_(std::max<std::size_t>(threads, 1)), start_(std::move(start)) {}

flushQueue::~flushQueue() { stop(); }

void flushQueue::add(const platform::folder& in, std::string name, const char* format, std::string shown) {
  entry e;
  e.in = &in;
  e.name = std::move(name);
  e.format = format;
  e.shown = std::move(shown);
  hand(std::move(e));
}

void flushQueue::addPart(platform::file handle, std::int64_t bytes, const char* format, std::string shown) {
  entry e;
  e.part.emplace(std::move(handle));
  e.bytes = bytes;
  e.format = format;
  e.shown = std::move(shown);
  hand(std::move(e));
}

void flushQueue::hand(entry e) {
  std::unique_lock lock(mu_);
  e.order = added_++;
  // The new entry counts as waiting too: with one idle thread and one entry already queued, 2 > 1
  // starts another thread if fewer than most_ exist.
  if (queue_.size() + 1 > idle_ && threads_.size() < most_) {
    try {
      auto body = [this] { run(); };
      threads_.push_back(start_ ? start_(body) : std::thread(body));
    } catch (const std::system_error&) {
      // No thread to be had: this file is flushed here and now, with the
      // outcome a thread would have recorded, so finish still sees it.
      flushUnlocked(lock, e);
      return;
    }
  }
  queue_.push_back(std::move(e));
  work_.notify_one();
}

error flushQueue::flush(entry& e) {
  if (!e.part) return e.in->syncFile(e.name);
  error failed = e.part->writeOut(e.bytes);
  // Closed even when the write-out failed; the earlier error wins.
  error closed = e.part->close();
  return failed ? failed : closed;
}

void flushQueue::flushUnlocked(std::unique_lock<std::mutex>& lock, entry& e) {
  ++busy_;
  lock.unlock();
  error failed = flush(e);
  lock.lock();
  --busy_;
  // Flushes may end out of order, so a failure of entry 2 replaces one already recorded for entry
  // 5.
  if (failed && (!first_ || e.order < firstOrder_)) {
    first_ = localizedError(e.format, e.shown, failed);
    firstOrder_ = e.order;
  }
  if (queue_.empty() && busy_ == 0) done_.notify_all();
}

void flushQueue::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    --idle_;
    // An empty queue after the wait means closing_ is set, so the thread ends.
    if (queue_.empty()) return;
    entry e = std::move(queue_.front());
    queue_.pop_front();
    flushUnlocked(lock, e);
  }
}

error flushQueue::finish() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
  return first_;
}

void flushQueue::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    queue_.clear();
    closing_ = true;
    threads.swap(threads_);
    work_.notify_all();
  }
  // Joined without the mutex, which a worker needs to end its flush and to see closing_.
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(mu_);
  // Reset only after the joins: a worker that had not woken yet would otherwise wait again and
  // never be joined.
  closing_ = false;
}

}  // namespace kestrova
