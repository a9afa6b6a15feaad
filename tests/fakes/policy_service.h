// A stand-in for the Pelmisto service's policy API: a real HTTP server on
// 127.0.0.1 (port chosen by the system) that serves the five operations the
// command-line application uses, from an in-memory store the test seeds.
//
//   GET    /api/policies/        200 {"policies":[...],"total":N}
//   POST   /api/policies/        201 the new rule (a policyCreateRequest body)
//   GET    /api/policies/<id>    200 the rule, or 404
//   PUT    /api/policies/<id>    200 the changed rule (members left out stay), or 404
//   DELETE /api/policies/<id>    200 {}, or 404
//
// It also stands in for the web front end's authorize page:
//
//   GET    /cli-authorize?code_challenge=C&code_challenge_method=S256&redirect_uri=U
//          302 to U with "code" (or "error" and "error_description"), as
//          SetAuthorize says; 400 when the method is not S256 or U is not
//          an http://127.0.0.1 callback
//
// Every API request must carry "Authorization: Bearer <token>" with the token
// given to the constructor, else 401 {"detail":"Not authenticated"}. A
// create without a name, or naming an unknown repository, gets 422 with a
// "detail". Rules are written with every member of a rule detail, in order.
//
// In-process use (unit tests):
//
//   pelmisto::testing::FakePolicyService svc("tok");
//   svc.AddRule({.id = "r1", .name = "No TODOs", .pmx_config = R"({"policy": {}})"});
//   ASSERT_FALSE(svc.Start());
//   setenv("PELMISTO_API_URL", svc.BaseUrl().c_str(), 1);
//   svc.PushReply({.status = 500});                     // the next request only
//   svc.PushReply({.status = 200, .body = "{\"policies\":", .stall_body = true});
//   ... svc.Requests() ...                              // what arrived, in order
//
// Canned replies are used one per request, in the order pushed; with none
// queued the store answers. `delay` holds the reply back; `stall_body` sends
// the header (with a Content-Length past the body) and the body given, then
// hangs until the service stops. Stop (or the destructor) wakes every hanging
// handler, so tests never wait on them.
//
// Out-of-process use (integration tests of the built binary): the program
// `fake_policy_service` (in PELMISTO_FAKES_DIR) takes
//   --token TOKEN           the accepted access token (required)
//   --seed FILE             a JSON file {"policies":[<rule>...]} to load
//   --repos FILE            a JSON file {"repositories":[{"id","name","owner"}...]}
//   --port-file FILE        where to write the port (also printed on stdout)
//   --status N --body TEXT  answer every request with this status and body
//   --delay-ms N            hold every reply back this long
//   --stall-body            send the header, then hang in the body
// It serves until its standard input reaches end of file (or it is killed).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "loopback_server.h"

namespace pelmisto::testing {

// A repository a rule may be scoped to.
struct FakeRepository {
  std::string id{};
  std::string name{};
  std::string owner{};
};

// One stored rule, written as the service's rule detail.
struct FakeRule {
  std::string id{};
  std::string name{};
  std::string substrate = "pmx";
  std::string description_from_user{};
  std::string notes_for_humans{};
  std::string enabled_status = "enabled";
  std::optional<std::string> pmx_config{};  // raw JSON text, sent as is; nullopt: member left out
  std::string created_at = "2024-01-01T00:00:00Z";
  std::string updated_at = "2024-01-01T00:00:00Z";
  std::optional<std::vector<FakeRepository>> policy_repositories{};  // nullopt: member left out
  std::int64_t violations_count = 0;
};

// A reply that replaces the store's answer to one request.
struct CannedReply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  bool stall_body = false;
};

// How the stand-in front end answers an authorize request.
enum class AuthorizeMode {
  kCode,            // a code for the challenge it was given
  kWrongChallenge,  // a code for another challenge
  kError,           // "error" and "error_description" instead of a code
  kMalformedCode,   // a code that is not base64
  kPaddedCode,      // a good code in padded base64
};

// The front end's behaviour (see SetAuthorize).
struct FakeAuthorize {
  AuthorizeMode mode = AuthorizeMode::kCode;
  std::string session_jwt{};        // the code's "session_jwt"
  std::string member_id{};          // the code's "member_id" (left out when empty)
  std::string error{};              // for kError
  std::string error_description{};  // for kError (left out when empty)
};

// The authorization code the front end builds: unpadded URL-safe base64 of
// {"session_jwt","code_challenge"[,"member_id"]}.
std::string MakeAuthCode(const std::string& session_jwt, const std::string& challenge,
                         const std::string& member_id = "");

// What the service saw of one request.
struct SeenRequest {
  std::string method;
  std::string path;  // the path as sent, query included
  std::string body;
  std::string content_type;
  bool bearer_ok = false;  // the Authorization header carried the right token
};

// The stand-in service; see the file comment.
class FakePolicyService {
 public:
  explicit FakePolicyService(std::string token);
  FakePolicyService(const FakePolicyService&) = delete;
  FakePolicyService& operator=(const FakePolicyService&) = delete;
  ~FakePolicyService() { Stop(); }

  // Stores `rule` (replacing one with the same id).
  void AddRule(FakeRule rule);
  // Makes a repository known to creates and updates.
  void AddRepository(FakeRepository repo);
  // Sets how /cli-authorize answers.
  void SetAuthorize(FakeAuthorize authorize);
  // Answers the next request that has no earlier canned reply with `reply`.
  void PushReply(CannedReply reply);
  // Answers every request with `reply` (after the queued ones); nullopt: the store answers.
  void SetReplyForAll(std::optional<CannedReply> reply);

  // Binds 127.0.0.1 on a system-chosen port and serves.
  core::Error Start();
  // Wakes hanging handlers, stops serving and joins; idempotent.
  void Stop() { server_.Stop(); }
  // The bound port.
  int Port() const { return server_.Port(); }
  // "http://127.0.0.1:<port>": the API base to hand to the client.
  std::string BaseUrl() const { return server_.BaseUrl(); }

  // The requests received so far, in arrival order.
  std::vector<SeenRequest> Requests() const;
  // The stored rules, in id order.
  std::vector<FakeRule> Rules() const;

 private:
  void route();
  void handle(const httplib::Request& req, httplib::Response& res);
  void answerFromStore(const httplib::Request& req, httplib::Response& res);
  void sendCanned(const CannedReply& reply, httplib::Response& res);
  void answerAuthorize(const httplib::Request& req, httplib::Response& res);

  std::string token_;
  mutable std::mutex mu_;
  std::map<std::string, FakeRule> rules_;
  std::map<std::string, FakeRepository> repos_;
  std::deque<CannedReply> queued_;
  std::optional<CannedReply> for_all_;
  FakeAuthorize authorize_;
  std::vector<SeenRequest> seen_;
  int next_id_ = 1;
  LoopbackServer server_;
};

// The rule detail JSON of `rule` (compact, members in the service's order).
std::string RuleJson(const FakeRule& rule);

// Reads rules from {"policies":[...]} (the list reply's shape).
core::Result<std::vector<FakeRule>> ParseRules(std::string_view json_text);

// Reads repositories from {"repositories":[...]}.
core::Result<std::vector<FakeRepository>> ParseRepositories(std::string_view json_text);

}  // namespace pelmisto::testing
