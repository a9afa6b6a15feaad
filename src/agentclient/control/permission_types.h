// Permission records: what the agent asks before it uses a tool, and the
// caller's verdict.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentclient/json_value.h"
#include "core/context.h"
#include "core/result.h"

namespace pelmisto::agentclient::control {

// One rule of a permission change.
struct PermissionRuleValue {
  std::string ToolName;
  std::optional<std::string> RuleContent;
};

// One permission change, suggested by the program or returned by the
// caller; every value is the program's and is passed through unchanged.
struct PermissionUpdate {
  std::string Type;
  std::vector<PermissionRuleValue> Rules;
  std::optional<std::string> Behavior;
  std::optional<std::string> Mode;
  std::vector<std::string> Directories;
  std::optional<std::string> Destination;
};

// What a permission callback learns besides the tool and its input.
struct ToolPermissionContext {
  std::any Signal;  // left empty by the client
  std::vector<PermissionUpdate> Suggestions;
};

// A permission callback's verdict: exactly PermissionResultAllow or
// PermissionResultDeny.
class PermissionResult {
 public:
  virtual ~PermissionResult() = default;
  // Marks the two verdict records.
  virtual void permissionResult() const = 0;
};

// Lets the tool run, optionally with another input and other permissions.
struct PermissionResultAllow : PermissionResult {
  std::string Behavior = "allow";
  std::optional<Object> UpdatedInput;
  std::vector<PermissionUpdate> UpdatedPermissions;
  void permissionResult() const override {}
};

// Refuses the tool, optionally asking the program to stop its work.
struct PermissionResultDeny : PermissionResult {
  std::string Behavior = "deny";
  std::string Message;
  bool Interrupt = false;
  void permissionResult() const override {}
};

// A deny verdict with `message` and no interrupt.
PermissionResultDeny NewPermissionResultDeny(std::string message);

// Decides whether the agent may use a tool: context, tool name, input and
// permission context; gives the verdict or an error.
using CanUseToolCallback = std::function<core::Result<std::shared_ptr<const PermissionResult>>(
    const core::Context&, const std::string& tool_name, const Object& input, const ToolPermissionContext&)>;

// The permission changes read from the "permission_suggestions" list.
std::vector<PermissionUpdate> ParsePermissionSuggestions(const Value::array_t& items);

}  // namespace pelmisto::agentclient::control
