// The eval command (also `catch`): checks the uncommitted changes against
// every active policy of the repository.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/policies.h"
#include "core/context.h"
#include "core/error.h"

namespace pelmisto::cli {

// Runs `pelmisto eval` with the words after the command word. Prints its own
// report; returns an error when violations were found or the run failed.
core::Error Catch(const core::Context& ctx, const std::vector<std::string>& words);

// The policies that name no repository or name owner/name (letter case ignored).
std::vector<apiPolicy> filterPoliciesByRepo(const std::vector<apiPolicy>& policies, std::string_view owner,
                                            std::string_view name);

}  // namespace pelmisto::cli
