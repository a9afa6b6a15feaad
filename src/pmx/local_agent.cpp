#include "pmx/local_agent.h"

#include <memory>
#include <variant>

#include "agentclient/errors.h"
#include "agentclient/options.h"
#include "agentclient/query.h"
#include "core/descriptors.h"
#include "core/log/logger.h"
#include "pmx/agent_trace.h"
#include "pmx/block_judging.h"
#include "pmx/llm_prompt.h"
#include "pmx/verdict.h"

namespace pelmisto::pmx {
namespace {

using core::tracing::SpanStatus;
using nlohmann::ordered_json;

// Finishes the query span when the call returns, whatever the path.
struct spanFinisher {
  core::tracing::SpanPtr span;
  ~spanFinisher() { span->Finish(); }
};

// Closes the query (stopping the program) when the call returns; its error is of no use then.
struct queryCloser {
  agentclient::MessageIterator* it;
  ~queryCloser() { (void)it->Close(); }
};

// What one judgment gathers from the agent's messages.
struct reading {
  AgentVerdict record;
  std::string collectedText;
  bool sawResult = false;  // the agent's closing result message arrived
};

void readAssistant(const agentclient::AssistantMessage& msg, reading& r, ToolSpanTable& tools) {
  for (const auto& block : msg.Content) {
    if (const auto* text = std::get_if<agentclient::TextBlock>(&block)) {
      r.collectedText += text->Text;
    } else if (const auto* use = std::get_if<agentclient::ToolUseBlock>(&block)) {
      tools.Open(use->ToolUseID, use->Name, ordered_json(agentclient::Value(use->Input)));
    }
  }
}

void readUser(const agentclient::UserMessage& msg, ToolSpanTable& tools) {
  const auto* blocks = std::get_if<std::vector<agentclient::ContentBlock>>(&msg.Content);
  if (blocks == nullptr) return;
  for (const auto& block : *blocks) {
    if (const auto* result = std::get_if<agentclient::ToolResultBlock>(&block)) {
      tools.Close(result->ToolUseID, ordered_json(result->Content), result->IsError.value_or(false));
    }
  }
}

// Takes the structured output into the record; returns the agent's error, if it reported one.
core::Error readResult(const agentclient::ResultMessage& msg, reading& r, core::tracing::Span& span,
                       ToolSpanTable& tools) {
  if (msg.StructuredOutput) {
    if (auto json = agentclient::ToJSON(*msg.StructuredOutput); json.ok()) (void)DecodeAgentVerdict(*json, r.record);
  }
  if (!msg.IsError) return {};
  span.SetStatus(SpanStatus::kInternalError);
  span.SetData("output", msg.Result ? ordered_json(*msg.Result) : ordered_json(nullptr));
  tools.FinishAll(SpanStatus::kInternalError);
  if (!msg.Result) return core::Error::New("claude CLI failed with unknown error");
  return core::Error::New("claude CLI failed: " + *msg.Result);
}

// Reads the stream to its end, or to the first failure.
core::Error readMessages(const core::Context& ctx, agentclient::MessageIterator& it, reading& r,
                         core::tracing::Span& span, ToolSpanTable& tools) {
  for (;;) {
    auto next = it.Next(ctx);
    if (!next.ok()) {
      if (core::ErrorIs(next.error(), agentclient::ErrNoMoreMessages())) {
        tools.FinishAll(SpanStatus::kUnknown);
        return {};
      }
      span.SetStatus(SpanStatus::kInternalError);
      tools.FinishAll(SpanStatus::kInternalError);
      return core::Error::Wrap("failed to read claude response", next.error());
    }
    if (!next->has_value()) continue;
    const agentclient::Message& msg = **next;
    if (const auto* assistant = std::get_if<agentclient::AssistantMessage>(&msg)) {
      readAssistant(*assistant, r, tools);
    } else if (const auto* user = std::get_if<agentclient::UserMessage>(&msg)) {
      readUser(*user, tools);
    } else if (const auto* result = std::get_if<agentclient::ResultMessage>(&msg)) {
      r.sawResult = true;
      if (auto err = readResult(*result, r, span, tools)) return err;
    }
  }
}

void logVerdict(const std::string& path, const VerdictOutcome& outcome, const AgentVerdict& record) {
  const core::Context background = core::Context::Background();
  if (outcome.Source == VerdictSource::kStructured) {
    core::log::Debug(background, "LLM response",
                     {{"path", path}, {"violation", outcome.Violation}, {"explanation", record.Explanation}});
  } else {
    core::log::Debug(background, "LLM response (fallback parse)", {{"path", path}, {"violation", outcome.Violation}});
  }
}

// One query of the agent: the program started, its messages read into `r`
// until its closing result, and the program closed again.
core::Error askAgent(const core::Context& ctx, const std::string& fullPrompt, const core::tracing::SpanPtr& span,
                     reading& r) {
  auto query = agentclient::Query(ctx, fullPrompt,
                                  {agentclient::WithJSONSchema(AnswerSchema()), agentclient::WithMaxTurns(3),
                                   agentclient::WithEnvVar("CLAUDECODE", "")});
  if (!query.ok()) {
    if (agentclient::AsCLINotFoundError(query.error())) {
      return core::Error::New("claude CLI not found - install it from " + std::string(kClaudeInstallURL));
    }
    return core::Error::Wrap("claude CLI failed", query.error());
  }
  const std::unique_ptr<agentclient::MessageIterator> it = std::move(*query);
  const queryCloser closer{it.get()};

  ToolSpanTable tools(span);
  if (auto err = readMessages(ctx, *it, r, *span, tools)) return err;
  if (!r.sawResult) {
    // The program's output ended without its closing result (it crashed, was
    // not signed in, or closed its output): nothing was judged, so the block
    // must not pass as clean.
    span->SetStatus(SpanStatus::kInternalError);
    if (auto err = it->Close()) return core::Error::Wrap("claude CLI failed", err);
    return core::Error::New("claude CLI failed: the agent's output ended without a result");
  }
  return {};
}

}  // namespace

agentclient::Object AnswerSchema() {
  agentclient::Object properties;
  properties["violation"] = agentclient::Value{{"type", "boolean"}};
  properties["explanation"] = agentclient::Value{{"type", "string"}};
  agentclient::Object schema;
  schema["type"] = "object";
  schema["properties"] = properties;
  schema["required"] = agentclient::Value::array({"violation", "explanation"});
  return schema;
}

core::Result<bool> CallLocalAgent(const core::Context& ctx, const std::string& policyText, const CodeBlock& block,
                                  const FilterViaLLMContextWindow& window) {
  const auto file = block.GetFileHandle();
  auto prompt = generateWindowPrompt(ctx, policyText, block, *file, window);
  if (!prompt.ok()) return prompt.error();
  const std::string fullPrompt = FullPrompt(*prompt);
  const std::string path = file->PathInRepo();

  const spanFinisher finisher{StartQuerySpan(ctx, path, block.StartLine(), block.EndLine(), fullPrompt)};
  core::tracing::Span& span = *finisher.span;

  // The agent holds its descriptors from its start (the version probe, then
  // the program with its pipes and files) until it is closed: all that time
  // under room taken from the budget the whole process shares, so that
  // agents and other children started side by side do not together pass the
  // open-file limit. A query that failed for want of descriptors anyway is
  // asked again once there is room.
  reading r;
  bool asked = false;
  core::Error err = core::DescriptorBudget::Shared().WithRoom(ctx, kDescriptorsPerJudgment, [&] {
    asked = true;
    r = reading{};
    return askAgent(ctx, fullPrompt, finisher.span, r);
  });
  if (!asked) {
    // The context ended before there was room to start the program.
    span.SetStatus(SpanStatus::kInternalError);
    return core::Error::Wrap("failed to read claude response", err);
  }
  if (err) return err;

  const VerdictOutcome outcome = DecideVerdict(r.record, r.collectedText);
  logVerdict(path, outcome, r.record);
  RecordVerdict(span, outcome, r.record, r.collectedText);
  return outcome.Violation;
}

}  // namespace pelmisto::pmx
