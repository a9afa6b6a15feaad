#include "pmx/block_judging.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/descriptors.h"
#include "core/thread_start.h"

namespace pelmisto::pmx {

size_t JudgmentsForDescriptors(size_t wanted) { return core::ChildrenThatFit(wanted, kDescriptorsPerJudgment); }

core::Result<std::vector<bool>> JudgeBlocks(const std::vector<CodeBlockPtr>& blocks, const BlockJudge& judge,
                                            size_t maxConcurrent) {
  const size_t count = blocks.size();
  std::vector<bool> verdicts(count, false);
  std::mutex mu;  // guards verdicts and firstError
  core::Error firstError;
  std::atomic<size_t> next{0};

  // Each worker takes the next block in input order until none is left, so
  // at most `workers` judgments run at once and they start in input order.
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      core::Result<bool> verdict = judge(blocks[i]);
      std::lock_guard lock(mu);
      if (!verdict.ok()) {
        if (!firstError) firstError = verdict.error();
      } else {
        verdicts[i] = *verdict;
      }
    }
  };

  const size_t workers = std::min(count, std::max<size_t>(maxConcurrent, 1));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  // The blocks carry the context of the run; its thread starter is used.
  const core::Context ctx = count > 0 ? blocks.front()->Context() : core::Context::Background();
  for (size_t w = 0; w < workers; ++w) {
    auto thread = core::StartThread(ctx, work);
    if (!thread.ok()) break;  // the system has no more threads to give: go on with the ones started
    threads.push_back(std::move(*thread));
  }
  if (threads.empty()) work();
  for (auto& t : threads) t.join();

  if (firstError) return firstError;
  return verdicts;
}

}  // namespace pelmisto::pmx
