/*
 * Fetches the policy list with one GET to the API base, sending the bearer-token headers from
 * apiHeaders. Transport failures are wrapped with a message chosen by the stage the HTTP client
 * reports. HTTP statuses become fixed messages, and only a 200 body is parsed into a PolicyList.
 */
#include "cli/commands/policy_fetch.h"

#include <fmt/format.h>

#include "cli/utils/api_base.h"
#include "core/body_excerpt.h"

namespace pelmisto::cli {

namespace json = core::json;

std::vector<std::pair<std::string, std::string>> apiHeaders(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}

namespace {

core::Result<PolicyList> decodePoliciesResponse(const std::string& body) {
  auto parsed = json::Parse(body);
  if (!parsed.ok()) return parsed.error();
  auto r = json::ObjectReader::From(*parsed, "apiPoliciesResponse");
  if (!r.ok()) return r.error();
  PolicyList list;
  // A missing or null "policies" member gives a list marked not given rather than an error.
  if (auto err = decodePolicyList(r->Raw("policies"), list, "field apiPoliciesResponse.policies")) return err;
  std::int64_t total = 0;  // read for its type only, never used
  if (auto err = r->Get("total", total)) return err;
  return list;
}

}  // namespace

core::Result<PolicyList> fetchPolicies(const core::Context& ctx, const std::string& token) {
  // Builds a new client on each call, limited by kAPIRequestTimeout.
  auto client = core::NewHttpClient({.timeout = kAPIRequestTimeout});
  return fetchPolicies(ctx, token, *client);
}

core::Result<PolicyList> fetchPolicies(const core::Context& ctx, const std::string& token, core::HttpClient& client) {
  core::HttpRequest req;
  req.method = "GET";
  req.url = GetAPIBaseURL() + "/api/policies/";
  req.headers = apiHeaders(token);
  auto res = client.Do(ctx, req);
  if (!res.ok()) {
    const auto* failure = core::ErrorAs<core::HttpFailure>(res.error());
    // An error that carries no HttpFailure is treated as no reply and reported as failing to reach
    // the API.
    core::HttpStage stage = failure ? failure->stage : core::HttpStage::kNoReply;
    if (stage == core::HttpStage::kRequest) return core::Error::Wrap("failed to create HTTP request", res.error());
    if (stage == core::HttpStage::kBody) return core::Error::Wrap("failed to read response body", res.error());
    return core::Error::Wrap("failed to reach Pelmisto API", res.error());
  }
  const int status = res->status;
  // Only 200 is parsed; other 2xx or 3xx codes fall through to the last branch, so a 204 gives
  // "unexpected response status 204: " followed by the body excerpt.
  if (status == 200) {
    auto list = decodePoliciesResponse(res->body);
    if (!list.ok()) return core::Error::Wrap("failed to parse policies response", list.error());
    return list;
  }
  if (status == 401) return core::Error::New("authentication required - run 'pelmisto login' first");
  if (status == 403) return core::Error::New("access denied - you may not have permission");
  if (status >= 500) return core::Error::New("Pelmisto API error - try again later");
  return core::Error::New(fmt::format("unexpected response status {}: {}", status, core::BodyExcerpt(res->body)));
}

}  // namespace pelmisto::cli
