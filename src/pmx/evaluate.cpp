#include "pmx/evaluate.h"

#include "pmx/llm_config.h"
#include "pmx/local_blocks.h"
#include "pmx/local_blocks_snapshot.h"
#include "pmx/policy.h"

namespace pelmisto::pmx {
namespace {

// The stage after `stage` for the stages that read blocks only; `stage`
// itself when it reads whole files or is not known here; null after the
// terminal stage.
const ReceivesBlocks* afterLinesOnly(const ReceivesBlocks* stage) {
  if (const auto* s = dynamic_cast<const MatchLinesViaRegex*>(stage)) return s->Then ? s->Then.get() : nullptr;
  if (const auto* s = dynamic_cast<const FilterByFileSuffix*>(stage)) return s->Then ? s->Then.get() : nullptr;
  if (const auto* s = dynamic_cast<const FilterByTopDirectory*>(stage)) return s->Then ? s->Then.get() : nullptr;
  if (dynamic_cast<const ReportViolation*>(stage) != nullptr) return nullptr;
  return stage;
}

}  // namespace

FileContents FileContentsNeeded(std::string_view policyDocument) {
  auto policy = ParsePMXFromFile(policyDocument);
  if (!policy.ok()) return FileContents::kChangedLines;
  // Only the first entry's chain runs.
  for (const ReceivesBlocks* stage = policy->Actions.front().FirstStage(); stage != nullptr;) {
    const ReceivesBlocks* next = afterLinesOnly(stage);
    if (next == stage) return FileContents::kWholeFiles;
    stage = next;
  }
  return FileContents::kChangedLines;
}

core::Result<std::vector<Violation>> EvaluateLocal(const core::Context& ctx, const std::string& rootPath,
                                                   const std::vector<ChangedBlockInput>& changedBlocks,
                                                   std::string_view policyDocument) {
  const core::Context base = ctx.IsAbsent() ? core::Context::Background() : ctx;
  const core::Context evalCtx = ContextWithLLMConfig(base, LLMConfig{.Model = "", .Prompt = "", .UseLocalAgent = true});
  auto policy = ParsePMXFromFile(policyDocument);
  if (!policy.ok()) return policy.error();
  // The caller's list outlives this call, so the reader borrows it: an
  // owner-less pointer to it.
  const LocalRepo repo(evalCtx, rootPath,
                       std::shared_ptr<const std::vector<ChangedBlockInput>>(std::shared_ptr<void>(), &changedBlocks));
  return policy->Start(RuntimeDependencies{.PullRequest = &repo});
}

core::Result<std::vector<Violation>> EvaluateLocal(const std::shared_ptr<const WorkingTreeSnapshot>& snapshot,
                                                   std::string_view policyDocument) {
  auto policy = ParsePMXFromFile(policyDocument);
  if (!policy.ok()) return policy.error();
  const LocalRepo repo(snapshot);
  return policy->Start(RuntimeDependencies{.PullRequest = &repo});
}

}  // namespace pelmisto::pmx
