/*
 * TrackMessage sorts each message under one shared mutex. A tool-use block in an assistant message
 * adds its id to the requested and pending sets. A tool-result block in a user message adds its id
 * to the received set and takes it out of pending, or records an extra result when the id was
 * never requested. A result message sets a flag. MarkStreamEnd then turns whatever is still
 * pending into issues. The getters take the lock shared and return copies, so readers on other
 * threads never see a half-updated table.
 */
#include "agentclient/stream_validator.h"

#include <mutex>

#include "core/json_writer.h"

namespace pelmisto::agentclient {

namespace json = core::json;

std::string MarshalJSON(const StreamIssue& issue) {
  json::Writer w(json::HtmlEscape::kOff);
  w.BeginObject().Key("type").String(issue.Type).Key("description").String(issue.Description);
  // The missing_result_message issue carries no id, so its JSON has no tool_use_id key at all.
  if (!issue.ToolUseID.empty()) w.Key("tool_use_id").String(issue.ToolUseID);
  w.EndObject();
  return w.Take();
}

std::string MarshalJSON(const StreamStats& stats) {
  json::Writer w(json::HtmlEscape::kOff);
  w.BeginObject().Key("tools_requested").Int(stats.ToolsRequested).Key("tools_received").Int(stats.ToolsReceived);
  w.Key("pending_tools").Strings(stats.PendingTools).Key("has_result").Bool(stats.HasResult);
  w.Key("stream_ended").Bool(stats.StreamEnded).EndObject();
  return w.Take();
}

std::vector<StreamIssue> StreamValidator::GetIssues() const {
  std::shared_lock lock(mu_);
  return issues_;
}

StreamStats StreamValidator::GetStats() const {
  std::shared_lock lock(mu_);
  StreamStats stats;
  stats.ToolsRequested = static_cast<std::int64_t>(toolsRequested_.size());
  stats.ToolsReceived = static_cast<std::int64_t>(toolsReceived_.size());
  // The ids come out in std::set order, sorted, not in the order they were requested.
  stats.PendingTools.reserve(pendingToolsSet_.size());
  for (const auto& id : pendingToolsSet_) stats.PendingTools.push_back(id);
  stats.HasResult = hasResultMessage_;
  stats.StreamEnded = streamEnded_;
  return stats;
}

bool StreamValidator::HasIssues() const {
  std::shared_lock lock(mu_);
  return !issues_.empty();
}

void StreamValidator::MarkStreamEnd() {
  std::unique_lock lock(mu_);
  streamEnded_ = true;
  for (const auto& id : pendingToolsSet_) {
    // One issue per id still pending, in sorted order. A result that came before its own request
    // was already recorded as extra, and its later request leaves the id pending, so it is
    // reported here as well.
    issues_.push_back({"missing_tool_result", "Tool was requested but result was never received", id});
  }
  // A stream that requested no tool gets no issue for lacking a result message. Example: one tool
  // request, its result, and then the end of the stream with no ResultMessage gives exactly one
  // missing_result_message.
  if (!toolsRequested_.empty() && !hasResultMessage_) {
    issues_.push_back({"missing_result_message", "Stream ended without result message", ""});
  }
}

void StreamValidator::TrackMessage(const Message& message) {
  std::unique_lock lock(mu_);
  // Any other message kind changes nothing.
  if (const auto* assistant = std::get_if<AssistantMessage>(&message)) {
    trackAssistant(*assistant);
  } else if (const auto* user = std::get_if<UserMessage>(&message)) {
    trackUser(*user);
  } else if (std::holds_alternative<ResultMessage>(message)) {
    hasResultMessage_ = true;
  }
}

void StreamValidator::trackAssistant(const AssistantMessage& m) {
  for (const auto& block : m.Content) {
    if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
      // Sets drop duplicates: the same id requested twice counts as one in ToolsRequested.
      toolsRequested_.insert(use->ToolUseID);
      pendingToolsSet_.insert(use->ToolUseID);
    }
  }
}

void StreamValidator::trackUser(const UserMessage& m) {
  const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.Content);
  // A user message whose content is not a block list carries no tool result and is skipped.
  if (!blocks) return;
  for (const auto& block : *blocks) {
    const auto* result = std::get_if<ToolResultBlock>(&block);
    if (!result) continue;
    toolsReceived_.insert(result->ToolUseID);
    pendingToolsSet_.erase(result->ToolUseID);
    // The check runs against requested ids only, so a second result for an id that was already
    // answered is not reported.
    if (!toolsRequested_.contains(result->ToolUseID)) {
      issues_.push_back(
          {"extra_tool_result", "Received tool result without corresponding tool request", result->ToolUseID});
    }
  }
}

}  // namespace pelmisto::agentclient
