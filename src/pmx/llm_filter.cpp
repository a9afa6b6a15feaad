// The agent judgment stage: keeps the blocks that the local coding agent
// judges to break the policy text.
#include "pmx/actions.h"
#include "pmx/block_judging.h"
#include "pmx/local_agent.h"

namespace pelmisto::pmx {

core::Result<std::vector<Violation>> FilterViaLLM::processBlocks(const std::vector<CodeBlockPtr>& blocks) const {
  // Fewer agents at once when the open-file limit leaves little room (each
  // waits for room in the budget the process shares): the verdicts come
  // slower, but they come.
  auto verdicts = JudgeBlocks(
      blocks,
      [this](const CodeBlockPtr& block) { return CallLocalAgent(block->Context(), PolicyText, *block, ContextWindow); },
      JudgmentsForDescriptors(kMaxConcurrentJudgments));
  if (!verdicts.ok()) return verdicts.error();
  std::vector<CodeBlockPtr> kept;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if ((*verdicts)[i]) kept.push_back(blocks[i]);
  }
  return HandOn(Then, kept);
}

}  // namespace pelmisto::pmx
