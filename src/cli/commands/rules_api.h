// The client of the service's single-rule endpoints: read, create, update and
// delete one rule. Nothing here prints or logs; the error texts are the ones
// the rules commands show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/policies.h"
#include "core/context.h"
#include "core/http.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace pelmisto::cli {

// One rule as the service returns it from read, create and update.
struct apiPolicyDetail {
  std::string ID;                   // "id"
  std::string Name;                 // "name"
  std::string Substrate;            // "substrate"
  std::string DescriptionFromUser;  // "description_from_user"
  std::string NotesForHumans;       // "notes_for_humans": kept for JSON output only
  std::string EnabledStatus;        // "enabled_status"
  std::string PMXConfig;            // "pmx_config": raw JSON as received ("null" kept); empty when absent
  std::string CreatedAt;            // "created_at", as received
  std::string UpdatedAt;            // "updated_at", as received
  // "policy_repositories": nullopt when absent or null (written as null).
  std::optional<std::vector<apiPolicyRepository>> PolicyRepositories;
  std::int64_t ViolationsCount = 0;  // "violations_count"
};

// The body of a create request.
struct policyCreateRequest {
  std::string Name{};           // "name", always written
  std::string Substrate{};      // "substrate", always written
  std::string Description{};    // "description_from_user", only when not empty
  std::string EnabledStatus{};  // "enabled_status", only when not empty
  // "repository_ids", always written (null when absent).
  std::optional<std::vector<std::string>> RepositoryIDs{};
};

// The body of an update request: absent members leave the rule's property as it is.
struct policyUpdateRequest {
  std::optional<std::string> Name{};           // "name"
  std::optional<std::string> Description{};    // "description_from_user"
  std::optional<std::string> EnabledStatus{};  // "enabled_status"
  std::vector<std::string> RepositoryIDs{};    // "repository_ids", only when it holds an item
};

// A reply of the service: its status and whole body, whatever the status.
struct apiReply {
  int status = 0;
  std::string body;
};

// Reads a rule: keys matched without regard to case, last one wins, unknown
// keys ignored, null members left empty, a member of the wrong JSON type an error.
core::Result<apiPolicyDetail> decodePolicyDetail(std::string_view body);

// Writes `p` with its members in declared order.
void writePolicyDetail(core::json::Writer& w, const apiPolicyDetail& p);

// The compact JSON bodies of the two requests.
std::string encodeCreateRequest(const policyCreateRequest& req);
std::string encodeUpdateRequest(const policyUpdateRequest& req);

// Sends `method` to the API base followed by `path` (as plain text), with
// the bearer token and "Content-Type: application/json" and `body` when
// given, tried once, through `client` (a fresh one limited to 30 seconds when
// null); the command's `ctx` ending (an ending signal) ends the exchange,
// with the context's error as the cause. Errors: "failed to create request:
// %w", "failed to reach Pelmisto API: %w", "failed to read response: %w".
core::Result<apiReply> apiRequest(const core::Context& ctx, const std::string& method, const std::string& path,
                                  const std::string& token, const std::optional<std::string>& body,
                                  core::HttpClient* client = nullptr);

// The error for a status no operation accepts (401, 403, 404, 422 with its
// detail, 500 and above, anything else with the body); a detail or body is
// quoted as core::BodyExcerpt, never whole.
core::Error handleAPIError(int status, std::string_view body);

// "/api/policies/" and `id` escaped as one path segment, so that no id can
// reach another endpoint or start a query.
std::string policyPath(std::string_view id);

// GET one rule (200).
core::Result<apiPolicyDetail> getPolicy(const core::Context& ctx, const std::string& token, const std::string& id,
                                        core::HttpClient* client = nullptr);
// POST a new rule (201 or 200).
core::Result<apiPolicyDetail> createPolicy(const core::Context& ctx, const std::string& token,
                                           const policyCreateRequest& req, core::HttpClient* client = nullptr);
// PUT changes to a rule (200).
core::Result<apiPolicyDetail> updatePolicy(const core::Context& ctx, const std::string& token, const std::string& id,
                                           const policyUpdateRequest& req, core::HttpClient* client = nullptr);
// DELETE a rule (200 only).
core::Error deletePolicy(const core::Context& ctx, const std::string& token, const std::string& id,
                         core::HttpClient* client = nullptr);

}  // namespace pelmisto::cli
