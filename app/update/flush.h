// Flushing a batch of new files to stable storage off the writer's path. A
// preparation writes many staged files, none of which has to be durable
// before the folder that holds them is published: each is handed to the
// queue as soon as it is complete, the downloads go on at once, and a few
// threads flush them meanwhile, several at once, so that the file system
// can commit them together instead of one journal commit after the other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "language/error.h"
#include "platform/platform.h"

namespace kestrova {

// Starts a thread running the function it is given; may throw
// std::system_error as std::thread does when the system has no thread to give.
using threadStarter = std::function<std::thread(std::function<void()>)>;

class flushQueue {
 public:
  // At most `threads` flushes at once (at least one); threads are started
  // only as files wait for them, by `start` (empty: std::thread). When no
  // thread can be started, the file is flushed on the caller's thread.
  explicit flushQueue(std::size_t threads, threadStarter start = {});
  // Drops what has not been started and waits for the rest.
  ~flushQueue();
  flushQueue(const flushQueue&) = delete;
  flushQueue& operator=(const flushQueue&) = delete;

  // Flushes the file `name` in `in`, a folder that stays open until finish
  // or stop has returned. A failure is reported as `format` (a message with
  // a %s and a %w) with `shown` and the system's error.
  void add(const platform::folder& in, std::string name, const char* format, std::string shown);
  // Writes the first `bytes` bytes of a file still being written out to the
  // disk and waits for them (file::writeOut), through `handle`, a handle of
  // its own on that file, which the queue closes when done. Only makes the
  // final flush of a large file shorter: the file is durable once add has
  // flushed it. A failure is reported as for add.
  void addPart(platform::file handle, std::int64_t bytes, const char* format, std::string shown);
  // Waits until every file handed over is flushed; the first failure in
  // the order the files were handed over, if any.
  error finish();
  // Drops what has not been started, waits for the flushes under way.
  void stop();

 private:
  struct entry {
    // A file by name in a folder, or one held open (part flushes).
    const platform::folder* in = nullptr;
    std::string name;
    std::optional<platform::file> part;
    std::int64_t bytes = 0;
    const char* format = nullptr;
    std::string shown;
    std::size_t order = 0;
  };
  void hand(entry e);
  void run();
  static error flush(entry& e);
  // Flushes `e` with `lock` (on mu_) let go meanwhile, and records the
  // outcome: the first failure in hand-over order is kept.
  void flushUnlocked(std::unique_lock<std::mutex>& lock, entry& e);

  const std::size_t most_;
  const threadStarter start_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<entry> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t added_ = 0;
  std::size_t busy_ = 0;
  bool closing_ = false;
  error first_;
  std::size_t firstOrder_ = 0;
};

}  // namespace kestrova
