/*
 * Runs `sync`: checks the stored token, fetches the full policy list, and saves it to the cache.
 * It then reports the number of active policies, as JSON through outputJSON or as one line of
 * text. Every failure is reported through the local failure helper, which prints the failure form
 * and returns the error.
 */
#include "cli/commands/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "cli/auth/token_store.h"
#include "cli/commands/output.h"
#include "cli/commands/policies.h"
#include "cli/commands/policy_cache.h"
#include "cli/commands/policy_fetch.h"
#include "core/json_writer.h"
#include "core/time_format.h"

namespace pelmisto::cli {

namespace {

// The failure form: {"error", "success": false} in JSON, else the framed text.
core::Error failure(bool json, const std::string& text, core::Error err) {
  if (json) {
    core::json::Writer w;
    outputJSON(w.BeginObject().Key("error").String(text).Key("success").Bool(false).EndObject().Take());
  } else {
    printError(text);
  }
  return err;
}

}  // namespace

core::Error Sync(const core::Context& ctx, const std::vector<std::string>& words) {
  const bool json = hasFlag(words, "--json");
  auto token = auth::GetAccessToken();
  // A token that exists but is empty counts as not authenticated.
  if (!token.ok() || token->empty()) {
    return failure(json, "Not authenticated. Run 'pelmisto login' first.", core::Error::New("not authenticated"));
  }
  auto policies = fetchPolicies(ctx, *token);
  if (!policies.ok()) {
    return failure(json, "Failed to fetch policies: " + policies.error().Text(), policies.error());
  }
  // The cache is written only after a successful fetch, so a failed fetch leaves the old cache as
  // it was.
  if (auto err = savePoliciesCache(*policies)) return failure(json, "Failed to save cache: " + err.Text(), err);
  // "enabled_policies" counts only the policies isActivePolicy accepts, while "total_policies"
  // counts every fetched policy.
  const auto active = std::count_if(policies->begin(), policies->end(), isActivePolicy);
  if (json) {
    core::json::Writer w;
    w.BeginObject().Key("enabled_policies").Int(active).Key("success").Bool(true);
    // synced_at is the time the report is written, taken after the fetch and the save.
    w.Key("synced_at").String(core::FormatRFC3339(core::Now()));
    w.Key("total_policies").Int(static_cast<std::int64_t>(policies->size())).EndObject();
    outputJSON(w.Take());
  } else {
    // The text report gives the active count, not the total.
    std::cout << fmt::format("\n  Synced {} rules.\n\n", active) << std::flush;
  }
  return {};
}

}  // namespace pelmisto::cli
