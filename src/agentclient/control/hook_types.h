// Hook records: the caller's registrations, their wire form in the
// initialize request, the typed inputs of the hook events and a callback's
// verdict.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agentclient/json_value.h"
#include "core/context.h"
#include "core/result.h"

namespace pelmisto::agentclient::control {

// The name of a hook event of the agent program; any name may be registered
// and is passed on unchanged.
using HookEvent = std::string;

// The events whose input the client reads into typed records.
inline constexpr const char* kHookPreToolUse = "PreToolUse";
inline constexpr const char* kHookPostToolUse = "PostToolUse";
inline constexpr const char* kHookUserPromptSubmit = "UserPromptSubmit";
inline constexpr const char* kHookStop = "Stop";
inline constexpr const char* kHookSubagentStop = "SubagentStop";
inline constexpr const char* kHookPreCompact = "PreCompact";

// What a hook callback learns besides its input.
struct HookContext {
  core::Context Signal;  // the context under which the request is handled
};

// A callback's verdict; absent fields are left out of the reply.
struct HookJSONOutput {
  std::optional<bool> Continue;
  std::optional<bool> SuppressOutput;
  std::optional<std::string> StopReason;
  std::optional<std::string> Decision;
  std::optional<std::string> SystemMessage;
  std::optional<std::string> Reason;
  std::optional<Value> HookSpecificOutput;
};

// A hook callback: context, the typed input (one of the records below, or
// the raw input Object for another event), the tool-use id when given, and
// the hook context; gives the verdict or an error.
using HookCallback = std::function<core::Result<HookJSONOutput>(
    const core::Context&, const std::any& input, const std::optional<std::string>& tool_use_id, const HookContext&)>;

// One registration: a matcher text the program interprets, and its callbacks.
struct HookMatcher {
  std::string Matcher;
  std::vector<HookCallback> Hooks;
  std::optional<double> Timeout;  // passed to the program unchanged
};

// The caller's registrations, by event.
using HookRegistrations = std::map<HookEvent, std::vector<HookMatcher>>;

// A registration as the initialize request names it: the callback ids the
// client made for it (none: written as null).
struct HookMatcherConfig {
  std::string Matcher;
  std::optional<std::vector<std::string>> HookCallbackIDs;
  std::optional<double> Timeout;
};

// The "hooks" member of the initialize request, by event text.
using HooksConfig = std::map<std::string, std::vector<HookMatcherConfig>>;

// The fields every typed hook input has.
struct BaseHookInput {
  std::string SessionID;
  std::string TranscriptPath;
  std::string Cwd;
  std::string PermissionMode;
  std::string HookEventName;
};

// Input of "PreToolUse".
struct PreToolUseHookInput : BaseHookInput {
  std::string ToolName;
  Object ToolInput;
};

// Input of "PostToolUse".
struct PostToolUseHookInput : BaseHookInput {
  std::string ToolName;
  Object ToolInput;
  std::optional<Value> ToolResponse;
};

// Input of "UserPromptSubmit".
struct UserPromptSubmitHookInput : BaseHookInput {
  std::string Prompt;
};

// Input of "Stop".
struct StopHookInput : BaseHookInput {
  bool StopHookActive = false;
};

// Input of "SubagentStop".
struct SubagentStopHookInput : BaseHookInput {
  bool StopHookActive = false;
};

// Input of "PreCompact".
struct PreCompactHookInput : BaseHookInput {
  std::string Trigger;
  std::optional<std::string> CustomInstructions;
};

// The typed input of `event` read from `input`; for an event without a
// record, `input` itself (as an Object).
std::any ParseHookInput(const std::string& event, const Object& input);

}  // namespace pelmisto::agentclient::control
