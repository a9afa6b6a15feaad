// Hook callbacks: their registration in the initialize request and the
// answer to the program's "hook_callback" requests.
#include <fmt/format.h>

#include "agentclient/control/failure_text.h"
#include "agentclient/control/protocol.h"

namespace pelmisto::agentclient::control {

namespace {

// The text member `key` as a copy, or an empty string when it is missing or not text, so a missing
// field and an empty one look the same to the callback.
std::string textOr(const Object& o, std::string_view key) {
  const std::string* s = TextMember(o, key);
  return s != nullptr ? *s : std::string();
}

// True only for a member holding the boolean true; a missing member, null or any non-boolean value
// reads as false.
bool boolOr(const Object& o, std::string_view key) {
  const Value* v = FindMember(o, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// A copy of the object member `key`, or an empty Object when it is missing or holds any other
// kind.
Object objectOr(const Object& o, std::string_view key) {
  const Object* v = ObjectMember(o, key);
  return v != nullptr ? *v : Object();
}

// Fills the fields every typed input shares; HookEventName is taken from `event` rather than from
// the input, so it always matches the branch of ParseHookInput that chose T.
template <typename T>
T withBase(const std::string& event, const Object& input) {
  T out;
  out.SessionID = textOr(input, "session_id");
  out.TranscriptPath = textOr(input, "transcript_path");
  out.Cwd = textOr(input, "cwd");
  out.PermissionMode = textOr(input, "permission_mode");
  out.HookEventName = event;
  return out;
}

// Runs the callback; a throw becomes the error "hook callback panicked: …".
core::Result<HookJSONOutput> runHook(const HookCallback& callback, const core::Context& ctx, const std::any& input,
                                     const std::optional<std::string>& tool_use_id) {
  try {
    return callback(ctx, input, tool_use_id, HookContext{ctx});
  } catch (...) {
    return core::Error::New("hook callback panicked: " + FailureText(std::current_exception()));
  }
}

}  // namespace

// Picks the record by exact, case-sensitive event name; missing members read as empty, false or
// unset instead of failing, so a malformed input still yields a record.
std::any ParseHookInput(const std::string& event, const Object& input) {
  if (event == kHookPreToolUse) {
    auto out = withBase<PreToolUseHookInput>(event, input);
    out.ToolName = textOr(input, "tool_name");
    out.ToolInput = objectOr(input, "tool_input");
    return out;
  }
  if (event == kHookPostToolUse) {
    auto out = withBase<PostToolUseHookInput>(event, input);
    out.ToolName = textOr(input, "tool_name");
    out.ToolInput = objectOr(input, "tool_input");
    // Any JSON value, null included, is kept; only a missing member leaves ToolResponse unset.
    if (const Value* v = FindMember(input, "tool_response")) out.ToolResponse = *v;
    return out;
  }
  if (event == kHookUserPromptSubmit) {
    auto out = withBase<UserPromptSubmitHookInput>(event, input);
    out.Prompt = textOr(input, "prompt");
    return out;
  }
  if (event == kHookStop) {
    auto out = withBase<StopHookInput>(event, input);
    out.StopHookActive = boolOr(input, "stop_hook_active");
    return out;
  }
  if (event == kHookSubagentStop) {
    auto out = withBase<SubagentStopHookInput>(event, input);
    out.StopHookActive = boolOr(input, "stop_hook_active");
    return out;
  }
  if (event == kHookPreCompact) {
    auto out = withBase<PreCompactHookInput>(event, input);
    out.Trigger = textOr(input, "trigger");
    if (const std::string* s = TextMember(input, "custom_instructions")) out.CustomInstructions = *s;
    return out;
  }
  // Any other event name hands the callback the raw Object inside the std::any, so a callback must
  // any_cast to the type that matches the event it handles.
  return input;
}

// Gives each callback an id "hook_N" from nextHookCallback_ and stores it in hookCallbacks_ for
// handleHookCallbackRequest; with the counter at 0, one matcher with two callbacks gets hook_0 and
// hook_1. A repeated call issues fresh ids and leaves the earlier ones in the map.
std::optional<HooksConfig> Protocol::buildHooksConfig() {
  if (!hooks_) return std::nullopt;
  HooksConfig config;
  // Unique lock because the map is written here while the read thread may look ids up under a
  // shared lock.
  std::unique_lock lock(hookCallbacksMu_);
  if (!hookCallbacks_) hookCallbacks_.emplace();
  for (const auto& [event, matchers] : *hooks_) {
    std::vector<HookMatcherConfig> list;
    for (const HookMatcher& matcher : matchers) {
      // The id list stays unset until a first callback is added, so a matcher with no callbacks
      // goes out with null ids.
      HookMatcherConfig entry{matcher.Matcher, std::nullopt, matcher.Timeout};
      for (const HookCallback& callback : matcher.Hooks) {
        std::string id = fmt::format("hook_{}", nextHookCallback_++);
        (*hookCallbacks_)[id] = callback;
        if (!entry.HookCallbackIDs) entry.HookCallbackIDs.emplace();
        entry.HookCallbackIDs->push_back(std::move(id));
      }
      list.push_back(std::move(entry));
    }
    // An event with no matchers is left out; a present hooks_ with no events still gives an empty
    // config rather than nullopt.
    if (!list.empty()) config[event] = std::move(list);
  }
  return config;
}

core::Error Protocol::handleHookCallbackRequest(const core::Context& ctx, const std::string& request_id,
                                                const Object& request) {
  const std::string* callback_id = TextMember(request, "callback_id");
  // Problems with the request become error replies to the program; the returned Error only reports
  // whether that reply could be written.
  if (callback_id == nullptr || callback_id->empty()) return sendErrorResponse(ctx, request_id, "missing callback_id");
  const Object input = objectOr(request, "input");
  // The event name comes from the input's own hook_event_name, not from the registration the
  // callback id belongs to.
  const std::any typed = ParseHookInput(textOr(input, "hook_event_name"), input);
  std::optional<std::string> tool_use_id;
  if (const std::string* s = TextMember(request, "tool_use_id")) tool_use_id = *s;

  // The callback is copied out so the shared lock is dropped before it runs; a slow callback then
  // never holds up buildHooksConfig.
  HookCallback callback;
  {
    std::shared_lock lock(hookCallbacksMu_);
    if (hookCallbacks_) {
      auto it = hookCallbacks_->find(*callback_id);
      if (it != hookCallbacks_->end()) callback = it->second;
    }
  }
  if (!callback) return sendErrorResponse(ctx, request_id, "callback not found: " + *callback_id);

  auto output = runHook(callback, ctx, typed, tool_use_id);
  // A returned error and a caught throw ("hook callback panicked: …") both reach the program as
  // "callback error: …".
  if (!output) return sendErrorResponse(ctx, request_id, "callback error: " + output.error().Text());
  return sendHookResponse(ctx, request_id, *output);
}

// Writes only the fields the verdict sets, under camelCase keys; a verdict with nothing set sends
// an empty object.
core::Error Protocol::sendHookResponse(const core::Context& ctx, const std::string& request_id,
                                       const HookJSONOutput& out) {
  Value payload = Value::object();
  if (out.Continue) payload["continue"] = *out.Continue;
  if (out.SuppressOutput) payload["suppressOutput"] = *out.SuppressOutput;
  if (out.StopReason) payload["stopReason"] = *out.StopReason;
  if (out.Decision) payload["decision"] = *out.Decision;
  if (out.SystemMessage) payload["systemMessage"] = *out.SystemMessage;
  if (out.Reason) payload["reason"] = *out.Reason;
  if (out.HookSpecificOutput) payload["hookSpecificOutput"] = *out.HookSpecificOutput;
  return sendSuccess(ctx, request_id, payload, "hook");
}

}  // namespace pelmisto::agentclient::control
