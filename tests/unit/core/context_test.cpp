/*
 * Tests Context trees. Cancellation flows from parent to child but never upward. OnCancel
 * callbacks run once, and deadlines take the earlier of parent and child. Waits end early on
 * cancellation, and typed values are looked up along the chain. The race tests loop many times to
 * reach rare interleavings.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace pelmisto::core {
namespace {

// Each key is a type whose Value alias fixes what WithValue stores and what Value<Key> points to.
struct NameKey {
  using Value = std::string;
};
struct OtherKey {
  using Value = int;
};

TEST(Context, BackgroundAndAbsentAreNeverDone) {
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(Context().Done());
  EXPECT_TRUE(Context().IsAbsent());
  EXPECT_FALSE(Context::Background().Deadline().has_value());
}

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(WithValue<NameKey>(parent, "x"));
  int calls = 0;
  auto reg = child.OnCancel([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  cancel();
  // A second cancel does nothing, so the callback count stays at one.
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(ErrorIs(child.Err(), Canceled()));
  EXPECT_EQ(calls, 1);
  // Registering on a cancelled context never calls back.
  auto late = child.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  // Cancelling a child after its parent already cancelled it is harmless.
  child_cancel();
}

TEST(Context, ChildCancelDoesNotReachParent) {
  // An absent Context() can also be the parent of a cancellable child.
  auto [parent, cancel] = WithCancel(Context());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, ChildOfCancelledParentStartsDone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  child_cancel();
}

// A child made while another thread cancels its parent ends up cancelled
// either way: by the parent's callback or by seeing the parent already done.
TEST(Context, ChildMadeWhileTheParentIsCancelledEndsCancelled) {
  // The loop repeats 2000 times to catch the window in which the child is being built while the
  // parent cancels.
  for (int i = 0; i < 2000; ++i) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::atomic<bool> go{false};
    std::thread canceller([&go, c = cancel] {
      while (!go.load()) {
      }
      c();
    });
    go.store(true);
    // The child's own deadline is an hour away, so Canceled rather than DeadlineExceeded shows
    // that the parent's cancellation reached it.
    auto [child, child_cancel] = WithTimeout(parent, std::chrono::hours(1));
    canceller.join();
    EXPECT_TRUE(ErrorIs(child.Err(), Canceled())) << i;
    child_cancel();
  }
}

TEST(Context, DeadlineEndsWaitsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  // SleepFor returns false when the context ends before the full duration passes.
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(10)));
  EXPECT_TRUE(ErrorIs(ctx.Err(), DeadlineExceeded()));
  // A child keeps the earlier deadline of its parent.
  auto [child, child_cancel] = WithTimeout(ctx, std::chrono::hours(1));
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  cancel();
  child_cancel();
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  std::unique_lock lock(mu);
  // The predicate is never true, so only a wake on cancellation can end this wait, with false.
  // Otherwise the test would hang.
  EXPECT_FALSE(ctx.WaitFor(cv, lock, [] { return false; }));
  lock.unlock();
  t.join();
}

TEST(Context, ValuesAreTypedAndInherited) {
  Context c = WithValue<NameKey>(Context::Background(), "first");
  Context d = WithValue<OtherKey>(c, 7);
  Context e = WithValue<NameKey>(d, "second");
  // d has no NameKey of its own and finds c's value.
  ASSERT_NE(d.Value<NameKey>(), nullptr);
  EXPECT_EQ(*d.Value<NameKey>(), "first");
  // e's NameKey hides the one set further up the chain.
  EXPECT_EQ(*e.Value<NameKey>(), "second");
  EXPECT_EQ(*e.Value<OtherKey>(), 7);
  // Values only pass downward; c was made before OtherKey was set.
  EXPECT_EQ(c.Value<OtherKey>(), nullptr);
  EXPECT_EQ(Context().Value<NameKey>(), nullptr);
}

}  // namespace
}  // namespace pelmisto::core

namespace pelmisto::core {
namespace {

// A waiter may destroy its mutex and condition variable as soon as its wait
// returns, even while the cancelling thread is still notifying it.
TEST(Context, WaitStateMayBeDestroyedRightAfterTheWaitEnds) {
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto mu = std::make_unique<std::mutex>();
    auto cv = std::make_unique<std::condition_variable>();
    std::thread canceller([c = cancel] { c(); });
    {
      std::unique_lock lock(*mu);
      EXPECT_FALSE(ctx.WaitFor(*cv, lock, [] { return false; }));
    }
    // Both are freed as soon as the wait returns, while the canceller may still be running.
    // Cancellation must not touch them after the waiter has woken.
    cv.reset();
    mu.reset();
    canceller.join();
  }
}

}  // namespace
}  // namespace pelmisto::core
