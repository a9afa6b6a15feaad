/*
 * Writes parts of the option record as JSON text for command-line flag values. Every writer is
 * made with HTML escaping off. The sandbox writers emit only fields that are set, true or
 * non-empty, so a default record comes out as an empty object. SandboxSettingsJSON reads the
 * caller's settings text, sets the "sandbox" key and writes every member back, with the sandbox
 * record written at that key.
 */
#include "agentclient/command_line_json.h"

#include "core/json.h"
#include "core/json_writer.h"

namespace pelmisto::agentclient {

namespace json = core::json;

namespace {

// Every writer here is made with HTML escaping turned off.
json::Writer newWriter() { return json::Writer(json::HtmlEscape::kOff); }

void writeNetwork(json::Writer& w, const SandboxNetworkConfig& n) {
  w.BeginObject();
  if (!n.AllowUnixSockets.empty()) w.Key("allowUnixSockets").Strings(n.AllowUnixSockets);
  // False booleans are left out, never written as false.
  if (n.AllowAllUnixSockets) w.Key("allowAllUnixSockets").Bool(true);
  if (n.AllowLocalBinding) w.Key("allowLocalBinding").Bool(true);
  // A port is written whenever it is set, including a set value of zero.
  if (n.HTTPProxyPort) w.Key("httpProxyPort").Int(*n.HTTPProxyPort);
  if (n.SOCKSProxyPort) w.Key("socksProxyPort").Int(*n.SOCKSProxyPort);
  w.EndObject();
}

void writeIgnoreViolations(json::Writer& w, const SandboxIgnoreViolations& v) {
  w.BeginObject();
  if (!v.File.empty()) w.Key("file").Strings(v.File);
  if (!v.Network.empty()) w.Key("network").Strings(v.Network);
  w.EndObject();
}

void writeSandbox(json::Writer& w, const SandboxSettings& s) {
  w.BeginObject();
  if (s.Enabled) w.Key("enabled").Bool(true);
  if (s.AutoAllowBashIfSandboxed) w.Key("autoAllowBashIfSandboxed").Bool(true);
  if (!s.ExcludedCommands.empty()) w.Key("excludedCommands").Strings(s.ExcludedCommands);
  if (s.AllowUnsandboxedCommands) w.Key("allowUnsandboxedCommands").Bool(true);
  if (s.Network) {
    w.Key("network");
    writeNetwork(w, *s.Network);
  }
  if (s.IgnoreViolations) {
    w.Key("ignoreViolations");
    writeIgnoreViolations(w, *s.IgnoreViolations);
  }
  if (s.EnableWeakerNestedSandbox) w.Key("enableWeakerNestedSandbox").Bool(true);
  w.EndObject();
}

// The settings text as an object; anything else gives an empty object.
Object settingsObject(const std::optional<std::string>& settings) {
  // A missing, unparsable or non-object settings text gives an empty object; for example "[1]"
  // gives {}.
  if (!settings) return {};
  auto raw = json::Parse(*settings);
  if (!raw || raw->GetKind() != json::Kind::kObject) return {};
  auto value = FromRaw(*raw);
  if (!value) return {};
  return std::move(value->get_ref<Object&>());
}

}  // namespace

core::Result<std::string> ToolsPresetJSON(const ToolsPreset& preset) {
  auto w = newWriter();
  w.BeginObject().Key("type").String(preset.Type).Key("preset").String(preset.Preset).EndObject();
  return w.Take();
}

core::Result<std::string> AgentsJSON(const std::map<std::string, AgentDefinition>& agents) {
  auto w = newWriter();
  w.BeginObject();
  for (const auto& [name, agent] : agents) {
    w.Key(name).BeginObject().Key("description").String(agent.Description);
    // Description and prompt are always written, even when empty; model and tools only when
    // non-empty.
    if (!agent.Model.empty()) w.Key("model").String(agent.Model);
    w.Key("prompt").String(agent.Prompt);
    if (!agent.Tools.empty()) w.Key("tools").Strings(agent.Tools);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

core::Result<std::string> SandboxSettingsJSON(const std::optional<std::string>& settings,
                                              const SandboxSettings& sandbox) {
  Object merged = settingsObject(settings);
  // A "sandbox" key already present in the caller's settings is overwritten, never merged with the
  // record.
  merged.insert_or_assign("sandbox", nullptr);  // holds the place of the record in key order
  auto w = newWriter();
  w.BeginObject();
  for (const auto& [key, value] : merged) {
    w.Key(key);
    if (key == "sandbox") {
      writeSandbox(w, sandbox);
    } else if (auto err = WriteValue(w, value)) {
      return err;
    }
  }
  w.EndObject();
  return w.Take();
}

core::Result<std::string> ObjectJSON(const Object& object) {
  auto w = newWriter();
  // A failure to write any member returns the error in place of partial text.
  if (auto err = WriteObject(w, object)) return err;
  return w.Take();
}

}  // namespace pelmisto::agentclient
