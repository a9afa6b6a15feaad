/*
 * Tests StreamValidator, which reads tool_use ids from assistant messages and tool_result ids from
 * user messages as TrackMessage sees each one. Issues are raised at once for a result with no
 * matching request, and at MarkStreamEnd for requests still pending and for a missing result
 * message. The tests read state through GetIssues and GetStats and compare issues as (type,
 * tool-use id) pairs. The last test checks that stats snapshots stay consistent while another
 * thread is writing.
 */
#include "agentclient/stream_validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace pelmisto::agentclient {
namespace {

// An assistant message with one text block followed by one tool_use block per id, each naming the
// tool "Read".
Message toolUse(std::vector<std::string> ids) {
  AssistantMessage m;
  m.Content.push_back(TextBlock{"text", "working"});
  for (auto& id : ids) m.Content.push_back(ToolUseBlock{"tool_use", id, "Read", {}});
  return m;
}

// A user message whose content is a list of tool_result blocks, one per id, each with the value
// "ok".
Message toolResult(std::vector<std::string> ids) {
  UserMessage m;
  std::vector<ContentBlock> blocks;
  for (auto& id : ids) blocks.push_back(ToolResultBlock{"tool_result", id, Value("ok"), std::nullopt});
  m.Content = std::move(blocks);
  return m;
}

// Reduces the issues to (type, tool-use id) pairs so expectations can compare them directly.
std::vector<std::pair<std::string, std::string>> kinds(const StreamValidator& v) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& issue : v.GetIssues()) out.emplace_back(issue.Type, issue.ToolUseID);
  return out;
}

using Issues = std::vector<std::pair<std::string, std::string>>;

TEST(StreamValidator, EmptyBeforeAnyMessage) {
  StreamValidator v;
  EXPECT_FALSE(v.HasIssues());
  EXPECT_TRUE(v.GetIssues().empty());
  // Zeroed stats serialize with an empty pending list and both flags false.
  EXPECT_EQ(MarshalJSON(v.GetStats()),
            R"({"tools_requested":0,"tools_received":0,"pending_tools":[],"has_result":false,"stream_ended":false})");
}

TEST(StreamValidator, AnsweredToolUseLeavesNoIssue) {
  StreamValidator v;
  // The id t1 appears twice but counts once: ToolsRequested ends at 1.
  v.TrackMessage(toolUse({"t1", "t1"}));
  v.TrackMessage(toolResult({"t1"}));
  // Even a default ResultMessage sets HasResult.
  v.TrackMessage(ResultMessage{});
  v.MarkStreamEnd();
  EXPECT_FALSE(v.HasIssues());
  StreamStats s = v.GetStats();
  EXPECT_EQ(s.ToolsRequested, 1);
  EXPECT_EQ(s.ToolsReceived, 1);
  EXPECT_TRUE(s.PendingTools.empty());
  EXPECT_TRUE(s.HasResult);
  EXPECT_TRUE(s.StreamEnded);
}

TEST(StreamValidator, ResultWithoutRequestIsExtraAtOnce) {
  StreamValidator v;
  // A result for an id never requested raises extra_tool_result immediately and still counts
  // toward ToolsReceived.
  v.TrackMessage(toolResult({"ghost"}));
  EXPECT_EQ(kinds(v), (Issues{{"extra_tool_result", "ghost"}}));
  EXPECT_EQ(v.GetIssues()[0].Description, "Received tool result without corresponding tool request");
  EXPECT_EQ(v.GetStats().ToolsReceived, 1);

  // The late request then stays pending to the end.
  v.TrackMessage(toolUse({"ghost"}));
  v.TrackMessage(ResultMessage{});
  v.MarkStreamEnd();
  EXPECT_EQ(kinds(v), (Issues{{"extra_tool_result", "ghost"}, {"missing_tool_result", "ghost"}}));
}

TEST(StreamValidator, UnansweredToolAndNoResultAtTheEnd) {
  StreamValidator v;
  v.TrackMessage(toolUse({"t1"}));
  v.MarkStreamEnd();
  // Missing tool results come first, then missing_result_message with an empty tool-use id.
  EXPECT_EQ(kinds(v), (Issues{{"missing_tool_result", "t1"}, {"missing_result_message", ""}}));
  auto issues = v.GetIssues();
  EXPECT_EQ(issues[0].Description, "Tool was requested but result was never received");
  // The JSON leaves out tool_use_id when it is empty.
  EXPECT_EQ(MarshalJSON(issues[1]),
            R"({"type":"missing_result_message","description":"Stream ended without result message"})");
  EXPECT_EQ(MarshalJSON(issues[0]),
            R"({"type":"missing_tool_result","description":"Tool was requested but result was never received",)"
            R"("tool_use_id":"t1"})");
  EXPECT_THAT(v.GetStats().PendingTools, testing::ElementsAre("t1"));

  // A second end repeats the findings for what is pending then.
  v.MarkStreamEnd();
  // t1 is still pending and there is still no result, so the second end adds both issues again: 2
  // + 2 = 4.
  EXPECT_EQ(v.GetIssues().size(), 4u);
}

TEST(StreamValidator, MissingResultOnlyWhenToolsWereRequested) {
  StreamValidator quiet;
  // Messages with no tool_use blocks, including a user message whose content is a plain string.
  // They leave nothing pending and raise no issue.
  quiet.TrackMessage(AssistantMessage{});
  UserMessage text;
  text.Content = std::string("prompt");
  quiet.TrackMessage(text);
  quiet.TrackMessage(SystemMessage{});
  quiet.MarkStreamEnd();
  EXPECT_FALSE(quiet.HasIssues());

  StreamValidator answered;
  answered.TrackMessage(toolUse({"a", "b"}));
  // Results that arrive in a different order from their requests still clear both ids.
  answered.TrackMessage(toolResult({"b", "a"}));
  answered.MarkStreamEnd();
  EXPECT_EQ(kinds(answered), (Issues{{"missing_result_message", ""}}));
}

TEST(StreamValidator, IssuesAreCopies) {
  StreamValidator v;
  v.TrackMessage(toolResult({"x"}));
  auto issues = v.GetIssues();
  // Clearing the returned vector leaves the validator's own list untouched.
  issues.clear();
  v.TrackMessage(toolResult({"y"}));
  EXPECT_EQ(v.GetIssues().size(), 2u);
}

// A writer thread tracks 300 request/result pairs while this thread takes snapshots. Each snapshot
// must be consistent: received never exceeds requested, and at most one id is pending.
TEST(StreamValidator, ReadersRunBesideTheWriter) {
  StreamValidator v;
  std::thread writer([&v] {
    for (int i = 0; i < 300; ++i) {
      std::string id = "t" + std::to_string(i);
      v.TrackMessage(toolUse({id}));
      v.TrackMessage(toolResult({id}));
    }
    v.MarkStreamEnd();
  });
  for (int i = 0; i < 300; ++i) {
    StreamStats s = v.GetStats();
    EXPECT_LE(s.ToolsReceived, s.ToolsRequested);
    EXPECT_LE(s.PendingTools.size(), 1u);
  }
  writer.join();
  EXPECT_EQ(v.GetStats().ToolsRequested, 300);
}

}  // namespace
}  // namespace pelmisto::agentclient
