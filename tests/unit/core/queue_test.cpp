#include "core/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

namespace pelmisto::core {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, HandsOutItemsInOrderThenTheEndAfterClose) {
  BoundedQueue<std::string> q(3);
  ASSERT_FALSE(q.Put(Context::Background(), "a"));
  ASSERT_FALSE(q.Put(Context::Background(), "b"));
  q.Close();
  q.Close();
  EXPECT_TRUE(ErrorIs(q.Put(Context::Background(), "c"), QueueClosed()));
  auto first = q.Get(Context::Background());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(**first, "a");
  std::string out;
  EXPECT_EQ(q.TryGet(out), TakeStatus::kItem);
  EXPECT_EQ(out, "b");
  EXPECT_EQ(q.TryGet(out), TakeStatus::kClosed);
  auto end = q.Get(Context::Background());
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST(BoundedQueue, TryPutDropsWhatFindsNoRoom) {
  BoundedQueue<int> q(1);
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_FALSE(q.TryPut(2));  // full: dropped, not waited for
  int out = 0;
  ASSERT_EQ(q.TryGet(out), TakeStatus::kItem);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(q.TryGet(out), TakeStatus::kEmpty);
  q.Close();
  EXPECT_FALSE(q.TryPut(3));
}

TEST(BoundedQueue, WaitsGiveUpWhenTheContextEnds) {
  BoundedQueue<int> q(1);
  ASSERT_FALSE(q.Put(Context::Background(), 1));
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ErrorIs(q.Put(timed, 2), DeadlineExceeded()));  // full
  EXPECT_EQ(q.Size(), 1u);
  int out = 0;
  ASSERT_EQ(q.TryGet(out), TakeStatus::kItem);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] { c(); });
  auto got = q.Get(ctx);  // empty: waits until cancelled
  canceller.join();
  EXPECT_TRUE(ErrorIs(got.error(), Canceled()));
  EXPECT_EQ(q.TryGet(out), TakeStatus::kEmpty);
  cancel_timed();
}

TEST(BoundedQueue, CloseReleasesBlockedProducersAndConsumers) {
  BoundedQueue<int> full(1);
  ASSERT_FALSE(full.Put(Context::Background(), 1));
  BoundedQueue<int> empty(1);
  Error put_err;
  bool got_end = false;
  std::thread producer([&] { put_err = full.Put(Context::Background(), 2); });
  std::thread consumer([&] {
    auto r = empty.Get(Context::Background());
    got_end = r.ok() && !r->has_value();
  });
  full.Close();
  empty.Close();
  producer.join();
  consumer.join();
  EXPECT_TRUE(ErrorIs(put_err, QueueClosed()));
  EXPECT_TRUE(got_end);
}

TEST(BoundedQueue, ManyProducersAndConsumersShareEveryItemOnce) {
  BoundedQueue<int> q(2);
  constexpr int kItems = 2000;
  std::atomic<int> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&, p] {
      for (int i = p; i < kItems; i += 4) ASSERT_FALSE(q.Put(Context::Background(), i));
    });
  }
  std::vector<std::thread> consumers;
  std::mutex seen_mu;
  std::set<int> seen;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        auto r = q.Get(Context::Background());
        if (!r.ok() || !r->has_value()) return;
        EXPECT_LE(q.Size(), q.Capacity());
        sum += **r;
        std::lock_guard lock(seen_mu);
        seen.insert(**r);
      }
    });
  }
  for (auto& t : threads) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kItems));
  EXPECT_EQ(sum.load(), kItems * (kItems - 1) / 2);
}

TEST(WaitAny, WakesForAnItemOrTheClosingOfEitherQueueOrTheContext) {
  BoundedQueue<int> a(1);
  BoundedQueue<std::string> b(1);
  // Ready at once.
  ASSERT_FALSE(a.Put(Context::Background(), 1));
  EXPECT_TRUE(WaitAny(Context::Background(), a, b));
  int n = 0;
  ASSERT_EQ(a.TryGet(n), TakeStatus::kItem);

  std::thread producer([&] { ASSERT_FALSE(b.Put(Context::Background(), "x")); });
  EXPECT_TRUE(WaitAny(Context::Background(), a, b));
  producer.join();
  std::string s;
  EXPECT_EQ(b.TryGet(s), TakeStatus::kItem);

  std::thread closer([&] { a.Close(); });
  EXPECT_TRUE(WaitAny(Context::Background(), b, a));
  closer.join();
  EXPECT_EQ(a.TryGet(n), TakeStatus::kClosed);

  BoundedQueue<int> c(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c2 = cancel] { c2(); });
  EXPECT_FALSE(WaitAny(ctx, c, b));
  canceller.join();
}

}  // namespace
}  // namespace pelmisto::core
