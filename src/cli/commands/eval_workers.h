// The eval command's worker pool: one worker per usable processor evaluates
// the planned policies, taking one task at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/commands/eval_report.h"
#include "cli/commands/policies.h"
#include "core/context.h"
#include "core/result.h"
#include "pmx/diff_parser.h"

namespace pelmisto::cli {

// One policy to evaluate: its place in the scoped list and its PMX document.
struct policyEvaluationTask {
  std::int64_t index = 0;
  const apiPolicy* policy = nullptr;
  std::string config;
};

// What one worker hands back for one task.
struct workerResult {
  policyResult result;
  std::vector<catchViolation> violations;
};

// Runs every task on up to `workers` threads and returns their results in
// arrival order. Threads are started through the context's starter; when the
// system gives fewer than asked the run goes on with those it gave, and when
// it gives none the run fails ("failed to start policy evaluation: ...").
core::Result<std::vector<workerResult>> evaluateInParallel(const core::Context& ctx, const std::string& root,
                                                           const std::vector<pmx::ChangedBlockInput>& blocks,
                                                           std::vector<policyEvaluationTask> tasks, size_t workers);

}  // namespace pelmisto::cli
