// Every setting of one run of the agent program, built from defaults and a
// list of option functions applied in order.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agentclient/json_value.h"
#include "core/context.h"
#include "core/result.h"

namespace pelmisto::agentclient {

// Texts whose values belong to the agent program.
using SdkBeta = std::string;
using PermissionMode = std::string;
using SettingSource = std::string;
using AgentModel = std::string;
using McpServerType = std::string;
using SdkPluginType = std::string;

// A named preset of the agent's tool set.
struct ToolsPreset {
  std::string Type;
  std::string Preset;
};

// The tool set: unset, a list of tool names, or a preset.
using ToolsOption = std::variant<std::monostate, std::vector<std::string>, ToolsPreset>;

// A sub-agent the program may delegate to.
struct AgentDefinition {
  std::string Description;
  std::string Prompt;
  std::vector<std::string> Tools;  // written only when set
  AgentModel Model;                // written only when set
};

// A plugin to load; only the type "local" has an effect.
struct SdkPluginConfig {
  SdkPluginType Type;
  std::string Path;
};

// The shape the agent's final answer must take.
struct OutputFormat {
  std::string Type;
  std::optional<Object> Schema;
};

// Network rules of the agent's sandbox; members are written only when set.
struct SandboxNetworkConfig {
  std::vector<std::string> AllowUnixSockets;
  bool AllowAllUnixSockets = false;
  bool AllowLocalBinding = false;
  std::optional<int> HTTPProxyPort;
  std::optional<int> SOCKSProxyPort;
};

// Violations the agent's sandbox ignores; members are written only when set.
struct SandboxIgnoreViolations {
  std::vector<std::string> File;
  std::vector<std::string> Network;
};

// The agent's sandbox; members are written only when set.
struct SandboxSettings {
  bool Enabled = false;
  bool AutoAllowBashIfSandboxed = false;
  std::vector<std::string> ExcludedCommands;
  bool AllowUnsandboxedCommands = false;
  std::optional<SandboxNetworkConfig> Network;
  std::optional<SandboxIgnoreViolations> IgnoreViolations;
  bool EnableWeakerNestedSandbox = false;
};

// An in-process tool server, served by the client itself in streaming mode.
class McpServer;

// One entry of the MCP server table handed to the agent program.
class McpServerConfig {
 public:
  virtual ~McpServerConfig() = default;
  // The kind of entry, passed to the program unchanged.
  virtual McpServerType GetType() const = 0;
  // The entry as the program's MCP configuration file holds it.
  virtual core::Result<std::string> MarshalJSON() const = 0;
};

// An in-process tool server entry: the program is told its name and type.
class McpSdkServerConfig : public McpServerConfig {
 public:
  McpServerType Type;
  std::string Name;
  std::shared_ptr<McpServer> Instance;  // not written

  McpServerType GetType() const override { return Type; }
  // {"name":…,"type":…}
  core::Result<std::string> MarshalJSON() const override;
};

// Callback that decides whether the agent may use a tool: context, tool
// name, the tool's input and the permission context; gives the permission
// result or an error.
using CanUseToolFunc =
    std::function<core::Result<std::any>(const core::Context&, const std::string&, const Object&, const std::any&)>;

// Every setting of one run of the agent program.
struct Options {
  std::vector<std::string> AllowedTools;
  std::vector<std::string> DisallowedTools;
  ToolsOption Tools;
  std::vector<SdkBeta> Betas;
  std::optional<std::string> SystemPrompt;
  std::optional<std::string> AppendSystemPrompt;
  std::optional<std::string> Model;
  std::optional<std::string> FallbackModel;
  std::int64_t MaxThinkingTokens = 0;
  std::optional<double> MaxBudgetUSD;
  std::optional<std::string> User;
  std::optional<int> MaxBufferSize;
  std::optional<agentclient::PermissionMode> PermissionMode;
  std::optional<std::string> PermissionPromptToolName;
  bool ContinueConversation = false;
  std::optional<std::string> Resume;
  std::int64_t MaxTurns = 0;
  std::optional<std::string> Settings;
  bool ForkSession = false;
  std::vector<SettingSource> SettingSources;
  bool IncludePartialMessages = false;
  bool EnableFileCheckpointing = false;
  std::map<std::string, AgentDefinition> Agents;
  std::optional<std::string> Cwd;
  std::vector<std::string> AddDirs;
  std::map<std::string, std::shared_ptr<McpServerConfig>> McpServers;
  std::optional<SandboxSettings> Sandbox;
  std::vector<SdkPluginConfig> Plugins;
  std::map<std::string, std::optional<std::string>> ExtraArgs;  // iterated in byte order of keys
  std::map<std::string, std::string> ExtraEnv;
  std::optional<agentclient::OutputFormat> OutputFormat;
  std::optional<std::string> CLIPath;
  std::function<void(std::string_view)> DebugWriter;       // sink for the child's standard error
  std::function<void(const std::string&)> StderrCallback;  // standard-error lines and the version warning
  CanUseToolFunc CanUseTool;                               // permission requests in streaming mode
  std::any Hooks;                                          // hook configuration for streaming mode

