/*
 * Implements the single-rule client. apiRequest sends one HTTP exchange and returns its status and
 * body, whatever the status. getPolicy, createPolicy, updatePolicy and deletePolicy each target a
 * path under "/api/policies/", accept only their own success status, and map every other status
 * through handleAPIError. Accepted bodies are decoded by decodePolicyDetail, and writePolicyDetail
 * writes a decoded rule back out under the same keys. Request bodies are built with the JSON
 * writer by encodeCreateRequest and encodeUpdateRequest.
 */
#include "cli/commands/rules_api.h"

#include <fmt/format.h>

#include "cli/commands/detail_value.h"
#include "cli/commands/policy_fetch.h"
#include "cli/utils/api_base.h"
#include "core/body_excerpt.h"
#include "core/json.h"
#include "core/url_escape.h"

namespace pelmisto::cli {

namespace json = core::json;

core::Result<apiPolicyDetail> decodePolicyDetail(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return parsed.error();
  auto r = json::ObjectReader::From(*parsed, "apiPolicyDetail");
  if (!r) return r.error();
  apiPolicyDetail p;
  // A table of key and member pointer lets one loop read every string member; the first member
  // that fails ends decoding with its error.
  for (auto [key, field] : {std::pair{"id", &p.ID},
                            {"name", &p.Name},
                            {"substrate", &p.Substrate},
                            {"description_from_user", &p.DescriptionFromUser},
                            {"notes_for_humans", &p.NotesForHumans},
                            {"enabled_status", &p.EnabledStatus},
                            {"created_at", &p.CreatedAt},
                            {"updated_at", &p.UpdatedAt}}) {
    if (auto err = r->Get(key, *field)) return err;
  }
  // pmx_config is kept as its raw JSON text, and an absent key leaves it empty.
  if (auto raw = r->Raw("pmx_config"); !raw.Absent()) p.PMXConfig = std::string(raw.Text());
  // The repository list is decoded by the shared helper, and the label names this field in its
  // error messages.
  if (auto err = decodePolicyRepositories(r->Raw("policy_repositories"), p.PolicyRepositories,
                                          "field apiPolicyDetail.policy_repositories")) {
    return err;
  }
  if (auto err = r->Get("violations_count", p.ViolationsCount)) return err;
  return p;
}

void writePolicyDetail(json::Writer& w, const apiPolicyDetail& p) {
  w.BeginObject();
  w.Key("id").String(p.ID);
  w.Key("name").String(p.Name);
  w.Key("substrate").String(p.Substrate);
  w.Key("description_from_user").String(p.DescriptionFromUser);
  w.Key("notes_for_humans").String(p.NotesForHumans);
  w.Key("enabled_status").String(p.EnabledStatus);
  // pmx_config is written raw, so it goes out as the JSON it arrived as rather than as a quoted
  // string.
  w.Key("pmx_config").Raw(p.PMXConfig);
  w.Key("created_at").String(p.CreatedAt);
  w.Key("updated_at").String(p.UpdatedAt);
  w.Key("policy_repositories");
  writePolicyRepositories(w, p.PolicyRepositories);
  w.Key("violations_count").Int(p.ViolationsCount);
  w.EndObject();
}

std::string encodeCreateRequest(const policyCreateRequest& req) {
  json::Writer w;
  w.BeginObject().Key("name").String(req.Name).Key("substrate").String(req.Substrate);
  // Empty description and status are left out, but name and substrate are always written, even
  // when empty.
  if (!req.Description.empty()) w.Key("description_from_user").String(req.Description);
  if (!req.EnabledStatus.empty()) w.Key("enabled_status").String(req.EnabledStatus);
  w.Key("repository_ids");
  // A missing RepositoryIDs is written as null instead of being omitted.
  req.RepositoryIDs ? w.Strings(*req.RepositoryIDs) : w.Null();
  return w.EndObject().Take();
}

std::string encodeUpdateRequest(const policyUpdateRequest& req) {
  json::Writer w;
  w.BeginObject();
  if (req.Name) w.Key("name").String(*req.Name);
  if (req.Description) w.Key("description_from_user").String(*req.Description);
  if (req.EnabledStatus) w.Key("enabled_status").String(*req.EnabledStatus);
  // An empty list is omitted, so an update leaves the rule's repositories as they are rather than
  // clearing them.
  if (!req.RepositoryIDs.empty()) w.Key("repository_ids").Strings(req.RepositoryIDs);
  return w.EndObject().Take();
}

core::Result<apiReply> apiRequest(const core::Context& ctx, const std::string& method, const std::string& path,
                                  const std::string& token, const std::optional<std::string>& body,
                                  core::HttpClient* client) {
  // `fresh` owns a client created for this call and keeps the raw pointer valid until the function
  // returns.
  std::shared_ptr<core::HttpClient> fresh;
  if (client == nullptr) {
    fresh = core::NewHttpClient({.timeout = kAPIRequestTimeout});
    client = fresh.get();
  }
  core::HttpRequest req;
  req.method = method;
  req.url = GetAPIBaseURL() + path;
  req.headers = apiHeaders(token);
  if (body) req.body = *body;
  auto res = client->Do(ctx, req);
  if (!res) {
    const auto* failure = core::ErrorAs<core::HttpFailure>(res.error());
    // An error that carries no HttpFailure is treated as no reply, so it gets the "failed to
    // reach" wording.
    const core::HttpStage stage = failure ? failure->stage : core::HttpStage::kNoReply;
    if (stage == core::HttpStage::kRequest) return core::Error::Wrap("failed to create request", res.error());
    if (stage == core::HttpStage::kBody) return core::Error::Wrap("failed to read response", res.error());
    return core::Error::Wrap("failed to reach Pelmisto API", res.error());
  }
  // Any status is a success at this level; each operation decides which statuses it accepts.
  return apiReply{res->status, std::move(res->body)};
}

namespace {

// The text of a 422 reply: its "detail" in plain text when the body is an
// object whose "detail" is set, else the body; either way no more than the
// short excerpt that every quoted reply is cut to.
std::string validationText(std::string_view body) {
  auto parsed = json::Parse(body);
  // Only an object or a null body goes to the reader; anything else, including unparsable text, is
  // quoted as it is.
  if (parsed && (parsed->GetKind() == json::Kind::kObject || parsed->IsNull())) {
    auto r = json::ObjectReader::From(*parsed, "validationReply");
    if (r) {
      auto detail = r->Raw("detail");
      // An absent or null "detail", or one FormatDetailValue cannot render, falls back to the
      // whole body.
      if (!detail.Absent() && !detail.IsNull()) {
        if (auto text = FormatDetailValue(detail.Text())) return core::BodyExcerpt(*text);
      }
    }
  }
  return core::BodyExcerpt(body);
}

// Decodes an accepted reply into a rule.
core::Result<apiPolicyDetail> decodeReply(const apiReply& reply) {
  auto detail = decodePolicyDetail(reply.body);
  // A decoding failure is wrapped as "failed to parse response: ...".
  if (!detail) return core::Error::Wrap("failed to parse response", detail.error());
  return detail;
}

}  // namespace

core::Error handleAPIError(int status, std::string_view body) {
  if (status == 401) return core::Error::New("authentication required - run 'pelmisto login' first");
  if (status == 403) return core::Error::New("access denied - you may not have permission");
  if (status == 404) return core::Error::New("rule not found");
  if (status == 422) return core::Error::New("validation error: " + validationText(body));
  // Every status from 500 upward gets the same message, and the body is not shown.
  if (status >= 500) return core::Error::New("Pelmisto API error - try again later");
  // Any other status quotes an excerpt of the body; for example, 409 gives "unexpected response
  // status 409: " followed by the excerpt.
  return core::Error::New(fmt::format("unexpected response status {}: {}", status, core::BodyExcerpt(body)));
}

std::string policyPath(std::string_view id) { return "/api/policies/" + core::PathSegmentEscape(id); }

core::Result<apiPolicyDetail> getPolicy(const core::Context& ctx, const std::string& token, const std::string& id,
                                        core::HttpClient* client) {
  // GET and DELETE send no body.
  auto reply = apiRequest(ctx, "GET", policyPath(id), token, std::nullopt, client);
  if (!reply) return reply.error();
  if (reply->status != 200) return handleAPIError(reply->status, reply->body);
  return decodeReply(*reply);
}

core::Result<apiPolicyDetail> createPolicy(const core::Context& ctx, const std::string& token,
                                           const policyCreateRequest& req, core::HttpClient* client) {
  auto reply = apiRequest(ctx, "POST", "/api/policies/", token, encodeCreateRequest(req), client);
  if (!reply) return reply.error();
  // Create accepts both 201 and 200; every other status becomes an error.
  if (reply->status != 201 && reply->status != 200) return handleAPIError(reply->status, reply->body);
  return decodeReply(*reply);
}

core::Result<apiPolicyDetail> updatePolicy(const core::Context& ctx, const std::string& token, const std::string& id,
                                           const policyUpdateRequest& req, core::HttpClient* client) {
  auto reply = apiRequest(ctx, "PUT", policyPath(id), token, encodeUpdateRequest(req), client);
  if (!reply) return reply.error();
  if (reply->status != 200) return handleAPIError(reply->status, reply->body);
  return decodeReply(*reply);
}

core::Error deletePolicy(const core::Context& ctx, const std::string& token, const std::string& id,
                         core::HttpClient* client) {
  auto reply = apiRequest(ctx, "DELETE", policyPath(id), token, std::nullopt, client);
  if (!reply) return reply.error();
  // Only 200 counts as deleted, so a 204 reply ends up as "unexpected response status 204: ".
  if (reply->status != 200) return handleAPIError(reply->status, reply->body);
  return {};
}

}  // namespace pelmisto::cli
