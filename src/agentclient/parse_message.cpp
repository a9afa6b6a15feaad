// The rules by which one decoded JSON object of the stream becomes a message.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "agentclient/errors.h"
#include "agentclient/parser.h"

namespace pelmisto::agentclient {

namespace {

// A number-valued member or null; a string such as "5" counts as missing.
const Value* numberAt(const Object& o, std::string_view key) {
  const Value* v = FindMember(o, key);
  return v && v->is_number() ? v : nullptr;
}

// Absent or not given by TextMember: nullopt.
std::optional<std::string> optionalText(const Object& o, std::string_view key) {
  if (const auto* s = TextMember(o, key)) return *s;
  return std::nullopt;
}

// A number truncated toward zero; out-of-range values saturate.
std::int64_t truncate(const Value& v) {
  // Unsigned values above INT64_MAX clamp, so 18446744073709551615 gives INT64_MAX.
  if (v.is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX));
  }
  // Signed integers are returned unchanged.
  if (!v.is_number_float()) return v.get<std::int64_t>();
  double d = std::trunc(v.get<double>());
  // The bounds are ±2^63 as doubles: 1e19 gives the maximum, and -3.7 truncates to -3.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Takes the object by value so the error can hold the whole message.
core::Error parseFailure(std::string text, Object object) {
  return NewMessageParseError(std::move(text), Value(std::move(object)));
}

// The blocks of a content list; a failing element ends the list.
core::Result<std::vector<ContentBlock>> parseBlocks(const Value& list) {
  std::vector<ContentBlock> blocks;
  blocks.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    auto block = parseContentBlock(list[i]);
    // The index counts from zero: a failure in the third element reads "failed to parse content
    // block 2: …", and the blocks before it are discarded.
    if (!block) return core::Error::Wrap(fmt::format("failed to parse content block {}", i), block.error());
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

// A null content counts as missing. A string becomes text content and an array becomes blocks; any
// other kind, such as a number or an object, fails. uuid and parent_tool_use_id are optional, and
// tool_use_result is kept only when it is an object.
core::Result<Message> parseUserMessage(Object o) {
  const Object* message = ObjectMember(o, "message");
  if (!message) return parseFailure("user message missing message field", std::move(o));
  const Value* content = FindMember(*message, "content");
  if (!content || content->is_null()) return parseFailure("user message missing content field", std::move(o));

  Message out(std::in_place_type<UserMessage>);
  auto& m = std::get<UserMessage>(out);
  m.MessageType = "user";
  m.UUID = optionalText(o, "uuid");
  m.ParentToolUseID = optionalText(o, "parent_tool_use_id");
  if (const auto* result = ObjectMember(o, "tool_use_result")) m.ToolUseResult = *result;
  if (content->is_string()) {
    m.Content = content->get<std::string>();
  } else if (content->is_array()) {
    auto blocks = parseBlocks(*content);
    if (!blocks) return blocks.error();
    m.Content = std::move(*blocks);
  } else {
    return parseFailure("invalid user message content type", std::move(o));
  }
  return out;
}

// Checked in this order: message, then content (which must be an array, unlike user content), then
// model. The optional error is read from the inner message, not from the top level.
core::Result<Message> parseAssistantMessage(Object o) {
  const Object* message = ObjectMember(o, "message");
  if (!message) return parseFailure("assistant message missing message field", std::move(o));
  const Value* content = FindMember(*message, "content");
  if (!content || !content->is_array()) return parseFailure("assistant message content must be array", std::move(o));
  const std::string* model = TextMember(*message, "model");
  if (!model) return parseFailure("assistant message missing model field", std::move(o));

  Message out(std::in_place_type<AssistantMessage>);
  auto& m = std::get<AssistantMessage>(out);
  m.MessageType = "assistant";
  m.Model = *model;
  auto blocks = parseBlocks(*content);
  if (!blocks) return blocks.error();
  m.Content = std::move(*blocks);
  m.Error = optionalText(*message, "error");
  return out;
}

core::Result<Message> parseSystemMessage(Object o) {
  const std::string* subtype = TextMember(o, "subtype");
  if (!subtype) return parseFailure("system message missing subtype field", std::move(o));
  Message out(std::in_place_type<SystemMessage>);
  auto& m = std::get<SystemMessage>(out);
  m.MessageType = "system";
  // The subtype is copied before o is moved into Data, because subtype points into o.
  m.Subtype = *subtype;
  // Data keeps the whole object, including its type and subtype.
  m.Data = std::move(o);
  return out;
}

// The required fields of a result message, in the order they are checked.
core::Error readResultRequired(const Object& o, ResultMessage& m) {
  const std::string* subtype = TextMember(o, "subtype");
  // These errors carry only text; parseResultMessage turns each one into a parse error that also
  // holds the object.
  if (!subtype) return core::Error::New("result message missing subtype field");
  m.Subtype = *subtype;
  const Value* duration = numberAt(o, "duration_ms");
  if (!duration) return core::Error::New("result message missing or invalid duration_ms field");
  // A duration of 12.9 becomes 12; a duration given as the string "12" fails as missing or
  // invalid.
  m.DurationMs = truncate(*duration);
  const Value* api = numberAt(o, "duration_api_ms");
  if (!api) return core::Error::New("result message missing or invalid duration_api_ms field");
  m.DurationAPIMs = truncate(*api);
  const Value* is_error = FindMember(o, "is_error");
  if (!is_error || !is_error->is_boolean()) return core::Error::New("result message missing or invalid is_error field");
  m.IsError = is_error->get<bool>();
  const Value* turns = numberAt(o, "num_turns");
  if (!turns) return core::Error::New("result message missing or invalid num_turns field");
  m.NumTurns = truncate(*turns);
  const std::string* session = TextMember(o, "session_id");
  if (!session) return core::Error::New("result message missing session_id field");
  m.SessionID = *session;
  return {};
}

// Optional fields are read after every required one passes. total_cost_usd is kept only when it is
// a number, usage only when it is an object, and structured_output when it has any kind except
// null.
core::Result<Message> parseResultMessage(Object o) {
  Message out(std::in_place_type<ResultMessage>);
  auto& m = std::get<ResultMessage>(out);
  m.MessageType = "result";
  if (auto err = readResultRequired(o, m)) return parseFailure(err.Text(), std::move(o));
  if (const Value* cost = numberAt(o, "total_cost_usd")) m.TotalCostUSD = cost->get<double>();
  if (const Object* usage = ObjectMember(o, "usage")) m.Usage = *usage;
  m.Result = optionalText(o, "result");
  if (const Value* output = FindMember(o, "structured_output"); output && !output->is_null())
    m.StructuredOutput = *output;
  return out;
}

// uuid, session_id and event are required in this order, and event must be an object. The event is
// built from pointers into o, which is still alive at that point.
core::Result<Message> parseStreamEventMessage(Object o) {
  const std::string* uuid = TextMember(o, "uuid");
  if (!uuid) return parseFailure("stream_event missing uuid field", std::move(o));
  const std::string* session = TextMember(o, "session_id");
  if (!session) return parseFailure("stream_event missing session_id field", std::move(o));
  const Object* event = ObjectMember(o, "event");
  if (!event) return parseFailure("stream_event missing event field", std::move(o));
  Message out(std::in_place_type<StreamEvent>,
              StreamEvent{*uuid, *session, *event, optionalText(o, "parent_tool_use_id")});
  return out;
}

}  // namespace

// Dispatches on the "type" text. Control requests and responses are not parsed further: the whole
// object becomes Data. An unknown type fails and names the type.
core::Result<Message> ParseMessage(Object object) {
  const std::string* type = TextMember(object, "type");
  if (!type) return parseFailure("missing or invalid type field", std::move(object));
  if (*type == "user") return parseUserMessage(std::move(object));
  if (*type == "assistant") return parseAssistantMessage(std::move(object));
  if (*type == "system") return parseSystemMessage(std::move(object));
  if (*type == "result") return parseResultMessage(std::move(object));
  if (*type == "stream_event") return parseStreamEventMessage(std::move(object));
  if (*type == "control_request" || *type == "control_response") {
    Message out(std::in_place_type<RawControlMessage>);
    auto& m = std::get<RawControlMessage>(out);
    m.MessageType = *type;
    m.Data = std::move(object);
    return out;
  }
  return parseFailure(fmt::format("unknown message type: {}", *type), std::move(object));
}

}  // namespace pelmisto::agentclient
