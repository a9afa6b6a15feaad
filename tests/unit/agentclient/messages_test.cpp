/*
 * Tests that each message record reports a fixed kind, that the accessors tell an absent optional
 * from a present empty one, and that MarshalJSON writes records with their kind first, then
 * required fields, then only the optionals that are set. The marshal helper turns a failed encode
 * into a test failure and an empty string, so later comparisons still run. Further tests cover one
 * encoding failure and check that a Message variant keeps a block's content through two moves.
 */
#include "agentclient/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelmisto::agentclient {
namespace {

// Records the encoder's error text as a failure and returns "" instead of dereferencing a failed
// result, so the caller's EXPECT_EQ reports a plain mismatch.
std::string marshal(const auto& record) {
  auto out = MarshalJSON(record);
  EXPECT_TRUE(out) << out.error().Text();
  return out ? *out : "";
}

// Setting MessageType to "ignored" on the user and assistant records shows that Type() returns
// each record's fixed kind and not the field; only RawControlMessage reports the kind it stores,
// e.g. "control_response".
TEST(MessageKinds, ConstantPerRecordExceptControlMessages) {
  UserMessage user;
  user.MessageType = "ignored";
  AssistantMessage assistant;
  assistant.MessageType = "ignored";
  std::vector<std::pair<Message, std::string>> cases = {
      {user, "user"},
      {assistant, "assistant"},
      {SystemMessage{}, "system"},
      {ResultMessage{}, "result"},
      {StreamEvent{}, "stream_event"},
      {RawControlMessage{"control_response", {}}, "control_response"},
  };
  for (const auto& [message, kind] : cases) EXPECT_EQ(Type(message), kind);
  EXPECT_EQ(BlockType(ContentBlock(TextBlock{})), "text");
  EXPECT_EQ(BlockType(ContentBlock(ThinkingBlock{})), "thinking");
  EXPECT_EQ(BlockType(ContentBlock(ToolUseBlock{})), "tool_use");
  EXPECT_EQ(BlockType(ContentBlock(ToolResultBlock{})), "tool_result");
}

// Error is optional: when it is absent, HasError is false and GetError returns "". Once it is set,
// even to "", it counts as an error. IsRateLimited needs the exact text "rate_limit", so
// "rate_limit_exceeded" does not match.
TEST(MessageAccessors, AssistantErrorAndRateLimit) {
  AssistantMessage m;
  EXPECT_FALSE(m.HasError());
  EXPECT_FALSE(m.IsRateLimited());
  EXPECT_EQ(m.GetError(), "");
  m.Error = "";
  EXPECT_TRUE(m.HasError());
  EXPECT_FALSE(m.IsRateLimited());
  m.Error = "rate_limit_exceeded";
  EXPECT_FALSE(m.IsRateLimited());
  m.Error = "rate_limit";
  EXPECT_TRUE(m.IsRateLimited());
  EXPECT_EQ(m.GetError(), "rate_limit");
}

TEST(MessageAccessors, UserOptionalFields) {
  UserMessage m;
  EXPECT_EQ(m.GetUUID(), "");
  EXPECT_EQ(m.GetParentToolUseID(), "");
  EXPECT_FALSE(m.HasToolUseResult());
  EXPECT_FALSE(m.GetToolUseResult());
  // An empty Object makes the optional present, so GetToolUseResult is truthy, while
  // HasToolUseResult still needs at least one key.
  m.ToolUseResult = Object{};
  EXPECT_FALSE(m.HasToolUseResult());
  EXPECT_TRUE(m.GetToolUseResult());
  m.ToolUseResult = Object{{"stdout", "ok"}};
  EXPECT_TRUE(m.HasToolUseResult());
  m.UUID = "u-1";
  m.ParentToolUseID = "t-1";
  EXPECT_EQ(m.GetUUID(), "u-1");
  EXPECT_EQ(m.GetParentToolUseID(), "t-1");
}

TEST(MessageEncoding, UserMessageWritesKindContentAndPresentOptionals) {
  UserMessage empty;
  empty.MessageType = "not written";
  // Empty content is written as null, and the record's own MessageType field is never written; the
  // kind comes from the record type.
  EXPECT_EQ(marshal(empty), R"({"type":"user","content":null})");

  UserMessage text;
  text.Content = std::string("hi <there> & you");
  // Presence, not emptiness, decides whether an optional is written, so a UUID of "" still
  // appears.
  text.UUID = "";
  EXPECT_EQ(marshal(text), R"({"type":"user","content":"hi <there> & you","uuid":""})");

  UserMessage full;
  full.Content = std::vector<ContentBlock>{ToolResultBlock{"tool_result", "t1", Value("done"), true}};
  full.UUID = "u";
  full.ParentToolUseID = "p";
  // Object keys come out sorted, a before b, and 1.0 is written as 1.
  full.ToolUseResult = Object{{"b", 2.5}, {"a", 1.0}};
  EXPECT_EQ(marshal(full),
            R"({"type":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"done","is_error":true}],)"
            R"("uuid":"u","parent_tool_use_id":"p","tool_use_result":{"a":1,"b":2.5}})");

  // An empty ToolUseResult is left out entirely, matching HasToolUseResult rather than the
  // optional's presence.
  full.ToolUseResult = Object{};
  EXPECT_EQ(marshal(full).find("tool_use_result"), std::string::npos);
}

TEST(MessageEncoding, AssistantMessageWritesBlocksInDeclaredOrder) {
  AssistantMessage m;
  // The empty signature of the thinking block is still written, while the tool result's null
  // content is written as null and its absent IsError is left out.
  m.Content = {TextBlock{"text", "hello"}, ThinkingBlock{"thinking", "hmm", ""},
               ToolUseBlock{"tool_use", "tu1", "Read", Object{{"path", "a.go"}}},
               ToolResultBlock{"tool_result", "tu1", Value(), std::nullopt}};
  m.Model = "claude-x";
  EXPECT_EQ(marshal(m), R"({"type":"assistant","content":[{"type":"text","text":"hello"},)"
                        R"({"type":"thinking","thinking":"hmm","signature":""},)"
                        R"({"type":"tool_use","tool_use_id":"tu1","name":"Read","input":{"path":"a.go"}},)"
                        R"({"type":"tool_result","tool_use_id":"tu1","content":null}],"model":"claude-x"})");
  // The error key goes after model, at the end of the object.
  m.Error = "rate_limit";
  EXPECT_THAT(marshal(m), testing::EndsWith(R"(],"model":"claude-x","error":"rate_limit"})"));
}

TEST(MessageEncoding, SystemMessageMergesDataUnderItsOwnTypeAndSubtype) {
  SystemMessage m;
  m.Subtype = "init";
  // Data carries its own "type" and "subtype", which the record's kind and Subtype replace in the
  // output; the merged keys are written in sorted order.
  m.Data = Object{{"type", "other"}, {"subtype", "old"}, {"cwd", "/repo"}, {"tools", Value::array({"Read"})}};
  EXPECT_EQ(marshal(m), R"({"cwd":"/repo","subtype":"init","tools":["Read"],"type":"system"})");
  EXPECT_EQ(m.Data.at("type"), "other");  // the record is left as it was

  SystemMessage bare;
  bare.Subtype = "x";
  // With no Data, only subtype and type are written.
  EXPECT_EQ(marshal(bare), R"({"subtype":"x","type":"system"})");
}

TEST(MessageEncoding, ResultMessageRequiredKeysOnlyWhenOptionalsAbsent) {
  ResultMessage m;
  m.Subtype = "success";
  m.DurationMs = 1200;
  m.DurationAPIMs = 900;
  m.NumTurns = 2;
  m.SessionID = "s";
  // The five required keys are written even when they hold defaults, e.g. is_error false.
  EXPECT_EQ(marshal(m), R"({"type":"result","subtype":"success","duration_ms":1200,"duration_api_ms":900,)"
                        R"("is_error":false,"num_turns":2,"session_id":"s"})");

  m.TotalCostUSD = 0.0123;
  m.Usage = Object{{"input_tokens", 10.0}};
  m.Result = "done";
  // False is a present value, so structured_output is written; the optionals follow session_id in
  // a fixed order.
  m.StructuredOutput = Value(false);
  EXPECT_EQ(marshal(m), R"({"type":"result","subtype":"success","duration_ms":1200,"duration_api_ms":900,)"
                        R"("is_error":false,"num_turns":2,"session_id":"s","total_cost_usd":0.0123,)"
                        R"("usage":{"input_tokens":10},"result":"done","structured_output":false})");
}

TEST(MessageEncoding, StreamEventAndStreamMessage) {
  // The absent parent tool use id is not written.
  StreamEvent e{"u", "s", Object{{"type", "delta"}}, std::nullopt};
  EXPECT_EQ(marshal(e), R"({"uuid":"u","session_id":"s","event":{"type":"delta"}})");

  StreamMessage request;
  request.Type = "user";
  UserMessage prompt;
  prompt.Content = std::string("Review this");
  // Alternative 0 holds a typed UserMessage, which is nested with its own "type"; alternative 1
  // holds a raw Value that is written as it is.
  request.Message.emplace(std::in_place_index<0>, prompt);
  EXPECT_EQ(marshal(request), R"({"type":"user","message":{"type":"user","content":"Review this"}})");

  StreamMessage control;
  control.Type = "control_request";
  control.RequestID = "req_1";
  control.Request = Object{{"subtype", "interrupt"}};
  // The empty Response object is omitted while the non-empty Request is written.
  control.Response = Object{};
  EXPECT_EQ(marshal(control), R"({"type":"control_request","request_id":"req_1","request":{"subtype":"interrupt"}})");

  StreamMessage generic;
  generic.Type = "user";
  generic.Message.emplace(std::in_place_index<1>, Value{{"role", "user"}});
  generic.ParentToolUseID = "p";
  generic.SessionID = "default";
  EXPECT_EQ(marshal(generic),
            R"({"type":"user","message":{"role":"user"},"parent_tool_use_id":"p","session_id":"default"})");
}

TEST(MessageEncoding, ValueThatIsNoJSONFails) {
  ResultMessage m;
  // NaN has no JSON form, so MarshalJSON returns an error instead of text.
  m.StructuredOutput = Value(std::numeric_limits<double>::quiet_NaN());
  auto out = MarshalJSON(m);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "json: unsupported value: NaN");
}

TEST(MessagesAreMovable, MoveKeepsContent) {
  AssistantMessage a;
  a.Content = {TextBlock{"text", std::string(1000, 'x')}};
  Message m(std::move(a));
  Message moved(std::move(m));
  EXPECT_EQ(std::get<TextBlock>(std::get<AssistantMessage>(moved).Content[0]).Text.size(), 1000u);
  // A nothrow move lets std::vector move blocks rather than copy them when it grows.
  static_assert(std::is_nothrow_move_constructible_v<TextBlock>);
}

}  // namespace
}  // namespace pelmisto::agentclient
