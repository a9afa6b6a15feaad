/*
 * Builds option sets in the functional-option style. Each With function returns an Option, a
 * callable that changes one field of an Options record, and NewOptions applies a list of them in
 * order to a fresh record. Later options overwrite earlier ones that touch the same field, except
 * WithEnvVar, which adds one map entry. NewOptions does not check the result; Validate does that
 * separately and reports the first broken rule. McpSdkServerConfig is written to JSON here as
 * well.
 */
#include "agentclient/options.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/json_writer.h"

namespace pelmisto::agentclient {

namespace {

// Set before any option runs, so WithMaxThinkingTokens still replaces it.
constexpr std::int64_t kDefaultMaxThinkingTokens = 8000;

// An option function that stores `value` into the field `field`.
template <typename Field, typename T>
Option setField(Field Options::*field, T value) {
  // The lambda keeps its own copy of value and copies it into the field on every call, so one
  // Option can be applied to many records.
  return [field, value = std::move(value)](Options& o) { o.*field = value; };
}

}  // namespace

core::Result<std::string> McpSdkServerConfig::MarshalJSON() const {
  core::json::Writer w(core::json::HtmlEscape::kOff);
  // Only the name and type are written.
  w.BeginObject().Key("name").String(Name).Key("type").String(Type).EndObject();
  return w.Take();
}

core::Error Options::Validate() const {
  // The checks run in this order: thinking tokens, then turns, then the tool lists, and the first
  // failure is returned.
  if (MaxThinkingTokens < 0) {
    return core::Error::New(fmt::format("MaxThinkingTokens must be non-negative, got {}", MaxThinkingTokens));
  }
  if (MaxTurns < 0) return core::Error::New(fmt::format("MaxTurns must be non-negative, got {}", MaxTurns));
  // Each disallowed tool is searched in AllowedTools, so a tool in both lists fails, and the name
  // reported is the first such one in DisallowedTools order.
  for (const auto& tool : DisallowedTools) {
    if (std::find(AllowedTools.begin(), AllowedTools.end(), tool) != AllowedTools.end()) {
      return core::Error::New(fmt::format("tool '{}' cannot be in both AllowedTools and DisallowedTools", tool));
    }
  }
  return {};
}

std::shared_ptr<Options> NewOptions(const std::vector<Option>& opts) {
  auto options = std::make_shared<Options>();
  options->MaxThinkingTokens = kDefaultMaxThinkingTokens;
  for (const auto& opt : opts) {
    // Empty option functions are skipped rather than called.
    if (opt) opt(*options);
  }
  return options;
}

agentclient::OutputFormat OutputFormatJSONSchema(Object schema) {
  return agentclient::OutputFormat{"json_schema", std::move(schema)};
}

Option WithEnvVar(std::string name, std::string value) {
  // Sets or replaces one variable and keeps those set by earlier calls.
  return [name = std::move(name), value = std::move(value)](Options& o) { o.ExtraEnv[name] = value; };
}

Option WithMaxTurns(std::int64_t turns) { return setField(&Options::MaxTurns, turns); }

Option WithJSONSchema(std::optional<Object> schema) {
  return [schema = std::move(schema)](Options& o) {
    // nullopt clears any output format, including one set earlier in the list by WithOutputFormat.
    if (!schema) {
      o.OutputFormat.reset();
      return;
    }
    o.OutputFormat = OutputFormatJSONSchema(*schema);
  };
}

Option WithAllowedTools(std::vector<std::string> tools) { return setField(&Options::AllowedTools, std::move(tools)); }
Option WithDisallowedTools(std::vector<std::string> tools) {
  return setField(&Options::DisallowedTools, std::move(tools));
}
// WithTools and WithToolsPreset write the same field, so whichever comes later in the list wins.
Option WithTools(std::vector<std::string> tools) { return setField(&Options::Tools, ToolsOption(std::move(tools))); }
Option WithToolsPreset(ToolsPreset preset) { return setField(&Options::Tools, ToolsOption(std::move(preset))); }
Option WithBetas(std::vector<SdkBeta> betas) { return setField(&Options::Betas, std::move(betas)); }
Option WithSystemPrompt(std::string prompt) {
  // Wrapping the prompt in optional makes even an empty prompt count as set.
  return setField(&Options::SystemPrompt, std::optional<std::string>(std::move(prompt)));
}
Option WithAppendSystemPrompt(std::string prompt) {
  return setField(&Options::AppendSystemPrompt, std::optional<std::string>(std::move(prompt)));
}
Option WithModel(std::string model) { return setField(&Options::Model, std::optional<std::string>(std::move(model))); }
Option WithFallbackModel(std::string model) {
  return setField(&Options::FallbackModel, std::optional<std::string>(std::move(model)));
}
// No range check is made here: a negative count is stored, and only Validate rejects it.
Option WithMaxThinkingTokens(std::int64_t tokens) { return setField(&Options::MaxThinkingTokens, tokens); }
Option WithMaxBudgetUSD(double usd) { return setField(&Options::MaxBudgetUSD, std::optional<double>(usd)); }
Option WithUser(std::string user) { return setField(&Options::User, std::optional<std::string>(std::move(user))); }
// Stored as given; Validate does not check this value.
Option WithMaxBufferSize(int bytes) { return setField(&Options::MaxBufferSize, std::optional<int>(bytes)); }
Option WithPermissionMode(agentclient::PermissionMode mode) {
  return setField(&Options::PermissionMode, std::optional<agentclient::PermissionMode>(std::move(mode)));
}
Option WithPermissionPromptToolName(std::string tool) {
  return setField(&Options::PermissionPromptToolName, std::optional<std::string>(std::move(tool)));
}
Option WithContinueConversation(bool on) { return setField(&Options::ContinueConversation, on); }
Option WithResume(std::string session_id) {
  return setField(&Options::Resume, std::optional<std::string>(std::move(session_id)));
}
Option WithSettings(std::string settings) {
  return setField(&Options::Settings, std::optional<std::string>(std::move(settings)));
}
Option WithForkSession(bool on) { return setField(&Options::ForkSession, on); }
Option WithSettingSources(std::vector<SettingSource> sources) {
  return setField(&Options::SettingSources, std::move(sources));
}
Option WithIncludePartialMessages(bool on) { return setField(&Options::IncludePartialMessages, on); }
Option WithEnableFileCheckpointing(bool on) { return setField(&Options::EnableFileCheckpointing, on); }
// Replaces the whole map instead of adding entries, unlike WithEnvVar.
Option WithAgents(std::map<std::string, AgentDefinition> agents) {
  return setField(&Options::Agents, std::move(agents));
}
Option WithCwd(std::string dir) { return setField(&Options::Cwd, std::optional<std::string>(std::move(dir))); }
Option WithAddDirs(std::vector<std::string> dirs) { return setField(&Options::AddDirs, std::move(dirs)); }
Option WithMcpServers(std::map<std::string, std::shared_ptr<McpServerConfig>> servers) {
  return setField(&Options::McpServers, std::move(servers));
}
Option WithSandbox(SandboxSettings sandbox) {
  return setField(&Options::Sandbox, std::optional<SandboxSettings>(std::move(sandbox)));
}
Option WithPlugins(std::vector<SdkPluginConfig> plugins) { return setField(&Options::Plugins, std::move(plugins)); }
Option WithExtraArgs(std::map<std::string, std::optional<std::string>> args) {
  return setField(&Options::ExtraArgs, std::move(args));
}
Option WithOutputFormat(agentclient::OutputFormat format) {
  return setField(&Options::OutputFormat, std::optional<agentclient::OutputFormat>(std::move(format)));
}
Option WithCLIPath(std::string path) {
  return setField(&Options::CLIPath, std::optional<std::string>(std::move(path)));
}
Option WithDebugWriter(std::function<void(std::string_view)> writer) {
  return setField(&Options::DebugWriter, std::move(writer));
}
Option WithStderrCallback(std::function<void(const std::string&)> callback) {
  return setField(&Options::StderrCallback, std::move(callback));
}
Option WithCanUseTool(CanUseToolFunc callback) { return setField(&Options::CanUseTool, std::move(callback)); }
// The hooks are kept as std::any, so no type check happens here.
Option WithHooks(std::any hooks) { return setField(&Options::Hooks, std::move(hooks)); }

}  // namespace pelmisto::agentclient
