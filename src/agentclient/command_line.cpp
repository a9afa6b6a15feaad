/*
 * Builds the agent program's argument list: a fixed head chosen by run mode, then flags from the
 * option record appended by a chain of helpers. Each helper takes the list by value, appends its
 * flags and returns it, so the order of flags is the order of the chain in addOptionsToCommand.
 * JSON-valued flags get their text from the command_line_json functions, and a value that cannot
 * be written drops only its own flag. Settings and sandbox share "--settings": when a sandbox is
 * set, the settings reach the program only merged into the sandbox flag.
 */
#include "agentclient/command_line.h"

#include <fmt/format.h>

#include <cmath>

#include "agentclient/command_line_json.h"

namespace pelmisto::agentclient {

namespace {

using Args = std::vector<std::string>;

// For example {"Read", "Bash"} gives "Read,Bash", and an empty list gives "".
std::string joinComma(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ",")); }

// A dollar amount with two decimals; non-numbers as "NaN", "+Inf", "-Inf".
std::string twoDecimals(double usd) {
  if (std::isnan(usd)) return "NaN";
  if (std::isinf(usd)) return usd > 0 ? "+Inf" : "-Inf";
  // For example 2.5 gives "2.50".
  return fmt::format("{:.2f}", usd);
}

void addFlag(Args& cmd, std::string flag, std::string value) {
  cmd.push_back(std::move(flag));
  cmd.push_back(std::move(value));
}

// Adds a flag whose value is JSON; a value that cannot be written drops it.
void addJSONFlag(Args& cmd, std::string flag, const core::Result<std::string>& json) {
  if (json) addFlag(cmd, std::move(flag), *json);
}

void addOptionalFlag(Args& cmd, std::string flag, const std::optional<std::string>& value) {
  if (value) addFlag(cmd, std::move(flag), *value);
}

Args addToolControlFlags(Args cmd, const Options& o) {
  // Empty lists add no flag.
  if (!o.AllowedTools.empty()) addFlag(cmd, "--allowed-tools", joinComma(o.AllowedTools));
  if (!o.DisallowedTools.empty()) addFlag(cmd, "--disallowed-tools", joinComma(o.DisallowedTools));
  return cmd;
}

Args addToolsFlag(Args cmd, const Options& o) {
  // A list of names is joined with commas; a preset is written as JSON; if Tools holds neither, no
  // flag is added.
  if (const auto* list = std::get_if<std::vector<std::string>>(&o.Tools)) {
    addFlag(cmd, "--tools", joinComma(*list));
  } else if (const auto* preset = std::get_if<ToolsPreset>(&o.Tools)) {
    addJSONFlag(cmd, "--tools", ToolsPresetJSON(*preset));
  }
  return cmd;
}

Args addModelAndPromptFlags(Args cmd, const Options& o) {
  addOptionalFlag(cmd, "--system-prompt", o.SystemPrompt);
  addOptionalFlag(cmd, "--append-system-prompt", o.AppendSystemPrompt);
  addOptionalFlag(cmd, "--model", o.Model);
  addOptionalFlag(cmd, "--fallback-model", o.FallbackModel);
  if (o.MaxBudgetUSD) addFlag(cmd, "--max-budget-usd", twoDecimals(*o.MaxBudgetUSD));
  return cmd;
}

Args addPermissionFlags(Args cmd, const Options& o) {
  addOptionalFlag(cmd, "--permission-mode", o.PermissionMode);
  addOptionalFlag(cmd, "--permission-prompt-tool", o.PermissionPromptToolName);
  return cmd;
}

Args addSessionFlags(Args cmd, const Options& o) {
  if (o.ContinueConversation) cmd.push_back("--continue");
  addOptionalFlag(cmd, "--resume", o.Resume);
  // A MaxTurns of zero or below adds no flag.
  if (o.MaxTurns > 0) addFlag(cmd, "--max-turns", std::to_string(o.MaxTurns));
  // With a sandbox the settings travel merged into its own "--settings".
  if (o.Settings && !o.Sandbox) addFlag(cmd, "--settings", *o.Settings);
  if (o.ForkSession) cmd.push_back("--fork-session");
  // "--setting-sources" is always added, with an empty value when SettingSources is empty.
  addFlag(cmd, "--setting-sources", joinComma(o.SettingSources));
  if (o.IncludePartialMessages) cmd.push_back("--include-partial-messages");
  return cmd;
}

