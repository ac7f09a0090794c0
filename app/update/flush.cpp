#include "update/flush.h"

#include <algorithm>

#include "language/messages.h"

namespace kestrova {

flushQueue::flushQueue(std::size_t threads) : most_(std::max<std::size_t>(threads, 1)) {}

flushQueue::~flushQueue() { stop(); }

void flushQueue::add(const platform::folder& in, std::string name, const char* format, std::string shown) {
  std::lock_guard lock(mu_);
  queue_.push_back({&in, std::move(name), format, std::move(shown), added_++});
  if (queue_.size() > idle_ && threads_.size() < most_) {
    threads_.emplace_back([this] { run(); });
  } else {
    work_.notify_one();
  }
}

void flushQueue::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;
    entry e = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    error failed = e.in->syncFile(e.name);
    lock.lock();
    --busy_;
    if (failed && (!first_ || e.order < firstOrder_)) {
      first_ = localizedError(e.format, e.shown, failed);
      firstOrder_ = e.order;
    }
    if (queue_.empty() && busy_ == 0) done_.notify_all();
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
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(mu_);
  closing_ = false;
}

}  // namespace kestrova
