// The typed view of the agent program's output stream: messages and the
// content blocks inside them, each with its JSON encoding, and the envelope
// of one line written to the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agentclient/json_value.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace pelmisto::agentclient {

// A block of plain text written by the agent.
struct TextBlock {
  std::string MessageType;  // the "type" written by the encoding
  std::string Text;
  // Always "text".
  std::string_view BlockType() const { return "text"; }
};

// The agent's reasoning, with its signature.
struct ThinkingBlock {
  std::string MessageType;
  std::string Thinking;
  std::string Signature;
  // Always "thinking".
  std::string_view BlockType() const { return "thinking"; }
};

// A request of the agent to run a tool.
struct ToolUseBlock {
  std::string MessageType;
  std::string ToolUseID;  // "id" on the stream, "tool_use_id" when written
  std::string Name;
  Object Input;
  // Always "tool_use".
  std::string_view BlockType() const { return "tool_use"; }
};

// The result of a tool run, answering a ToolUseBlock.
struct ToolResultBlock {
  std::string MessageType;
  std::string ToolUseID;
  Value Content;  // any value; null when absent
  std::optional<bool> IsError;
  // Always "tool_result".
  std::string_view BlockType() const { return "tool_result"; }
};

// One content block of a user or assistant message.
using ContentBlock = std::variant<TextBlock, ThinkingBlock, ToolUseBlock, ToolResultBlock>;

// The kind of a content block ("text", "thinking", "tool_use", "tool_result").
std::string_view BlockType(const ContentBlock& block);

// What a user message holds: nothing, a text, or a list of blocks.
using UserContent = std::variant<std::monostate, std::string, std::vector<ContentBlock>>;

// A message in the user's role: the prompt, or tool results fed back.
struct UserMessage {
  std::string MessageType;
  UserContent Content;
  std::optional<std::string> UUID;
  std::optional<std::string> ParentToolUseID;
  std::optional<Object> ToolUseResult;

  // Always "user".
  std::string_view Type() const { return "user"; }
  // The parent tool-use id, or the empty text.
  std::string GetParentToolUseID() const { return ParentToolUseID.value_or(""); }
  // ToolUseResult unchanged.
  const std::optional<Object>& GetToolUseResult() const { return ToolUseResult; }
  // The UUID, or the empty text.
  std::string GetUUID() const { return UUID.value_or(""); }
  // True when ToolUseResult holds at least one entry.
  bool HasToolUseResult() const { return ToolUseResult && !ToolUseResult->empty(); }
};

// Names what went wrong in an assistant turn ("rate_limit", …).
using AssistantMessageError = std::string;

// A turn of the agent: text, thinking and tool requests.
struct AssistantMessage {
  std::string MessageType;
  std::vector<ContentBlock> Content;
  std::string Model;
  std::optional<AssistantMessageError> Error;

  // Always "assistant".
  std::string_view Type() const { return "assistant"; }
  // The error, or the empty text.
  AssistantMessageError GetError() const { return Error.value_or(""); }
  // True when an error is present, whatever its value.
  bool HasError() const { return Error.has_value(); }
  // True only for the error "rate_limit".
  bool IsRateLimited() const { return Error && *Error == "rate_limit"; }
};

// A system notice; Data holds the whole decoded line.
struct SystemMessage {
  std::string MessageType;
  std::string Subtype;
  Object Data;

  // Always "system".
  std::string_view Type() const { return "system"; }
};

// The summary the agent writes when its work on a query ends.
struct ResultMessage {
  std::string MessageType;
  std::string Subtype;
  std::int64_t DurationMs = 0;
  std::int64_t DurationAPIMs = 0;
  bool IsError = false;
  std::int64_t NumTurns = 0;
  std::string SessionID;
  std::optional<double> TotalCostUSD;
  std::optional<Object> Usage;
  std::optional<std::string> Result;
  std::optional<Value> StructuredOutput;

  // Always "result".
  std::string_view Type() const { return "result"; }
};

// A partial-message event of the agent's API stream.
struct StreamEvent {
  std::string UUID;
  std::string SessionID;
  Object Event;
  std::optional<std::string> ParentToolUseID;

  // Always "stream_event".
  std::string_view Type() const { return "stream_event"; }
};

// A control request or reply, passed on unread to the control protocol.
struct RawControlMessage {
  std::string MessageType;  // "control_request" or "control_response"
  Object Data;              // the whole decoded line

  // The MessageType field.
  std::string_view Type() const { return MessageType; }
};

// One message of the agent's output stream.
using Message =
    std::variant<UserMessage, AssistantMessage, SystemMessage, ResultMessage, StreamEvent, RawControlMessage>;

// The kind of a message ("user", "assistant", …; a control message's MessageType).
std::string_view Type(const Message& message);

// The envelope of one line written to the agent program's standard input.
struct StreamMessage {
  std::string Type;
  // A message record (written with its own encoding) or any other value.
  std::optional<std::variant<agentclient::Message, Value>> Message;
  std::optional<std::string> ParentToolUseID;
  std::string SessionID;
  std::string RequestID;
  std::optional<Object> Request;
  std::optional<Object> Response;
};

// Writers of each record's JSON form into a compact builder; they fail only
// for values that are no JSON (NaN, infinities).
core::Error WriteJSON(core::json::Writer& w, const TextBlock& b);
core::Error WriteJSON(core::json::Writer& w, const ThinkingBlock& b);
core::Error WriteJSON(core::json::Writer& w, const ToolUseBlock& b);
core::Error WriteJSON(core::json::Writer& w, const ToolResultBlock& b);
core::Error WriteJSON(core::json::Writer& w, const ContentBlock& b);
core::Error WriteJSON(core::json::Writer& w, const UserMessage& m);
core::Error WriteJSON(core::json::Writer& w, const AssistantMessage& m);
core::Error WriteJSON(core::json::Writer& w, const SystemMessage& m);
core::Error WriteJSON(core::json::Writer& w, const ResultMessage& m);
core::Error WriteJSON(core::json::Writer& w, const StreamEvent& m);
core::Error WriteJSON(core::json::Writer& w, const RawControlMessage& m);
core::Error WriteJSON(core::json::Writer& w, const Message& m);
core::Error WriteJSON(core::json::Writer& w, const StreamMessage& m);

// A record as compact JSON (no HTML escaping), as the agent program reads it.
template <typename T>
core::Result<std::string> MarshalJSON(const T& record) {
  core::json::Writer w(core::json::HtmlEscape::kOff);
  if (auto err = WriteJSON(w, record)) return err;
  return w.Take();
}

}  // namespace pelmisto::agentclient