Args addAgentFlags(Args cmd, const Options& o) {
  if (!o.Agents.empty()) addJSONFlag(cmd, "--agents", AgentsJSON(o.Agents));
  return cmd;
}

Args addFileSystemFlags(Args cmd, const Options& o) {
  for (const auto& dir : o.AddDirs) addFlag(cmd, "--add-dir", dir);
  return cmd;
}

Args addPluginsFlag(Args cmd, const Options& o) {
  for (const auto& plugin : o.Plugins) {
    // Only plugins of type "local" pass, as their Path; plugins of any other type are skipped.
    if (plugin.Type == "local") addFlag(cmd, "--plugin-dir", plugin.Path);
  }
  return cmd;
}

Args addBetasFlag(Args cmd, const Options& o) {
  if (!o.Betas.empty()) addFlag(cmd, "--betas", joinComma(o.Betas));
  return cmd;
}

Args addSandboxFlags(Args cmd, const Options& o) {
  // The sandbox JSON merges Settings in, which is why addSessionFlags leaves "--settings" out when
  // Sandbox is set.
  if (o.Sandbox) addJSONFlag(cmd, "--settings", SandboxSettingsJSON(o.Settings, *o.Sandbox));
  return cmd;
}

Args addOutputFormatFlags(Args cmd, const Options& o) {
  // A schema flag is added only when both OutputFormat and its Schema are present.
  if (o.OutputFormat && o.OutputFormat->Schema) addJSONFlag(cmd, "--json-schema", ObjectJSON(*o.OutputFormat->Schema));
  return cmd;
}

Args addExtraFlags(Args cmd, const Options& o) {
  // Each key becomes "--key", followed by its value when it has one; a key with no value becomes a
  // bare switch.
  for (const auto& [key, value] : o.ExtraArgs) {
    cmd.push_back("--" + key);
    if (value) cmd.push_back(*value);
  }
  return cmd;
}

// The order of these calls fixes the order of the flags on the command line.
Args addOptionsToCommand(Args cmd, const Options& o) {
  cmd = addToolControlFlags(std::move(cmd), o);
  cmd = addToolsFlag(std::move(cmd), o);
  cmd = addModelAndPromptFlags(std::move(cmd), o);
  cmd = addPermissionFlags(std::move(cmd), o);
  cmd = addSessionFlags(std::move(cmd), o);
  cmd = addAgentFlags(std::move(cmd), o);
  cmd = addFileSystemFlags(std::move(cmd), o);
  cmd = addPluginsFlag(std::move(cmd), o);
  cmd = addBetasFlag(std::move(cmd), o);
  cmd = addSandboxFlags(std::move(cmd), o);
  cmd = addOutputFormatFlags(std::move(cmd), o);
  return addExtraFlags(std::move(cmd), o);
}

}  // namespace

std::vector<std::string> BuildCommand(const std::string& cli_path, const Options* options, CloseStdinMode mode) {
  // Every run gets stream-json output with "--verbose".
  Args cmd{cli_path, "--output-format", "stream-json", "--verbose"};
  // kOn asks for "--print", with the prompt given outside this list; kOff asks for stream-json
  // messages on standard input.
  if (mode == CloseStdinMode::kOn) {
    cmd.push_back("--print");
  } else {
    cmd.push_back("--input-format");
    cmd.push_back("stream-json");
  }
  // A null `options` gives only the fixed head.
  if (options) cmd = addOptionsToCommand(std::move(cmd), *options);
  return cmd;
}

std::vector<std::string> BuildCommandWithPrompt(const std::string& cli_path, const Options* options,
                                                const std::string& prompt) {
  // The prompt is the word right after "--print", and no "--input-format" is given.
  Args cmd{cli_path, "--output-format", "stream-json", "--verbose", "--print", prompt};
  if (options) cmd = addOptionsToCommand(std::move(cmd), *options);
  return cmd;
}

}  // namespace pelmisto::agentclient
