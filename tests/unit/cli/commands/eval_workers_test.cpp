/*
 * Checks that evaluateInParallel evaluates every policy task over a one-file working tree, even
 * when the context's thread starter refuses some or all thread starts. The fixture writes a
 * temporary tree holding a.txt and builds five policies. Evaluate snapshots the one changed block
 * and gathers each workerResult through a callback guarded by a mutex. givesOnly counts thread
 * starts in a shared atomic and throws EAGAIN once its allowance is used. This lets the tests
 * compare a partial supply of threads, no threads at all, and the default real threads.
 */
#include "cli/commands/eval_workers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "core/thread_start.h"

namespace pelmisto::cli {
namespace {

// Every task uses this one action: each added or changed block yields a violation with comment
// "seen". With the single block of a.txt, each policy reports exactly one violation.
constexpr const char* kReportEveryBlock =
    R"({"actions":[{"action":"ListAddedOrChangedBlocks","then":{"type":"ReportViolation","comment":"seen"}}]})";

// A working tree with one changed file, and five policies that report it.
class EvalWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmisto-workers-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX suffix in place through data(), so pattern then holds the
    // created directory's path. A null return stops SetUp through the ASSERT.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::ofstream(root_ + "/a.txt") << "one\ntwo\n";
    for (int i = 0; i < 5; ++i) {
      apiPolicy p;
      p.ID = "p" + std::to_string(i);
      p.Name = "policy " + std::to_string(i);
      policies_.push_back(p);
    }
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::vector<policyEvaluationTask> Tasks() const {
    std::vector<policyEvaluationTask> tasks;
    for (size_t i = 0; i < policies_.size(); ++i) {
      // Each task holds a pointer into policies_. The pointer stays valid because policies_ is not
      // resized after SetUp.
      tasks.push_back({static_cast<std::int64_t>(i), &policies_[i], kReportEveryBlock, i});
    }
    return tasks;
  }

  // Evaluates the tasks and collects the outcomes in arrival order.
  core::Result<std::vector<workerResult>> Evaluate(const core::Context& ctx, size_t workers) {
    // The callback can run on several worker threads at once, so mu serializes the pushes. The
    // order of got is arrival order, not task order.
    std::mutex mu;
    std::vector<workerResult> got;
    auto snapshot = pmx::WorkingTreeSnapshot::Take(ctx, root_, blocks_, pmx::FileContents::kWholeFiles);
    auto err = evaluateInParallel(ctx, snapshot, Tasks(), workers, [&](workerResult r) {
      std::lock_guard lock(mu);
      got.push_back(std::move(r));
    });
    // An error from evaluateInParallel is returned in place of any results already collected.
    if (err) return err;
    return got;
  }

  std::string root_;
  std::vector<apiPolicy> policies_;
  std::vector<pmx::ChangedBlockInput> blocks_{{"a.txt", 2, 2}};
};

// A starter that gives `allowed` threads, then fails as a system out of
// threads does.
core::ThreadStarter givesOnly(int allowed) {
  // The counter is shared by every copy of the returned starter, so the allowance counts starts
  // across all copies, not per copy.
  auto given = std::make_shared<std::atomic<int>>(0);
  return [given, allowed](std::function<void()> fn) {
    // fetch_add returns the count before this start. With allowed = 2, calls 0 and 1 get threads
    // and every later call throws.
    if (given->fetch_add(1) >= allowed) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(fn));
  };
}

TEST_F(EvalWorkersTest, FewerThreadsThanAskedStillEvaluateEveryPolicy) {
  // With 1 or 2 allowed, the four workers asked for cannot all start, while 100 lets all of them
  // start. Every run must still yield five results, one per policy.
  for (int allowed : {1, 2, 100}) {
    SCOPED_TRACE(allowed);
    auto ctx = core::WithThreadStarter(core::Context::Background(), givesOnly(allowed));
    auto results = Evaluate(ctx, 4);
    ASSERT_TRUE(results.ok()) << results.error().Text();
    ASSERT_EQ(results->size(), 5u);
    for (const auto& r : *results) {
      EXPECT_EQ(r.result.ViolationCount, 1);
      ASSERT_EQ(r.violations.size(), 1u);
      EXPECT_EQ(r.violations[0].Line, 2);
    }
  }
}

// With no thread at all, the failure must come back as an error whose text wraps the
// system_error's message, rather than as an escaping exception.
TEST_F(EvalWorkersTest, NoThreadAtAllIsAnErrorNotATermination) {
  auto ctx = core::WithThreadStarter(core::Context::Background(), givesOnly(0));
  auto results = Evaluate(ctx, 4);
  ASSERT_FALSE(results.ok());
  EXPECT_EQ(results.error().Text(), "failed to start policy evaluation: cannot start a thread: " +
                                        std::system_error(EAGAIN, std::generic_category()).code().message());
}

TEST_F(EvalWorkersTest, WithoutAStarterUsesRealThreads) {
  auto results = Evaluate(core::Context::Background(), 3);
  ASSERT_TRUE(results.ok()) << results.error().Text();
  EXPECT_EQ(results->size(), 5u);
}

}  // namespace
}  // namespace pelmisto::cli
