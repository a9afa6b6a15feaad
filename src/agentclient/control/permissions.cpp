// Permission requests: the program's "can_use_tool" questions, answered with
// the caller's verdict, or denied when no callback is registered.
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "agentclient/control/failure_text.h"
#include "agentclient/control/protocol.h"

namespace pelmisto::agentclient::control {

namespace {

// The readable name of the dynamic type of `result` ("<nil>" for none).
std::string typeName(const PermissionResult* result) {
  // Demangles through the C++ ABI; when demangling fails the mangled name is returned as is.
  if (result == nullptr) return "<nil>";
  const char* mangled = typeid(*result).name();
  int status = 0;
  // __cxa_demangle returns a buffer allocated with malloc, so std::free is the deleter; status 0
  // means it succeeded.
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

// Writes a PermissionUpdate in the program's camelCase form, leaving out empty lists and unset
// fields; one rule with ToolName "T" and no content gives "rules":[{"toolName":"T"}].
Value updateValue(const PermissionUpdate& u) {
  Value v = Value::object();
  v["type"] = u.Type;
  if (!u.Rules.empty()) {
    Value rules = Value::array();
    for (const auto& rule : u.Rules) {
      Value r = Value::object();
      r["toolName"] = rule.ToolName;
      if (rule.RuleContent) r["ruleContent"] = *rule.RuleContent;
      rules.push_back(std::move(r));
    }
    v["rules"] = std::move(rules);
  }
  if (u.Behavior) v["behavior"] = *u.Behavior;
  if (u.Mode) v["mode"] = *u.Mode;
  if (!u.Directories.empty()) v["directories"] = u.Directories;
  if (u.Destination) v["destination"] = *u.Destination;
  return v;
}

// Unlike a plain text lookup, keeps a missing member (nullopt) apart from an empty string.
std::optional<std::string> optionalText(const Object& o, std::string_view key) {
  const std::string* s = TextMember(o, key);
  return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
}

// Reads one suggestion leniently: non-object rules and non-text directories are skipped, a rule
// without toolName gets an empty name, and a missing type stays empty.
PermissionUpdate parseUpdate(const Object& o) {
  PermissionUpdate u;
  if (const std::string* type = TextMember(o, "type")) u.Type = *type;
  if (const Value* rules = FindMember(o, "rules"); rules != nullptr && rules->is_array()) {
    for (const auto& item : *rules) {
      if (!item.is_object()) continue;
      const Object& r = item.get_ref<const Object&>();
      const std::string* tool = TextMember(r, "toolName");
      u.Rules.push_back({tool != nullptr ? *tool : std::string(), optionalText(r, "ruleContent")});
    }
  }
  u.Behavior = optionalText(o, "behavior");
  u.Mode = optionalText(o, "mode");
  if (const Value* dirs = FindMember(o, "directories"); dirs != nullptr && dirs->is_array()) {
    for (const auto& item : *dirs) {
      if (item.is_string()) u.Directories.push_back(item.get<std::string>());
    }
  }
  u.Destination = optionalText(o, "destination");
  return u;
}

// Runs the callback; a throw becomes the error "permission callback panicked: …".
core::Result<std::shared_ptr<const PermissionResult>> runCallback(const CanUseToolCallback& callback,
                                                                  const core::Context& ctx, const std::string& tool,
                                                                  const Object& input,
                                                                  const ToolPermissionContext& permission) {
  try {
    return callback(ctx, tool, input, permission);
  } catch (...) {
    return core::Error::New("permission callback panicked: " + FailureText(std::current_exception()));
  }
}

}  // namespace

// Behavior stays "deny" and Interrupt false from the record's defaults.
PermissionResultDeny NewPermissionResultDeny(std::string message) {
  PermissionResultDeny deny;
  deny.Message = std::move(message);
  return deny;
}

// Non-object items are dropped, so the result can be shorter than `items`.
std::vector<PermissionUpdate> ParsePermissionSuggestions(const Value::array_t& items) {
  std::vector<PermissionUpdate> out;
  for (const auto& item : items) {
    if (item.is_object()) out.push_back(parseUpdate(item.get_ref<const Object&>()));
  }
  return out;
}

// The callback is copied under mu_ and run unlocked; a missing or empty tool_name gets an error
// reply, while a missing callback gets a deny verdict, not an error.
core::Error Protocol::handleCanUseToolRequest(const core::Context& ctx, const std::string& request_id,
                                              const Object& request) {
  const std::string* tool = TextMember(request, "tool_name");
  if (tool == nullptr || tool->empty()) return sendErrorResponse(ctx, request_id, "missing tool_name");
  const Object* input_member = ObjectMember(request, "input");
  // A missing or non-object input is given to the callback as an empty object.
  const Object input = input_member != nullptr ? *input_member : Object();
  ToolPermissionContext permission;
  if (const Value* s = FindMember(request, "permission_suggestions"); s != nullptr && s->is_array()) {
    permission.Suggestions = ParsePermissionSuggestions(s->get_ref<const Value::array_t&>());
  }
  CanUseToolCallback callback;
  {
    std::lock_guard lock(mu_);
    callback = canUseToolCallback_;
  }
  // With no callback registered every tool use is refused, and the deny message says why.
  if (!callback) {
    PermissionResultDeny deny = NewPermissionResultDeny("no permission callback registered");
    return sendPermissionResponse(ctx, request_id, &deny);
  }
  auto result = runCallback(callback, ctx, *tool, input, permission);
  // The callback's error text reaches the program; a thrown exception arrives here as "permission
  // callback panicked: …".
  if (!result) return sendErrorResponse(ctx, request_id, "callback error: " + result.error().Text());
  return sendPermissionResponse(ctx, request_id, result->get());
}

// Chooses the reply's form by the verdict's dynamic type; for a deny, message is left out when
// empty and interrupt is sent only when true.
core::Error Protocol::sendPermissionResponse(const core::Context& ctx, const std::string& request_id,
                                             const PermissionResult* result) {
  Value payload = Value::object();
  if (const auto* allow = dynamic_cast<const PermissionResultAllow*>(result)) {
    payload["behavior"] = "allow";
    if (allow->UpdatedInput) payload["updatedInput"] = *allow->UpdatedInput;
    if (!allow->UpdatedPermissions.empty()) {
      Value list = Value::array();
      for (const auto& u : allow->UpdatedPermissions) list.push_back(updateValue(u));
      payload["updatedPermissions"] = std::move(list);
    }
  } else if (const auto* deny = dynamic_cast<const PermissionResultDeny*>(result)) {
    payload["behavior"] = "deny";
    if (!deny->Message.empty()) payload["message"] = deny->Message;
    if (deny->Interrupt) payload["interrupt"] = true;
  } else {
    // Any other type, or a null verdict, writes nothing to the program and returns this error with
    // the type's readable name.
    return core::Error::New("unknown permission result type: " + typeName(result));
  }
  return sendSuccess(ctx, request_id, payload, "permission");
}

}  // namespace pelmisto::agentclient::control
