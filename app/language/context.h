// Cancellation contexts: carry cancellation and an optional deadline across
// threads. A child context is done when its parent is; cancelling a child
// never touches the parent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "language/error.h"

namespace kestrova {

// The errors a done context reports; recognised by identity through wrapping.
extern const error errCanceled;          // "operation canceled"
extern const error errDeadlineExceeded;  // "time limit exceeded"

using clock = std::chrono::steady_clock;

class context {
 public:
  // A context that is never done.
  static context background();

  // Empty while running; errCanceled or errDeadlineExceeded once done.
  error err() const;
  bool done() const { return static_cast<bool>(err()); }
  std::optional<clock::time_point> deadline() const;
  // Blocks until the context is done or `timeout` has passed; true when done.
  bool waitFor(clock::duration timeout) const;
  // Calls `f` once when the context becomes done (at once if it already is).
  // The returned token unregisters the callback when destroyed.
  [[nodiscard]] std::shared_ptr<void> onDone(std::function<void()> f) const;

  struct state;

 private:
  explicit context(std::shared_ptr<state> s) : state_(std::move(s)) {}
  std::shared_ptr<state> state_;
  friend struct contextAccess;
};

// The cancel function of a derived context; may be called any number of
// times, from any thread.
using cancelFunc = std::function<void()>;

struct cancelableContext {
  context ctx;
  cancelFunc cancel;
};

cancelableContext withCancel(const context& parent);
cancelableContext withTimeout(const context& parent, clock::duration timeout);
cancelableContext withDeadline(const context& parent, clock::time_point deadline);

// Whether err is (or wraps) the error of a done context.
inline bool isContextError(const error& err) { return is(err, errCanceled) || is(err, errDeadlineExceeded); }

}  // namespace kestrova
