// The `rules` command: lists the active rules and creates, shows, updates and
// deletes single rules in the service, as text or (with "--json") as JSON.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace pelmisto::cli {

// Picks the subcommand (list, create, get, update, delete) from `words` and runs it.
core::Error Rules(const core::Context& ctx, const std::vector<std::string>& words);

// The active rules, from the policy cache (fetched and saved first when the
// cache is missing or empty and a token exists).
core::Error RulesList(const core::Context& ctx, const std::vector<std::string>& words);
// Creates a rule from "--name", "--repos", "--description" and "--substrate".
core::Error RulesCreate(const core::Context& ctx, const std::vector<std::string>& words);
// Shows the rule named by the positional word.
core::Error RulesGet(const core::Context& ctx, const std::vector<std::string>& words);
// Changes the rule named by the positional word.
core::Error RulesUpdate(const core::Context& ctx, const std::vector<std::string>& words);
// Deletes the rule named by the positional word, without asking.
core::Error RulesDelete(const core::Context& ctx, const std::vector<std::string>& words);

// The access token, or the "not authenticated" failure reported in the
// commands' failure form (JSON when `json`).
core::Result<std::string> requireAuth(bool json);

// Reports `message` in the failure form (the JSON failure object on standard
// output, else "\n  Error: %s\n\n" on standard error) and returns `err`.
core::Error rulesFailure(bool json, const std::string& message, core::Error err);

}  // namespace pelmisto::cli
