// An in-process tool server: tools that live in the caller's own process and
// that the agent program reaches, in streaming mode, through the client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agentclient/json_value.h"
#include "core/context.h"
#include "core/result.h"

namespace pelmisto::agentclient {

// One tool a server offers.
struct McpToolDefinition {
  std::string Name;
  std::string Description;
  std::optional<Object> InputSchema;  // the JSON schema of the arguments; null when absent
};

// One piece of a tool's output: "text" carries Text, "image" Data and
// MimeType; other types are passed on with their type alone.
struct McpContent {
  std::string Type;
  std::string Text;
  std::string Data;
  std::string MimeType;
};

// The outcome of one tool call; IsError marks a tool that failed in its own
// terms (the content then describes the failure).
struct McpToolResult {
  std::vector<McpContent> Content;
  bool IsError = false;
};

// A tool server supplied by the caller; the client has none of its own.
class McpServer {
 public:
  virtual ~McpServer() = default;
  // Runs the tool `name` with `arguments`; a result whenever no error.
  virtual core::Result<McpToolResult> CallTool(const core::Context& ctx, const std::string& name,
                                               const Object& arguments) = 0;
  // The tools the server offers, in the order they are shown.
  virtual core::Result<std::vector<McpToolDefinition>> ListTools(const core::Context& ctx) = 0;
  // The server's name, as it introduces itself.
  virtual std::string Name() = 0;
  // The server's version, as it introduces itself.
  virtual std::string Version() = 0;
};

}  // namespace pelmisto::agentclient
