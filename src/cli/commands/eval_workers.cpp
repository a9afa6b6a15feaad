/*
 * Runs the planned policy evaluations on a pool of threads that all read one shared snapshot.
 * evaluateInParallel starts the workers, then pushes each task through taskHandOff, whose Send
 * blocks until a worker has taken it, so tasks are taken in list order as workers free up. Each
 * worker times its evaluation, turns the violations into compact records and passes one
 * workerResult per task to the sink, which is called from several threads at once. Closing the
 * hand-off ends every worker's loop before all are joined.
 */
#include "cli/commands/eval_workers.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log/logger.h"
#include "core/thread_start.h"
#include "pmx/evaluate.h"

namespace pelmisto::cli {

namespace log = core::log;
using Clock = std::chrono::steady_clock;

namespace {

// An unbuffered hand-off: Send returns only once a worker has taken the
// task, so at most one task per worker is in progress.
class taskHandOff {
 public:
  void Send(policyEvaluationTask task) {
    std::unique_lock lock(mu_);
    // A task still in the slot is never overwritten.
    cv_.wait(lock, [&] { return !slot_; });
    slot_ = std::move(task);
    cv_.notify_all();
    // Waiting again until a worker has emptied the slot makes the hand-off unbuffered; if no
    // worker ever receives, this never returns.
    cv_.wait(lock, [&] { return !slot_; });
  }

  std::optional<policyEvaluationTask> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    // Closed with the slot empty ends the worker; a task still in the slot is handed out even
    // after Close.
    if (!slot_) return std::nullopt;
    auto task = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return task;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<policyEvaluationTask> slot_;
  bool closed_ = false;
};

// Evaluates tasks until the hand-off is closed.
void policyEvaluationWorker(const core::Context& ctx, const std::shared_ptr<const pmx::WorkingTreeSnapshot>& snapshot,
                            taskHandOff& tasks, const resultSink& deliver) {
  while (auto task = tasks.Receive()) {
    const apiPolicy& policy = *task->policy;
    log::Debug(ctx, "Evaluating policy", {{"policy", policy.Name}});
    auto start = Clock::now();
    auto violations = pmx::EvaluateLocal(snapshot, task->config);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    workerResult out;
    out.order = task->order;
    out.result.PolicyIndex = task->index;
    out.result.PolicyID = policy.ID;
    out.result.PolicyName = policy.Name;
    out.result.DurationMs = elapsed;
    // A failed evaluation is still delivered, with its error text, zero violations and its
    // duration, so each task taken reaches the sink exactly once.
    if (!violations.ok()) {
      log::Debug(ctx, "Policy evaluation error", {{"policy", policy.Name}, {"error", violations.error()}});
      out.result.Error = violations.error().Text();
      deliver(std::move(out));
      continue;
    }
    out.result.ViolationCount = static_cast<std::int64_t>(violations->size());
    // One maker per policy, so all its violations share a single catchRule and reuse equal comment
    // and path strings.
    catchViolationMaker make(std::make_shared<const catchRule>(catchRule{policy.ID, policy.Name}));
    out.violations.reserve(violations->size());
    for (const auto& v : *violations) {
      out.violations.push_back(make.Make(v.Comment, v.Block->GetFileHandle()->PathInRepo(), v.Block->StartLine()));
    }
    // The evaluator's own violations are released here, so only the compact copies are alive while
    // deliver runs.
    violations->clear();
    deliver(std::move(out));
  }
}

}  // namespace

pmx::FileContents fileContentsFor(const std::vector<policyEvaluationTask>& tasks) {
  for (const policyEvaluationTask& task : tasks) {
    // The first task needing whole files decides; an empty task list gives changed lines.
    if (pmx::FileContentsNeeded(task.config) == pmx::FileContents::kWholeFiles) return pmx::FileContents::kWholeFiles;
  }
  return pmx::FileContents::kChangedLines;
}

core::Error evaluateInParallel(const core::Context& ctx,
                               const std::shared_ptr<const pmx::WorkingTreeSnapshot>& snapshot,
                               std::vector<policyEvaluationTask> tasks, size_t workers, const resultSink& deliver) {
  // Clamps to between 1 and the task count: 8 workers for 3 tasks start 3, and an empty list still
  // starts 1, which ends as soon as the hand-off closes.
  workers = std::max<size_t>(1, std::min(workers, tasks.size()));
  taskHandOff handoff;
  std::vector<std::thread> threads;
  threads.reserve(workers);
  core::Error refused;
  for (size_t i = 0; i < workers; ++i) {
    // The lambda captures the hand-off, snapshot and sink by reference; they outlive every thread
    // because all are joined before return.
    auto thread = core::StartThread(ctx, [&] { policyEvaluationWorker(ctx, snapshot, handoff, deliver); });
    if (!thread.ok()) {
      refused = thread.error();
      break;
    }
    threads.push_back(std::move(*thread));
  }
  if (refused) {
    log::Debug(ctx, "Fewer evaluation workers started",
               {{"wanted", static_cast<std::int64_t>(workers)},
                {"started", static_cast<std::int64_t>(threads.size())},
                {"error", refused}});
  }
  // With no worker a task would wait for ever; the hand-off is closed either
  // way, so every started worker ends and is joined.
  if (!threads.empty()) {
    // Each Send waits until some worker takes the task, so this loop ends once the last task is
    // taken, not finished.
    for (auto& task : tasks) handoff.Send(std::move(task));
  }
  handoff.Close();
  // Joining waits for the tasks still running, so every deliver call has returned before this
  // function does.
  for (auto& t : threads) t.join();
  if (threads.empty()) return core::Error::Wrap("failed to start policy evaluation", refused);
  return {};
}

}  // namespace pelmisto::cli
