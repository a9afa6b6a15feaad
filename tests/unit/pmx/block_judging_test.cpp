#include "pmx/block_judging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "chain_fakes.h"

namespace pelmisto::pmx {
namespace {

using testing::MakeBlock;

std::vector<CodeBlockPtr> blocks(int n) {
  std::vector<CodeBlockPtr> out;
  for (int i = 1; i <= n; ++i) out.push_back(MakeBlock("f.go", i, {"x"}));
  return out;
}

// Counts the judgments running at once and lets them finish only when
// `release` is reached, so a test sees the real peak.
struct Gauge {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int peak = 0;
  int started = 0;
  int releaseAt;  // judgments wait until this many have started (or all remaining)
  explicit Gauge(int r) : releaseAt(r) {}

  void Enter(int total) {
    std::unique_lock lock(mu);
    ++running;
    ++started;
    peak = std::max(peak, running);
    cv.notify_all();
    cv.wait(lock, [&] { return started >= std::min(releaseAt, total) || started == total; });
  }
  void Leave() {
    std::lock_guard lock(mu);
    --running;
  }
};

TEST(JudgeBlocks, EmptyInputJudgesNothing) {
  std::atomic<int> calls{0};
  auto got = JudgeBlocks({}, [&](const CodeBlockPtr&) -> core::Result<bool> {
    ++calls;
    return true;
  });
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(calls.load(), 0);
}

TEST(JudgeBlocks, RunsAtMostTenAtOnceAndKeepsInputOrder) {
  Gauge gauge(10);
  auto input = blocks(25);
  auto got = JudgeBlocks(input, [&](const CodeBlockPtr& b) -> core::Result<bool> {
    gauge.Enter(25);
    gauge.Leave();
    return b->StartLine() % 3 == 0;
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(gauge.peak, 10);
  ASSERT_EQ(got->size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ((*got)[i], (i + 1) % 3 == 0) << i;
}

TEST(JudgeBlocks, ALimitOfOneRunsThemOneByOne) {
  Gauge gauge(1);
  auto got = JudgeBlocks(
      blocks(5),
      [&](const CodeBlockPtr&) -> core::Result<bool> {
        gauge.Enter(1);
        gauge.Leave();
        return false;
      },
      1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(gauge.peak, 1);
}

TEST(JudgeBlocks, AFailureCancelsNothingAndTheFirstToFinishIsReturned) {
  // Two at a time: block 1 fails at once and its thread goes on to block 3;
  // block 2 fails only once block 3 has started, so block 1's error is
  // stored first although block 2 is earlier in the input.
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  bool thirdStarted = false;
  auto got = JudgeBlocks(
      blocks(4),
      [&](const CodeBlockPtr& b) -> core::Result<bool> {
        ++calls;
        switch (b->StartLine()) {
          case 1:
            return core::Error::New("block 1 failed");
          case 2: {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return thirdStarted; });
            return core::Error::New("block 2 failed");
          }
          case 3: {
            std::lock_guard lock(mu);
            thirdStarted = true;
            cv.notify_all();
            return true;
          }
          default:
            return true;
        }
      },
      2);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "block 1 failed");
  EXPECT_EQ(calls.load(), 4);
}

}  // namespace
}  // namespace pelmisto::pmx
