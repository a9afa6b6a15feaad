// The one request that fetches the user's policy list from the service.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/commands/policies.h"
#include "core/context.h"
#include "core/http.h"
#include "core/result.h"

namespace pelmisto::cli {

// GET <api base>/api/policies/ with the access token, tried once, 30 seconds
// for the whole exchange, and ended early when the command's `ctx` ends (an
// ending signal), with the context's error as the cause. Prints and logs
// nothing; the error texts say what failed ("authentication required - run
// 'pelmisto login' first", …).
core::Result<PolicyList> fetchPolicies(const core::Context& ctx, const std::string& token);

// The same over a given client (tests hand in one with a shorter limit).
core::Result<PolicyList> fetchPolicies(const core::Context& ctx, const std::string& token, core::HttpClient& client);

// The headers of every API request: "Authorization" with "Bearer " and the
// token, and "Content-Type" with "application/json".
std::vector<std::pair<std::string, std::string>> apiHeaders(const std::string& token);

}  // namespace pelmisto::cli
