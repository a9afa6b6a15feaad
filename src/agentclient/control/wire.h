// The control lines exchanged with the agent program, and their compact
// encoding: records in field order, payload maps in key byte order.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agentclient/control/hook_types.h"
#include "agentclient/json_value.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace pelmisto::agentclient::control {

// The body of a control reply, written in outgoing replies and built from
// incoming ones.
struct Response {
  std::string Subtype;  // "success" or "error"
  std::string RequestID;
  std::optional<Value> Response;  // left out when absent
  std::string Error;              // left out when empty
};

// The initialize request; Hooks is left out when absent or empty.
struct InitializeRequest {
  std::string Subtype = "initialize";
  std::optional<HooksConfig> Hooks;
};

// Asks the program to stop its current work.
struct InterruptRequest {
  std::string Subtype = "interrupt";
};

// Switches the model; an absent model is written as null.
struct SetModelRequest {
  std::string Subtype = "set_model";
  std::optional<std::string> Model;
};

// Switches the permission mode.
struct SetPermissionModeRequest {
  std::string Subtype = "set_permission_mode";
  std::string Mode;
};

// Rewinds the files changed since a user message.
struct RewindFilesRequest {
  std::string Subtype = "rewind_files";
  std::string UserMessageID;
};

// Any request body the client sends: one of the records, or a generic value.
using RequestBody = std::variant<InitializeRequest, InterruptRequest, SetModelRequest, SetPermissionModeRequest,
                                 RewindFilesRequest, Value>;

// The reply to the initialize request.
struct InitializeResponse {
  std::vector<std::string> SupportedCommands;  // left out when empty
};

// {"type":"control_request","request_id":…,"request":…} and "\n".
core::Result<std::string> EncodeControlRequest(const std::string& request_id, const RequestBody& body);

// {"type":"control_response","response":{…}} and "\n".
core::Result<std::string> EncodeControlResponse(const Response& response);

// A success reply for `request_id` carrying `payload`, as one line.
core::Result<std::string> EncodeSuccessReply(const std::string& request_id, const Value& payload);

}  // namespace pelmisto::agentclient::control
