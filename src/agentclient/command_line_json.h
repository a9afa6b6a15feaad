// The JSON values that the agent's command line carries: compact, map keys
// in byte order, records in declared order with unset members left out.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "agentclient/options.h"
#include "core/result.h"

namespace pelmisto::agentclient {

// {"type":…,"preset":…}
core::Result<std::string> ToolsPresetJSON(const ToolsPreset& preset);

// One member per agent; each with "description", "model" when set,
// "prompt" and "tools" when set.
core::Result<std::string> AgentsJSON(const std::map<std::string, AgentDefinition>& agents);

// `settings` read as a JSON object (an empty one when it is absent or no
// object) with its "sandbox" member set to `sandbox`, keys sorted.
core::Result<std::string> SandboxSettingsJSON(const std::optional<std::string>& settings,
                                              const SandboxSettings& sandbox);

// A map written with sorted keys.
core::Result<std::string> ObjectJSON(const Object& object);

}  // namespace pelmisto::agentclient
