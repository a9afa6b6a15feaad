// The eval command's worker pool: one worker per usable processor evaluates
// the planned policies, taking one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands/eval_report.h"
#include "cli/commands/policies.h"
#include "core/context.h"
#include "core/result.h"
#include "pmx/local_blocks_snapshot.h"

namespace pelmisto::cli {

// One policy to evaluate: its place in the scoped list and its PMX document.
struct policyEvaluationTask {
  std::int64_t index = 0;
  const apiPolicy* policy = nullptr;
  std::string config;
  size_t order = 0;  // the task's position in the task list, from 0
};

// What the run's snapshot must keep: whole files when any task's policy
// reads them, else only the changed lines.
pmx::FileContents fileContentsFor(const std::vector<policyEvaluationTask>& tasks);

// Takes the outcome of one task as soon as it is known; called on the
// worker threads, once per task, from several at a time.
using resultSink = std::function<void(workerResult)>;

// Runs every task on up to `workers` threads, all judging one snapshot of
// the working tree, and hands each outcome to `deliver` when its task ends.
// Threads are started through the context's starter; when the system gives
// fewer than asked the run goes on with those it gave, and when it gives
// none the run fails ("failed to start policy evaluation: ...") before any
// task is evaluated.
core::Error evaluateInParallel(const core::Context& ctx,
                               const std::shared_ptr<const pmx::WorkingTreeSnapshot>& snapshot,
                               std::vector<policyEvaluationTask> tasks, size_t workers, const resultSink& deliver);

}  // namespace pelmisto::cli
