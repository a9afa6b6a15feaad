// The bridge to in-process tool servers: the program's "mcp_message"
// requests carry JSON-RPC messages (MCP revision "2024-11-05", tools only),
// answered by the named server and sent back wrapped in a control reply.
#include <fmt/format.h>

#include "agentclient/control/failure_text.h"
#include "agentclient/control/protocol.h"

namespace pelmisto::agentclient::control {

namespace {

// JSON-RPC error codes of the bridge.
constexpr int kMethodNotFound = -32601;
// Used when a served method fails or throws; kMethodNotFound covers both an unknown method and an
// unknown server.
constexpr int kInternalError = -32603;

// Marks the error of a method the bridge does not serve.
struct MethodNotFound : core::ErrorDetail {};

// Only "text" and "image" carry payload fields; content of any other type is sent with its "type"
// alone.
Value contentValue(const McpContent& c) {
  Value v = Value::object();
  v["type"] = c.Type;
  if (c.Type == "text") {
    v["text"] = c.Text;
  } else if (c.Type == "image") {
    v["data"] = c.Data;
    v["mimeType"] = c.MimeType;
  }
  return v;
}

Value toolValue(const McpToolDefinition& t) {
  Value v = Value::object();
  v["name"] = t.Name;
  v["description"] = t.Description;
  // A tool without a schema is sent with "inputSchema": null rather than without the key.
  v["inputSchema"] = t.InputSchema ? Value(*t.InputSchema) : Value(nullptr);
  return v;
}

// The method's result object, or its error.
core::Result<Value> methodResult(const core::Context& ctx, McpServer& server, const std::string& method,
                                 const Object* params) {
  // Answered from the server's name and version alone, advertising only the tools capability; the
  // server is not asked anything else.
  if (method == "initialize") {
    Value info = Value::object();
    info["name"] = server.Name();
    info["version"] = server.Version();
    Value capabilities = Value::object();
    capabilities["tools"] = Value::object();
    Value result = Value::object();
    result["protocolVersion"] = "2024-11-05";
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = std::move(info);
    return result;
  }
  if (method == "tools/list") {
    auto tools = server.ListTools(ctx);
    if (!tools) return tools.error();
    Value list = Value::array();
    for (const auto& t : *tools) list.push_back(toolValue(t));
    Value result = Value::object();
    result["tools"] = std::move(list);
    return result;
  }
  // tools/call
  const Object empty;
  // routeMcpMethod lets only three methods through, so this is tools/call; missing params, name or
  // arguments become an empty object or empty name, left for the server to reject.
  const Object& p = params != nullptr ? *params : empty;
  const std::string* name = TextMember(p, "name");
  const Object* arguments = ObjectMember(p, "arguments");
  auto called =
      server.CallTool(ctx, name != nullptr ? *name : std::string(), arguments != nullptr ? *arguments : empty);
  if (!called) return called.error();
  Value content = Value::array();
  for (const auto& c : called->Content) content.push_back(contentValue(c));
  Value result = Value::object();
  result["content"] = std::move(content);
  // isError is written only when true, so a successful call carries no isError key.
  if (called->IsError) result["isError"] = true;
  return result;
}

}  // namespace

// Every outcome past the two checks, JSON-RPC errors included, is sent as a success control reply
// carrying the JSON-RPC message; only a missing server_name or message gets a control-level error.
core::Error Protocol::handleMcpMessageRequest(const core::Context& ctx, const std::string& request_id,
                                              const Object& request) {
  const std::string* name = TextMember(request, "server_name");
  if (name == nullptr || name->empty()) return sendErrorResponse(ctx, request_id, "missing server_name");
  const Object* message = ObjectMember(request, "message");
  if (message == nullptr) return sendErrorResponse(ctx, request_id, "missing message");
  // The shared_ptr copy keeps the server alive after mu_ is released, since the method runs
  // unlocked.
  std::shared_ptr<McpServer> server;
  {
    std::lock_guard lock(mu_);
    if (sdkMcpServers_) {
      auto it = sdkMcpServers_->find(*name);
      if (it != sdkMcpServers_->end()) server = it->second;
    }
  }
  if (!server) {
    return sendMcpErrorResponse(ctx, request_id, *message, kMethodNotFound,
                                fmt::format("server '{}' not found", *name));
  }
  // Starts as an error only so the Result holds something before the try; the routed result or the
  // caught failure always replaces it.
  core::Result<Object> reply = core::Error::New("no reply");
  try {
    reply = routeMcpMethod(ctx, *server, *message);
  } catch (...) {
    reply = core::Error::New("MCP handler panicked: " + FailureText(std::current_exception()));
  }
  if (!reply) {
    // The typed MethodNotFound detail tells an unserved method (-32601) from a handler failure
    // (-32603).
    const bool unserved = core::ErrorAs<MethodNotFound>(reply.error()) != nullptr;
    return sendMcpErrorResponse(ctx, request_id, *message, unserved ? kMethodNotFound : kInternalError,
                                reply.error().Text());
  }
  return sendMcpResponse(ctx, request_id, *reply);
}

// Builds the JSON-RPC envelope around the method's result, echoing the message's id as is, or null
// when the message has none.
core::Result<Object> Protocol::routeMcpMethod(const core::Context& ctx, McpServer& server, const Object& message) {
  const std::string* method_text = TextMember(message, "method");
  const std::string method = method_text != nullptr ? *method_text : std::string();
  const Object* params = ObjectMember(message, "params");
  const Value* id = FindMember(message, "id");
  Object reply;
  reply["jsonrpc"] = "2.0";
  // The notification gets an empty result and, unlike the other methods, no "id" key at all.
  if (method == "notifications/initialized") {
    reply["result"] = Value::object();
    return reply;
  }
  // Rejected before methodResult, which relies on receiving one of these three names.
  if (method != "initialize" && method != "tools/list" && method != "tools/call") {
    return core::Error::Typed(fmt::format("method '{}' not found", method), std::make_shared<MethodNotFound>());
  }
  auto result = methodResult(ctx, server, method, params);
  if (!result) return result.error();
  reply["id"] = id != nullptr ? *id : Value(nullptr);
  reply["result"] = std::move(*result);
  return reply;
}

// The JSON-RPC message travels in the "mcp_response" member of a success control reply, whether it
// holds a result or an error.
core::Error Protocol::sendMcpResponse(const core::Context& ctx, const std::string& request_id, const Object& reply) {
  Value payload = Value::object();
  payload["mcp_response"] = reply;
  return sendSuccess(ctx, request_id, payload, "MCP");
}

core::Error Protocol::sendMcpErrorResponse(const core::Context& ctx, const std::string& request_id,
                                           const Object& message, int code, const std::string& text) {
  const Value* id = FindMember(message, "id");
  Object reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = id != nullptr ? *id : Value(nullptr);
  Value error = Value::object();
  error["code"] = code;
  error["message"] = text;
  reply["error"] = std::move(error);
  return sendMcpResponse(ctx, request_id, reply);
}

}  // namespace pelmisto::agentclient::control
