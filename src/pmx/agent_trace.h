// The tracing of one agent judgment: the query span and one child span per
// tool the agent uses, with the data and statuses the error reporter shows.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/tracing.h"
#include "pmx/verdict.h"

namespace pelmisto::pmx {

// Trace data texts are cut to this many bytes (then "..." is added).
inline constexpr size_t kTraceTextLimit = core::tracing::kDataTextLimit;

// A text longer than kTraceTextLimit bytes becomes its first kTraceTextLimit
// bytes and "..."; any other value comes back unchanged.
nlohmann::ordered_json summarizeForSentry(nlohmann::ordered_json value);

// Starts the query span of one judgment under `ctx` ("agent.query", reported
// as "llm.query") with its opening data: "file_path", "start_line",
// "end_line", "llm_input" and "input" (the full prompt, summarised).
core::tracing::SpanPtr StartQuerySpan(const core::Context& ctx, const std::string& pathInRepo, int startLine,
                                      int endLine, const std::string& fullPrompt);

// Records a decided verdict on the query span: "llm_output" and "output"
// (with "explanation" for a structured verdict, "raw" text for the
// fallback) and the status "ok".
void RecordVerdict(core::tracing::Span& span, const VerdictOutcome& outcome, const AgentVerdict& record,
                   std::string_view collectedText);

// The open tool spans of one judgment, by tool-use id.
class ToolSpanTable {
 public:
  // Tool spans start from `querySpan`'s context.
  explicit ToolSpanTable(core::tracing::SpanPtr querySpan) : parent_(std::move(querySpan)) {}

  // Opens the span of one tool use ("agent.tool", reported as "llm.tool",
  // described by the tool's name). A second use with the same id replaces
  // the entry; the replaced span is left unfinished. "tool_input" and
  // "input" share one copy of `input`.
  void Open(const std::string& toolUseID, const std::string& name, nlohmann::ordered_json input);
  // Closes the span of `toolUseID` with the tool's result: "ok", or
  // "internal_error" when `isError`; "tool_result" and "output" share one
  // copy of it. An id not in the table is ignored.
  void Close(const std::string& toolUseID, nlohmann::ordered_json content, bool isError);
  // Finishes every span still open with `status` and empties the table.
  void FinishAll(core::tracing::SpanStatus status);

 private:
  core::tracing::SpanPtr parent_;
  std::map<std::string, core::tracing::SpanPtr> open_;
};

}  // namespace pelmisto::pmx
