/*
 * Checks how contexts end: by a cancel that spreads from a parent to its descendants, or by a
 * deadline. Both wake waiters, and err tells which of the two happened.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "language/context.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  EXPECT_FALSE(context::background().err());
  EXPECT_FALSE(context::background().deadline());
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto parent = withCancel(context::background());
  auto child = withCancel(parent.ctx);
  // The hour is far longer than the test, so only the cancelled child can end this context.
  auto grandchild = withTimeout(child.ctx, 1h);
  child.cancel();
  EXPECT_FALSE(parent.ctx.err());
  EXPECT_EQ(child.ctx.err(), errCanceled);
  EXPECT_EQ(grandchild.ctx.err(), errCanceled);
  child.cancel();  // any number of times
  parent.cancel();
  EXPECT_TRUE(is(parent.ctx.err(), errCanceled));
  // A context made under a finished parent is done from the start.
  auto late = withCancel(parent.ctx);
  EXPECT_TRUE(late.ctx.done());
}

TEST(Context, DeadlineExpiresAndWakesWaiters) {
  auto c = withTimeout(context::background(), 50ms);
  ASSERT_TRUE(c.ctx.deadline());
  // Done only once the deadline has passed (a busy machine can take the
  // 50 ms between two lines, so the check is against the clock).
  const error early = c.ctx.err();
  if (early) {
    EXPECT_GE(clock::now(), *c.ctx.deadline());
  }
  std::atomic<bool> called{false};
  auto token = c.ctx.onDone([&] { called = true; });
  EXPECT_TRUE(c.ctx.waitFor(5s));
  EXPECT_EQ(c.ctx.err(), errDeadlineExceeded);
  // The wait can end before the callback has run, so the flag is polled for up to 200 * 5 ms, one
  // second.
  for (int i = 0; i < 200 && !called; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(called);
  EXPECT_TRUE(isContextError(wrapError("x", c.ctx.err())));
}

TEST(Context, ChildDeadlineNeverOutlivesParent) {
  auto parent = withTimeout(context::background(), 1s);
  auto child = withTimeout(parent.ctx, 1h);
  ASSERT_TRUE(child.ctx.deadline());
  EXPECT_EQ(*child.ctx.deadline(), *parent.ctx.deadline());
}

TEST(Context, CancelFromAnotherThreadWakesWait) {
  auto c = withCancel(context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  auto start = clock::now();
  EXPECT_TRUE(c.ctx.waitFor(10s));
  // Well under the 10 s limit, so the wait ended by the cancel and not by running out.
  EXPECT_LT(clock::now() - start, 5s);
  t.join();
}

}  // namespace
}  // namespace kestrova
