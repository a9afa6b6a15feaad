/*
 * Routes every request of the policy service, sends canned replies, answers the authorize page and
 * writes rules as JSON. The constructor calls route, which sends each method on each path to
 * handle. handle records the request under mu_ and then chooses, in this order: the authorize
 * page, the next queued canned reply, the reply for all, a 401 for a wrong bearer token, and
 * otherwise answerFromStore. Shared state is read under mu_ and copied out, so delays and stalled
 * bodies are served after the lock is released. RuleJson writes a marker where the configuration
 * goes and then splices the stored raw text over it.
 */
#include "policy_service.h"

#include "core/base64url.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/url_escape.h"

namespace pelmisto::testing {

namespace json = core::json;

namespace {

// Stands in for the raw configuration while a rule is written.
constexpr std::string_view kConfigMarker = "\x01pmx_config\x01";

// Builds an error body such as {"detail":"Not authenticated"}.
std::string detailJson(std::string_view detail) {
  return json::Writer().BeginObject().Key("detail").String(detail).EndObject().Take();
}

void writeRepos(json::Writer& w, const std::vector<FakeRepository>& repos) {
  w.BeginArray();
  for (const auto& r : repos) {
    w.BeginObject().Key("id").String(r.id).Key("name").String(r.name).Key("owner").String(r.owner).EndObject();
  }
  w.EndArray();
}

void writeRule(json::Writer& w, const FakeRule& rule) {
  w.BeginObject();
  w.Key("id").String(rule.id);
  w.Key("name").String(rule.name);
  w.Key("substrate").String(rule.substrate);
  w.Key("description_from_user").String(rule.description_from_user);
  w.Key("notes_for_humans").String(rule.notes_for_humans);
  w.Key("enabled_status").String(rule.enabled_status);
  // Only the marker is written here; writing the configuration with String would quote and escape
  // it instead of passing its JSON through.
  if (rule.pmx_config) w.Key("pmx_config").String(kConfigMarker);
  w.Key("created_at").String(rule.created_at);
  w.Key("updated_at").String(rule.updated_at);
  if (rule.policy_repositories) {
    w.Key("policy_repositories");
    writeRepos(w, *rule.policy_repositories);
  }
  w.Key("violations_count").Int(rule.violations_count);
  w.EndObject();
}

}  // namespace

// For example, pmx_config `{"policy": {}}` comes out as "pmx_config":{"policy": {}}, with its
// space kept, once the quoted marker has been replaced.
std::string RuleJson(const FakeRule& rule) {
  json::Writer w;
  writeRule(w, rule);
  std::string out = w.Take();
  // The configuration goes out exactly as stored, white space included.
  if (rule.pmx_config) {
    std::string quoted = json::Quote(kConfigMarker);
    out.replace(out.find(quoted), quoted.size(), *rule.pmx_config);
  }
  return out;
}

// member_id is left out of the JSON when it is empty; the compact JSON is base64url-encoded as it
// stands.
std::string MakeAuthCode(const std::string& session_jwt, const std::string& challenge, const std::string& member_id) {
  json::Writer w;
  w.BeginObject().Key("session_jwt").String(session_jwt).Key("code_challenge").String(challenge);
  if (!member_id.empty()) w.Key("member_id").String(member_id);
  return core::Base64URLEncode(w.EndObject().Take());
}

void FakePolicyService::SetAuthorize(FakeAuthorize authorize) {
  std::lock_guard lock(mu_);
  authorize_ = std::move(authorize);
}

void FakePolicyService::answerAuthorize(const httplib::Request& req, httplib::Response& res) {
  const std::string redirect = req.get_param_value("redirect_uri");
  // rfind(prefix, 0) is a prefix test, so only loopback callbacks pass; a bad request gets 400
  // before the settings are read.
  if (req.get_param_value("code_challenge_method") != "S256" || redirect.rfind("http://127.0.0.1:", 0) != 0) {
    res.status = 400;
    return;
  }
  FakeAuthorize a;
  {
    // Copied under the lock so that a concurrent SetAuthorize cannot change the settings while the
    // answer is being built.
    std::lock_guard lock(mu_);
    a = authorize_;
  }
  const std::string challenge = req.get_param_value("code_challenge");
  std::string query;
  switch (a.mode) {
    case AuthorizeMode::kCode:
      query = "code=" + MakeAuthCode(a.session_jwt, challenge, a.member_id);
      break;
    case AuthorizeMode::kWrongChallenge:
      // The extra "x" makes the challenge inside the code differ from the one the client sent.
      query = "code=" + MakeAuthCode(a.session_jwt, challenge + "x", a.member_id);
      break;
    case AuthorizeMode::kError:
      query = "error=" + core::QueryEscape(a.error);
      if (!a.error_description.empty()) query += "&error_description=" + core::QueryEscape(a.error_description);
      break;
    case AuthorizeMode::kMalformedCode:
      // The '*' and '!' are outside the base64url alphabet.
      query = "code=" + core::QueryEscape("not*base64!");
      break;
    // Each pass adds one more 'x' to the filler until the encoding's length is not a multiple of
    // 4. For example, a length of 42 gets two '=' to reach 44. This code never carries a
    // member_id.
    case AuthorizeMode::kPaddedCode: {
      // A payload whose length needs padding, in padded form.
      std::string filler, code;
      do {
        json::Writer w;
        w.BeginObject().Key("session_jwt").String(a.session_jwt).Key("code_challenge").String(challenge);
        code = core::Base64URLEncode(w.Key("filler").String(filler).EndObject().Take());
        filler += 'x';
      } while (code.size() % 4 == 0);
      while (code.size() % 4 != 0) code += '=';
      query = "code=" + core::QueryEscape(code);
      break;
    }
  }
  res.status = 302;
  // The query is appended after a '?' to the redirect_uri exactly as the client gave it.
  res.set_header("Location", redirect + "?" + query);
}

// Handlers are registered here so they exist before Start can be called.
FakePolicyService::FakePolicyService(std::string token) : token_(std::move(token)) { route(); }

void FakePolicyService::AddRule(FakeRule rule) {
  std::lock_guard lock(mu_);
  rules_[rule.id] = std::move(rule);
}

void FakePolicyService::AddRepository(FakeRepository repo) {
  std::lock_guard lock(mu_);
  repos_[repo.id] = std::move(repo);
}

void FakePolicyService::PushReply(CannedReply reply) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(reply));
}

