// The rules by which one element of a content list becomes a content block.
#include <fmt/format.h>

#include "agentclient/errors.h"
#include "agentclient/parser.h"

namespace pelmisto::agentclient {

namespace {

// Each block failure carries the whole block object along with its text.
core::Error blockFailure(std::string text, const Object& block) { return NewMessageParseError(std::move(text), block); }

// Fails when TextMember does not give a "text" member.
core::Result<ContentBlock> parseTextBlock(const Object& o) {
  const std::string* text = TextMember(o, "text");
  if (!text) return blockFailure("text block missing text field", o);
  return ContentBlock(TextBlock{"text", *text});
}

// Only "thinking" is required; a signature that TextMember does not give becomes an empty string.
core::Result<ContentBlock> parseThinkingBlock(const Object& o) {
  const std::string* thinking = TextMember(o, "thinking");
  if (!thinking) return blockFailure("thinking block missing thinking field", o);
  const std::string* signature = TextMember(o, "signature");
  return ContentBlock(ThinkingBlock{"thinking", *thinking, signature ? *signature : ""});
}

// The id is checked before the name. Input is kept only when it is an object, so "input": [1]
// leaves Input empty without an error.
core::Result<ContentBlock> parseToolUseBlock(const Object& o) {
  const std::string* id = TextMember(o, "id");
  if (!id) return blockFailure("tool_use block missing id field", o);
  const std::string* name = TextMember(o, "name");
  if (!name) return blockFailure("tool_use block missing name field", o);
  ToolUseBlock b{"tool_use", *id, *name, {}};
  if (const Value* input = FindMember(o, "input"); input && input->is_object())
    b.Input = input->get_ref<const Object&>();
  return ContentBlock(std::move(b));
}

// is_error is set only when it is a boolean and otherwise stays unset. Content is copied whatever
// its kind; when it is absent, it stays a null Value.
core::Result<ContentBlock> parseToolResultBlock(const Object& o) {
  const std::string* id = TextMember(o, "tool_use_id");
  if (!id) return blockFailure("tool_result block missing tool_use_id field", o);
  ToolResultBlock b{"tool_result", *id, Value(), std::nullopt};
  if (const Value* is_error = FindMember(o, "is_error"); is_error && is_error->is_boolean())
    b.IsError = is_error->get<bool>();
  if (const Value* content = FindMember(o, "content")) b.Content = *content;
  return ContentBlock(std::move(b));
}

}  // namespace

// An element that is not an object fails before any type lookup, and its error carries the element
// itself. Types are compared exactly, so "Text" counts as an unknown type.
core::Result<ContentBlock> parseContentBlock(const Value& element) {
  if (!element.is_object()) return NewMessageParseError("content block must be an object", element);
  const Object& o = element.get_ref<const Object&>();
  const std::string* type = TextMember(o, "type");
  if (!type) return blockFailure("content block missing type field", o);
  if (*type == "text") return parseTextBlock(o);
  if (*type == "thinking") return parseThinkingBlock(o);
  if (*type == "tool_use") return parseToolUseBlock(o);
  if (*type == "tool_result") return parseToolResultBlock(o);
  return blockFailure(fmt::format("unknown content block type: {}", *type), o);
}

}  // namespace pelmisto::agentclient
