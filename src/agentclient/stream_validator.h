// Records where an agent output stream breaks the pairing of tool requests
// and tool results, or ends without a result message. It only records.
#pragma once

#include <cstdint>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agentclient/messages.h"
#include "core/result.h"

namespace pelmisto::agentclient {

// One finding about the stream.
struct StreamIssue {
  std::string Type;         // "extra_tool_result", "missing_tool_result" or "missing_result_message"
  std::string Description;  // a fixed sentence per kind
  std::string ToolUseID;    // the tool-use id concerned; empty when none
};

// A snapshot of the validator's counters.
struct StreamStats {
  std::int64_t ToolsRequested = 0;
  std::int64_t ToolsReceived = 0;
  std::vector<std::string> PendingTools;
  bool HasResult = false;
  bool StreamEnded = false;
};

// {"type":…,"description":…} with "tool_use_id" when set.
std::string MarshalJSON(const StreamIssue& issue);
// {"tools_requested":…,"tools_received":…,"pending_tools":[…],"has_result":…,"stream_ended":…}
std::string MarshalJSON(const StreamStats& stats);

// Watches one stream: written by the transport's reader thread, read by any.
class StreamValidator {
 public:
  // Empty tables, no issue.
  StreamValidator() = default;
  StreamValidator(const StreamValidator&) = delete;
  StreamValidator& operator=(const StreamValidator&) = delete;

  // A copy of the issues recorded so far, in order.
  std::vector<StreamIssue> GetIssues() const;
  // The counters and the pending ids.
  StreamStats GetStats() const;
  // True once any issue has been recorded.
  bool HasIssues() const;
  // Records the end of the stream: a missing tool result per pending id,
  // then a missing result message when tools were requested without one.
  void MarkStreamEnd();
  // Takes one message of the stream.
  void TrackMessage(const Message& message);

 private:
  void trackAssistant(const AssistantMessage& m);
  void trackUser(const UserMessage& m);

  mutable std::shared_mutex mu_;
  std::set<std::string> toolsRequested_;
  std::set<std::string> toolsReceived_;
  std::set<std::string> pendingToolsSet_;
  bool hasResultMessage_ = false;
  bool streamEnded_ = false;
  std::vector<StreamIssue> issues_;
};

}  // namespace pelmisto::agentclient
