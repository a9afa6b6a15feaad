// Judging many blocks at once: one judgment per block on threads of their
// own, a bounded number at a time, the verdicts kept in input order.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/result.h"
#include "pmx/blocks.h"

namespace pelmisto::pmx {

// The most judgments that one agent filter runs at a time.
inline constexpr size_t kMaxConcurrentJudgments = 10;

// What one judgment's agent holds at most, from its start to its end: the
// version probe's pipes and process handle while it runs, then the agent's
// output and error pipes, the readers' stop pipe, the standard-error file and
// the process handle, and the pipes of a start under way. Each judgment
// holds room for this many in the process's descriptor budget.
inline constexpr size_t kDescriptorsPerJudgment = 12;

// How many judgments to plan for within the files this process may still
// open: `wanted` when there is room, fewer when there is not, never less
// than one. The descriptor budget decides how many agents run at once.
size_t JudgmentsForDescriptors(size_t wanted);

// Judges one block: its verdict, or why it could not be judged.
using BlockJudge = std::function<core::Result<bool>(const CodeBlockPtr& block)>;

// Calls `judge` once for every block, at most `maxConcurrent` at a time, the
// blocks taken in input order; waits for every judgment to end (a failure
// cancels nothing). Returns the verdicts in input order, or the error of the
// failing judgment that finished first. `judge` runs on other threads and
// must be safe to call concurrently.
core::Result<std::vector<bool>> JudgeBlocks(const std::vector<CodeBlockPtr>& blocks, const BlockJudge& judge,
                                            size_t maxConcurrent = kMaxConcurrentJudgments);

}  // namespace pelmisto::pmx
