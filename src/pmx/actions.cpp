#include "pmx/actions.h"

#include "core/json_writer.h"

namespace pelmisto::pmx {

std::string Violation::MarshalJSON() const {
  const std::shared_ptr<const FileHandle> file = Block ? Block->GetFileHandle() : nullptr;
  core::json::Writer w;
  w.BeginObject();
  w.Key("comment").String(Comment);
  w.Key("end_line").Int(Block ? Block->EndLine() : 0);
  w.Key("file_path_in_repo").String(file ? file->PathInRepo() : std::string());
  w.Key("start_line").Int(Block ? Block->StartLine() : 0);
  w.EndObject();
  return w.Take();
}

core::Result<std::vector<Violation>> HandOn(const StagePtr& then, const std::vector<CodeBlockPtr>& blocks) {
  if (!then) return core::Error::New("action chain has no next action");
  return then->processBlocks(blocks);
}

core::Result<std::vector<Violation>> ListAddedOrChangedBlocks::Start(const RuntimeDependencies& deps) const {
  if (deps.PullRequest == nullptr) return core::Error::New("PullRequest is required in RuntimeDependencies");
  auto blocks = deps.PullRequest->GetAddedOrUpdatedBlocks();
  if (!blocks.ok()) return blocks.error();
  return HandOn(Then, *blocks);
}

core::Result<std::vector<Violation>> ReportViolation::processBlocks(const std::vector<CodeBlockPtr>& blocks) const {
  std::vector<Violation> out;
  out.reserve(blocks.size());
  for (const CodeBlockPtr& block : blocks) out.push_back({block, Comment});
  return out;
}

}  // namespace pelmisto::pmx
