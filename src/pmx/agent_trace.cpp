#include "pmx/agent_trace.h"

#include <memory>
#include <utility>

namespace pelmisto::pmx {
namespace {

using core::tracing::SpanStatus;
using nlohmann::ordered_json;

constexpr const char* kQueryStartOp = "agent.query";
constexpr const char* kQueryOp = "llm.query";
constexpr const char* kQueryDescription = "Evaluate policy block with the local coding agent";
constexpr const char* kToolStartOp = "agent.tool";
constexpr const char* kToolOp = "llm.tool";

}  // namespace

ordered_json summarizeForSentry(ordered_json value) { return core::tracing::SummarizeText(std::move(value)); }

core::tracing::SpanPtr StartQuerySpan(const core::Context& ctx, const std::string& pathInRepo, int startLine,
                                      int endLine, const std::string& fullPrompt) {
  auto span = core::tracing::StartSpan(
      ctx, kQueryStartOp, {core::tracing::WithOpName(kQueryOp), core::tracing::WithDescription(kQueryDescription)});
  span->SetData("file_path", pathInRepo);
  span->SetData("start_line", startLine);
  span->SetData("end_line", endLine);
  auto input = std::make_shared<const ordered_json>(summarizeForSentry(fullPrompt));
  span->SetSharedData("llm_input", input);
  span->SetSharedData("input", std::move(input));
  return span;
}

void RecordVerdict(core::tracing::Span& span, const VerdictOutcome& outcome, const AgentVerdict& record,
                   std::string_view collectedText) {
  ordered_json output = ordered_json::object();
  output["violation"] = outcome.Violation;
  if (outcome.Source == VerdictSource::kStructured) {
    span.SetData("llm_output", summarizeForSentry(record.Explanation));
    output["explanation"] = summarizeForSentry(record.Explanation);
  } else {
    span.SetData("llm_output", summarizeForSentry(std::string(collectedText)));
    output["raw"] = summarizeForSentry(std::string(collectedText));
  }
  span.SetData("output", std::move(output));
  span.SetStatus(SpanStatus::kOk);
}

void ToolSpanTable::Open(const std::string& toolUseID, const std::string& name, ordered_json input) {
  auto span = core::tracing::StartSpan(parent_->Context(), kToolStartOp,
                                       {core::tracing::WithOpName(kToolOp), core::tracing::WithDescription(name)});
  span->SetData("tool_name", name);
  span->SetData("tool_use_id", toolUseID);
  auto shared = std::make_shared<const ordered_json>(std::move(input));
  span->SetSharedData("tool_input", shared);
  span->SetSharedData("input", std::move(shared));
  open_[toolUseID] = std::move(span);
}

void ToolSpanTable::Close(const std::string& toolUseID, ordered_json content, bool isError) {
  auto it = open_.find(toolUseID);
  if (it == open_.end()) return;
  core::tracing::SpanPtr span = std::move(it->second);
  open_.erase(it);
  span->SetStatus(isError ? SpanStatus::kInternalError : SpanStatus::kOk);
  auto result = std::make_shared<const ordered_json>(summarizeForSentry(std::move(content)));
  span->SetSharedData("tool_result", result);
  span->SetSharedData("output", std::move(result));
  span->Finish();
}

void ToolSpanTable::FinishAll(SpanStatus status) {
  for (auto& [id, span] : open_) {
    span->SetStatus(status);
    span->Finish();
  }
  open_.clear();
}

}  // namespace pelmisto::pmx