  // The first broken rule: negative thinking tokens or turns, or a tool
  // both allowed and disallowed.
  core::Error Validate() const;
};

// An option function: changes the record it is given.
using Option = std::function<void(Options&)>;

// The defaults (MaxThinkingTokens 8000, everything else empty) with the
// option functions applied in order.
std::shared_ptr<Options> NewOptions(const std::vector<Option>& opts);

// A structured answer following `schema`.
agentclient::OutputFormat OutputFormatJSONSchema(Object schema);

// Sets one variable of the child's environment.
Option WithEnvVar(std::string name, std::string value);
// Limits the agent's turns (0 or less: no limit passed).
Option WithMaxTurns(std::int64_t turns);
// Asks for a structured answer; no schema removes the request.
Option WithJSONSchema(std::optional<Object> schema);

// Option functions for the other settings, one per field.
Option WithAllowedTools(std::vector<std::string> tools);
Option WithDisallowedTools(std::vector<std::string> tools);
Option WithTools(std::vector<std::string> tools);
Option WithToolsPreset(ToolsPreset preset);
Option WithBetas(std::vector<SdkBeta> betas);
Option WithSystemPrompt(std::string prompt);
Option WithAppendSystemPrompt(std::string prompt);
Option WithModel(std::string model);
Option WithFallbackModel(std::string model);
Option WithMaxThinkingTokens(std::int64_t tokens);
Option WithMaxBudgetUSD(double usd);
Option WithUser(std::string user);
Option WithMaxBufferSize(int bytes);
Option WithPermissionMode(agentclient::PermissionMode mode);
Option WithPermissionPromptToolName(std::string tool);
Option WithContinueConversation(bool on);
Option WithResume(std::string session_id);
Option WithSettings(std::string settings);
Option WithForkSession(bool on);
Option WithSettingSources(std::vector<SettingSource> sources);
Option WithIncludePartialMessages(bool on);
Option WithEnableFileCheckpointing(bool on);
Option WithAgents(std::map<std::string, AgentDefinition> agents);
Option WithCwd(std::string dir);
Option WithAddDirs(std::vector<std::string> dirs);
Option WithMcpServers(std::map<std::string, std::shared_ptr<McpServerConfig>> servers);
Option WithSandbox(SandboxSettings sandbox);
Option WithPlugins(std::vector<SdkPluginConfig> plugins);
Option WithExtraArgs(std::map<std::string, std::optional<std::string>> args);
Option WithOutputFormat(agentclient::OutputFormat format);
Option WithCLIPath(std::string path);
Option WithDebugWriter(std::function<void(std::string_view)> writer);
Option WithStderrCallback(std::function<void(const std::string&)> callback);
Option WithCanUseTool(CanUseToolFunc callback);
Option WithHooks(std::any hooks);

}  // namespace pelmisto::agentclient
