/*
 * Encodes the message records as JSON through the core writer. Each record has its own WriteJSON
 * overload, and the variant overloads dispatch to them with std::visit, as BlockType and Type do
 * for the kind names. Nested generic values and objects go through WriteValue and WriteObject, so
 * a NaN or infinity anywhere fails the whole record. Each writer returns at the first error,
 * leaving the writer partly filled, and writes optional fields only when they are present.
 */
#include "agentclient/messages.h"

namespace pelmisto::agentclient {

namespace json = core::json;

std::string_view BlockType(const ContentBlock& block) {
  return std::visit([](const auto& b) { return b.BlockType(); }, block);
}

std::string_view Type(const Message& message) {
  return std::visit([](const auto& m) { return m.Type(); }, message);
}

core::Error WriteJSON(json::Writer& w, const TextBlock& b) {
  // The "type" key takes the stored MessageType rather than BlockType(), so an empty field writes
  // an empty type.
  w.BeginObject().Key("type").String(b.MessageType).Key("text").String(b.Text).EndObject();
  return {};
}

core::Error WriteJSON(json::Writer& w, const ThinkingBlock& b) {
  w.BeginObject().Key("type").String(b.MessageType).Key("thinking").String(b.Thinking);
  w.Key("signature").String(b.Signature).EndObject();
  return {};
}

core::Error WriteJSON(json::Writer& w, const ToolUseBlock& b) {
  w.BeginObject().Key("type").String(b.MessageType).Key("tool_use_id").String(b.ToolUseID);
  w.Key("name").String(b.Name).Key("input");
  if (auto err = WriteObject(w, b.Input)) return err;
  w.EndObject();
  return {};
}

core::Error WriteJSON(json::Writer& w, const ToolResultBlock& b) {
  w.BeginObject().Key("type").String(b.MessageType).Key("tool_use_id").String(b.ToolUseID).Key("content");
  // Content is always written, as null when it holds no value.
  if (auto err = WriteValue(w, b.Content)) return err;
  // is_error appears whenever it is set, false included.
  if (b.IsError) w.Key("is_error").Bool(*b.IsError);
  w.EndObject();
  return {};
}

core::Error WriteJSON(json::Writer& w, const ContentBlock& b) {
  return std::visit([&w](const auto& block) { return WriteJSON(w, block); }, b);
}

namespace {

core::Error writeBlocks(json::Writer& w, const std::vector<ContentBlock>& blocks) {
  w.BeginArray();
  for (const auto& b : blocks) {
    if (auto err = WriteJSON(w, b)) return err;
  }
  w.EndArray();
  return {};
}

core::Error writeUserContent(json::Writer& w, const UserContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) {
    w.String(*text);
    return {};
  }
  if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&content)) return writeBlocks(w, *blocks);
  // A user message with no content writes "content" as null.
  w.Null();
  return {};
}

}  // namespace

core::Error WriteJSON(json::Writer& w, const UserMessage& m) {
  w.BeginObject().Key("type").String(m.Type()).Key("content");
  if (auto err = writeUserContent(w, m.Content)) return err;
  if (m.UUID) w.Key("uuid").String(*m.UUID);
  if (m.ParentToolUseID) w.Key("parent_tool_use_id").String(*m.ParentToolUseID);
  // An empty result map is left out, the same as a missing one.
  if (m.HasToolUseResult()) {
    w.Key("tool_use_result");
    if (auto err = WriteObject(w, *m.ToolUseResult)) return err;
  }
  w.EndObject();
  return {};
}

core::Error WriteJSON(json::Writer& w, const AssistantMessage& m) {
  w.BeginObject().Key("type").String(m.Type()).Key("content");
  if (auto err = writeBlocks(w, m.Content)) return err;
  w.Key("model").String(m.Model);
  if (m.Error) w.Key("error").String(*m.Error);
  w.EndObject();
  return {};
}

core::Error WriteJSON(json::Writer& w, const SystemMessage& m) {
  // Working on a copy leaves m.Data unchanged; insert_or_assign replaces any "type" or "subtype"
  // already in the data, so each key appears once, in map order.
  Object merged = m.Data;
  merged.insert_or_assign("type", "system");
  merged.insert_or_assign("subtype", m.Subtype);
  return WriteObject(w, merged);
}

core::Error WriteJSON(json::Writer& w, const ResultMessage& m) {
  w.BeginObject().Key("type").String(m.Type()).Key("subtype").String(m.Subtype);
  w.Key("duration_ms").Int(m.DurationMs).Key("duration_api_ms").Int(m.DurationAPIMs);
  w.Key("is_error").Bool(m.IsError).Key("num_turns").Int(m.NumTurns).Key("session_id").String(m.SessionID);
  if (m.TotalCostUSD) {
    w.Key("total_cost_usd");
    // The cost goes through WriteValue, so NaN or infinity fails here as other floats do.
    if (auto err = WriteValue(w, Value(*m.TotalCostUSD))) return err;
  }
  if (m.Usage) {
    w.Key("usage");
    if (auto err = WriteObject(w, *m.Usage)) return err;
  }
  if (m.Result) w.Key("result").String(*m.Result);
  if (m.StructuredOutput) {
    w.Key("structured_output");
    if (auto err = WriteValue(w, *m.StructuredOutput)) return err;
  }
  w.EndObject();
  return {};
}

core::Error WriteJSON(json::Writer& w, const StreamEvent& m) {
  // No "type" key is written for a stream event.
  w.BeginObject().Key("uuid").String(m.UUID).Key("session_id").String(m.SessionID).Key("event");
  if (auto err = WriteObject(w, m.Event)) return err;
  if (m.ParentToolUseID) w.Key("parent_tool_use_id").String(*m.ParentToolUseID);
  w.EndObject();
  return {};
}

core::Error WriteJSON(json::Writer& w, const RawControlMessage& m) {
  // No keys of its own: the record is written under its field names.
  w.BeginObject().Key("MessageType").String(m.MessageType).Key("Data");
  if (auto err = WriteObject(w, m.Data)) return err;
  w.EndObject();
  return {};
}

core::Error WriteJSON(json::Writer& w, const Message& m) {
  return std::visit([&w](const auto& message) { return WriteJSON(w, message); }, m);
}

core::Error WriteJSON(json::Writer& w, const StreamMessage& m) {
  w.BeginObject().Key("type").String(m.Type);
  if (m.Message) {
    w.Key("message");
    const auto& payload = *m.Message;
    // Index 0 holds a message record, written with its own encoding; index 1 holds any generic
    // value.
    core::Error err = payload.index() == 0 ? WriteJSON(w, std::get<0>(payload)) : WriteValue(w, std::get<1>(payload));
    if (err) return err;
  }
  if (m.ParentToolUseID) w.Key("parent_tool_use_id").String(*m.ParentToolUseID);
  // Empty ids are left out rather than written as empty text.
  if (!m.SessionID.empty()) w.Key("session_id").String(m.SessionID);
  if (!m.RequestID.empty()) w.Key("request_id").String(m.RequestID);
  // An empty request or response object is left out, the same as an absent one.
  if (m.Request && !m.Request->empty()) {
    w.Key("request");
    if (auto err = WriteObject(w, *m.Request)) return err;
  }
  if (m.Response && !m.Response->empty()) {
    w.Key("response");
    if (auto err = WriteObject(w, *m.Response)) return err;
  }
  w.EndObject();
  return {};
}

}  // namespace pelmisto::agentclient