void FakePolicyService::SetReplyForAll(std::optional<CannedReply> reply) {
  std::lock_guard lock(mu_);
  for_all_ = std::move(reply);
}

core::Error FakePolicyService::Start() { return server_.Start(); }

std::vector<SeenRequest> FakePolicyService::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<FakeRule> FakePolicyService::Rules() const {
  std::lock_guard lock(mu_);
  std::vector<FakeRule> out;
  for (const auto& [id, rule] : rules_) out.push_back(rule);
  return out;
}

void FakePolicyService::route() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // The ".*" pattern matches every path, so every request of these five methods reaches handle.
  server_.Http().Get(".*", handler).Post(".*", handler).Put(".*", handler).Delete(".*", handler);
  server_.Http().Patch(".*", handler);
}

void FakePolicyService::handle(const httplib::Request& req, httplib::Response& res) {
  // The front end's page is never answered by a canned reply.
  const bool front_end = req.path == "/cli-authorize";
  std::optional<CannedReply> canned;
  {
    std::lock_guard lock(mu_);
    // Every request is recorded, including front-end requests and those answered by a canned
    // reply, together with whether its bearer token matched.
    SeenRequest seen{req.method, req.target, req.body, req.get_header_value("Content-Type"),
                     req.get_header_value("Authorization") == "Bearer " + token_};
    seen_.push_back(seen);
    // The authorize page is excluded here so that it never uses up a queued reply meant for an API
    // request.
    if (front_end) {
      // answered below
    } else if (!queued_.empty()) {
      canned = std::move(queued_.front());
      queued_.pop_front();
    } else if (for_all_) {
      // This is copied, not moved, so the same reply answers each later request.
      canned = for_all_;
    }
  }
  if (front_end) return answerAuthorize(req, res);
  // A canned reply is sent without checking the token, so it answers even unauthenticated
  // requests.
  if (canned) return sendCanned(*canned, res);
  if (req.get_header_value("Authorization") != "Bearer " + token_) {
    res.status = 401;
    res.set_content(detailJson("Not authenticated"), "application/json");
    return;
  }
  answerFromStore(req, res);
}

void FakePolicyService::sendCanned(const CannedReply& reply, httplib::Response& res) {
  // WaitFor returns false when Stop comes first; the handler then returns without setting the
  // reply.
  if (reply.delay.count() > 0 && !server_.WaitFor(reply.delay)) return;
  res.status = reply.status;
  if (!reply.stall_body) {
    res.set_content(reply.body, reply.content_type);
    return;
  }
  std::string body = reply.body;
  // The declared length is 1024 bytes past the body, so the client keeps waiting for data. The
  // provider writes the body on its first call and then blocks until Stop; returning false ends
  // the response. With an empty body, the first call blocks at once. body is captured by value
  // because the provider runs after this handler has returned.
  res.set_content_provider(body.size() + 1024, reply.content_type,
                           [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset == 0 && !body.empty()) return sink.write(body.data(), body.size());
                             server_.WaitUntilStopped();
                             return false;
                           });
}

}  // namespace pelmisto::testing
