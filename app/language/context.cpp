/*
 * Links contexts into a tree of shared states: a child keeps its parent alive, while the parent
 * knows its children and callbacks by weak pointers. A state is marked done in finish(), which
 * wakes waiters, runs callbacks and then goes down to the children. Questions travel the other
 * way: err() climbs from a state through its parents and also compares deadlines with the clock.
 * One watcher thread calls finish() for deadlines that pass, so that waiters and callbacks learn
 * of them too.
 */
#include "language/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova {

const error errCanceled = newError("operation canceled");
const error errDeadlineExceeded = newError("time limit exceeded");

struct context::state : std::enable_shared_from_this<context::state> {
  std::shared_ptr<state> parent;
  std::optional<clock::time_point> deadline;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  error cancelled;  // set once
  struct callback {
    std::function<void()> f;
    // Both finish() and onDone() may reach the same callback; the atomic exchange lets the first
    // caller run f and turns the other into a no-op.
    std::atomic<bool> fired{false};
    void fire() {
      if (!fired.exchange(true)) f();
    }
  };
  std::vector<std::weak_ptr<callback>> callbacks;
  std::vector<std::weak_ptr<state>> children;
  std::thread::id timerOwner;

  // The recorded reason is looked at first, so a state cancelled before its deadline still reports
  // errCanceled after that deadline. The clock check covers the gap until the watcher thread has
  // called finish().
  error currentErr() const {
    {
      std::lock_guard lock(mu);
      if (cancelled) return cancelled;
    }
    if (deadline && clock::now() >= *deadline) return errDeadlineExceeded;
    return {};
  }

  // The first reason wins; a later call returns at once. Both lists are moved out under the lock
  // but run after it is released, because a callback may query this same context and mu is not
  // recursive.
  void finish(const error& why) {
    std::vector<std::weak_ptr<callback>> toCall;
    std::vector<std::weak_ptr<state>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = why;
      toCall.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : toCall) {
      if (auto cb = w.lock()) cb->fire();
    }
    for (auto& w : kids) {
      if (auto k = w.lock()) k->finish(why);
    }
  }
};

struct contextAccess {
  static std::shared_ptr<context::state> get(const context& c) { return c.state_; }
  static context make(std::shared_ptr<context::state> s) { return context(std::move(s)); }
};

namespace {

// Deadlines are enforced by one watcher thread that sleeps until the earliest
// pending deadline; cheap, and it keeps waiting callers and callbacks honest.
class deadlineWatcher {
 public:
  static deadlineWatcher& instance() {
    // Never deleted, since the detached thread goes on using the mutex and the list until the
    // process exits.
    static deadlineWatcher* w = new deadlineWatcher();  // lives for the process
    return *w;
  }

  void add(const std::shared_ptr<context::state>& s) {
    std::lock_guard lock(mu_);
    pending_.push_back(s);
    if (!running_) {
      running_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      auto now = clock::now();
      std::optional<clock::time_point> next;
      std::vector<std::shared_ptr<context::state>> expired;
      for (auto it = pending_.begin(); it != pending_.end();) {
        auto s = it->lock();
        if (!s) {
          it = pending_.erase(it);
          continue;
        }
        {
          std::lock_guard slock(s->mu);
          if (s->cancelled) {
            it = pending_.erase(it);
            continue;
          }
        }
        // The deadline can be dereferenced unchecked because derive() adds a state here just when
        // it has one.
        if (*s->deadline <= now) {
          expired.push_back(s);
          it = pending_.erase(it);
          continue;
        }
        if (!next || *s->deadline < *next) next = *s->deadline;
        ++it;
      }
      if (!expired.empty()) {
        // mu_ is released because finish() runs callbacks, and one that derives a context with a
        // deadline would lock mu_ again in add(). The strong pointers in `expired` keep the states
        // alive meanwhile. The list may have changed by then, so the scan starts over before any
        // sleep.
        lock.unlock();
        for (auto& s : expired) s->finish(errDeadlineExceeded);
        lock.lock();
        continue;
      }
      if (next) {
        cv_.wait_until(lock, *next);
      } else {
        cv_.wait(lock);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<context::state>> pending_;
  bool running_ = false;
};

cancelableContext derive(const context& parent, std::optional<clock::time_point> deadline) {
  auto p = contextAccess::get(parent);
  auto s = std::make_shared<context::state>();
  s->parent = p;
  // The earlier deadline wins: under a parent with 5 s left, a child asking for 10 s gets the
  // parent's 5 s, and one asking for 2 s keeps its own.
  if (p && p->deadline && (!deadline || *p->deadline < *deadline)) deadline = p->deadline;
  s->deadline = deadline;
  if (p) {
    error parentErr;
    {
      // Checking the parent and joining its children under one lock leaves no gap: either the
      // reason is already there and is applied below, or finish() finds the new child in the list.
      std::lock_guard lock(p->mu);
      parentErr = p->cancelled;
      if (!parentErr) p->children.push_back(s);
    }
    if (parentErr) s->finish(parentErr);
  }
  if (deadline) deadlineWatcher::instance().add(s);
  std::weak_ptr<context::state> weak = s;
  cancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->finish(errCanceled);
  };
  return {contextAccess::make(s), cancel};
}

}  // namespace

context context::background() { return context(nullptr); }

error context::err() const {
  for (const state* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (error e = s->currentErr()) return e;
  }
  return {};
}

std::optional<clock::time_point> context::deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

bool context::waitFor(clock::duration timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  auto until = clock::now() + timeout;
  // A deadline ends the wait without help from the watcher: with a timeout of 10 s and 3 s left,
  // the wait ends after about 3 s and done() gives true.
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, until, [&] { return static_cast<bool>(state_->cancelled); });
  }
  return done();
}

std::shared_ptr<void> context::onDone(std::function<void()> f) const {
  if (!state_) return nullptr;
  auto cb = std::make_shared<state::callback>();
  cb->f = std::move(f);
  bool already = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) {
      already = true;
    } else {
      state_->callbacks.push_back(cb);
    }
  }
  // done() also notices a passed deadline that the watcher has not handled yet, or a parent that
  // is already done. The callback may then still be in the list, which `fired` makes harmless.
  if (already || done()) cb->fire();
  return cb;
}

cancelableContext withCancel(const context& parent) { return derive(parent, std::nullopt); }

cancelableContext withTimeout(const context& parent, clock::duration timeout) {
  return derive(parent, clock::now() + timeout);
}

cancelableContext withDeadline(const context& parent, clock::time_point deadline) {
  return derive(parent, deadline);
}

}  // namespace kestrova
