// The rules API client against the stand-in service on 127.0.0.1.
#include "cli/commands/rules_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "cli/commands/detail_value.h"
#include "policy_service.h"
#include "support/scoped_env.h"

namespace pelmisto::cli {
namespace {

using namespace std::chrono_literals;
using testing::CannedReply;
using testing::FakePolicyService;
using testing::FakeRule;

// The token every call sends; errorOf fails the test if any error text contains it, so a failure
// message that echoed the token would be caught.
constexpr const char* kToken = "tok-rules-s3cr3t";

// Starts the service that accepts kToken and points the client at it through PELMISTO_API_URL.
// Tests then either queue canned replies or let the service answer, and read back what it received
// through Requests().
class RulesAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start returns an error value, so ASSERT_FALSE means it started; on failure the test stops
    // before any URL is set.
    ASSERT_FALSE(svc_.Start());
    // The client reads its base URL from this variable on each call, so tests that later set a bad
    // URL or a trailing slash change it through the same env_.
    env_.Set("PELMISTO_API_URL", svc_.BaseUrl());
    svc_.AddRepository({"repo-1", "api", "acme"});
  }
  // The error text of a failed call, checked never to show the token.
  template <typename R>
  std::string errorOf(const R& got) {
    core::Error err;
    // For a plain core::Error the value is checked as is. For a result, a success returns "<ok>"
    // so that the caller's EXPECT_EQ shows a readable mismatch instead of reading error() from a
    // success.
    if constexpr (std::is_same_v<R, core::Error>) {
      err = got;
    } else {
      EXPECT_FALSE(got.ok());
      if (got.ok()) return "<ok>";
      err = got.error();
    }
    EXPECT_TRUE(err);
    // Holds for every failure the tests provoke, whatever the stage: no error text may contain the
    // token.
    EXPECT_EQ(err.Text().find(kToken), std::string::npos);
    return err.Text();
  }
  FakePolicyService svc_{kToken};
  test_support::ScopedEnv env_;
  // Most calls use this context; the cancellation test derives its own from it.
  core::Context ctx_ = core::Context::Background();
};

TEST_F(RulesAPITest, GetReadsEveryMemberAndKeepsTheConfigurationRaw) {
  // Irregular spacing, so equality below proves the configuration comes back byte for byte rather
  // than re-serialised.
  const std::string config = "{ \"policy\" : {\"a\": [1,  2]} }";
  svc_.AddRule({.id = "r1",
                .name = "No TODOs",
                .description_from_user = "d",
                .notes_for_humans = "n",
                .pmx_config = config,
                .created_at = "c",
                .updated_at = "u",
                .policy_repositories = std::vector<testing::FakeRepository>{{"repo-1", "api", "acme"}},
                .violations_count = 42});
  auto rule = getPolicy(ctx_, kToken, "r1");
  ASSERT_TRUE(rule.ok()) << rule.error().Text();
  EXPECT_EQ(rule->Name, "No TODOs");
  EXPECT_EQ(rule->DescriptionFromUser, "d");
  EXPECT_EQ(rule->NotesForHumans, "n");
  EXPECT_EQ(rule->PMXConfig, config);
  EXPECT_EQ(rule->CreatedAt, "c");
  EXPECT_EQ(rule->UpdatedAt, "u");
  // The repository list is optional; it is set here because the reply carried it, and stays unset
  // when a reply lacks it.
  ASSERT_TRUE(rule->PolicyRepositories);
  EXPECT_EQ(rule->PolicyRepositories->at(0).Owner, "acme");
  EXPECT_EQ(rule->ViolationsCount, 42);
  // Setup sends no request, so entry 0 is this GET.
  const auto seen = svc_.Requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/api/policies/r1");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_TRUE(seen.bearer_ok);
}

// An id is always one segment: '/', '?', '=', '#' and '%' are percent-encoded, and an id that is
// just ".." has its dots encoded too, while letters, digits and -_.~ pass unchanged. Dots inside a
// longer id stay, as in "x%2F..%2F..", since with its slashes encoded they cannot form a segment.
TEST_F(RulesAPITest, AnIdIsSentAsOneEscapedPathSegment) {
  struct Case {
    std::string id, path;
  };
  const Case cases[] = {
      {"a/b?c=d#e", "/api/policies/a%2Fb%3Fc%3Dd%23e"},
      {"..", "/api/policies/%2E%2E"},
      {"100%", "/api/policies/100%25"},
      {"Ab-_.~9", "/api/policies/Ab-_.~9"},
  };
  for (const auto& c : cases) {
    // No rule has these ids, so each call ends in a 404; only the recorded path is under test.
    EXPECT_EQ(errorOf(getPolicy(ctx_, kToken, c.id)), "rule not found") << c.id;
    EXPECT_EQ(svc_.Requests().back().path, c.path);
  }
  EXPECT_EQ(errorOf(deletePolicy(ctx_, kToken, "x/../..")), "rule not found");
  EXPECT_EQ(svc_.Requests().back().path, "/api/policies/x%2F..%2F..");
}

TEST_F(RulesAPITest, RequestBodies) {
  auto created = createPolicy(ctx_, kToken,
                              {.Name = "N",
                               .Substrate = "pmx",
                               .EnabledStatus = "enabled",
                               .RepositoryIDs = std::vector<std::string>{"repo-1"}});
  ASSERT_TRUE(created.ok()) << created.error().Text();
  // Create leaves out text fields that are empty, but always writes repository_ids, as null when
  // no list is given.
  EXPECT_EQ(svc_.Requests().back().body,
            R"({"name":"N","substrate":"pmx","enabled_status":"enabled","repository_ids":["repo-1"]})");
  EXPECT_EQ(encodeCreateRequest({.Name = "N", .Substrate = "s", .Description = "d"}),
            R"({"name":"N","substrate":"s","description_from_user":"d","repository_ids":null})");

  // Update sends only the fields that are set, so this PUT carries the status alone.
  policyUpdateRequest only_status;
  only_status.EnabledStatus = "disabled";
  auto updated = updatePolicy(ctx_, kToken, created->ID, only_status);
  ASSERT_TRUE(updated.ok()) << updated.error().Text();
  EXPECT_EQ(svc_.Requests().back().method, "PUT");
  EXPECT_EQ(svc_.Requests().back().body, R"({"enabled_status":"disabled"})");
  EXPECT_EQ(updated->EnabledStatus, "disabled");
  // Being set is what counts, not content: an empty name is sent, and an empty string stays in the
  // id list.
  EXPECT_EQ(encodeUpdateRequest({.Name = "", .RepositoryIDs = {"a", "", "b"}}),
            R"({"name":"","repository_ids":["a","","b"]})");
}

// Create accepts 200 and 201; get and delete accept only 200, so a 201 or 204 there is an error.
// Any rejected status gives "unexpected response status N: " followed by the raw body, empty or
// not.
TEST_F(RulesAPITest, AcceptedStatuses) {
  const std::string rule = R"({"id":"r9","name":"N"})";
  svc_.PushReply({.status = 200, .body = rule});
  EXPECT_TRUE(createPolicy(ctx_, kToken, {.Name = "N"}).ok());
  svc_.PushReply({.status = 201, .body = rule});
  EXPECT_TRUE(createPolicy(ctx_, kToken, {.Name = "N"}).ok());
  svc_.PushReply({.status = 202, .body = rule});
  EXPECT_EQ(errorOf(createPolicy(ctx_, kToken, {.Name = "N"})), "unexpected response status 202: " + rule);
  svc_.PushReply({.status = 201, .body = rule});
  EXPECT_EQ(errorOf(getPolicy(ctx_, kToken, "r9")), "unexpected response status 201: " + rule);
  svc_.PushReply({.status = 204});
  EXPECT_EQ(errorOf(deletePolicy(ctx_, kToken, "r9")), "unexpected response status 204: ");
  svc_.PushReply({.status = 200, .body = "not json"});
  EXPECT_FALSE(deletePolicy(ctx_, kToken, "r9"));  // a delete's body is not read
}

TEST_F(RulesAPITest, StatusTexts) {
  struct Case {
    int status;
    std::string body, text;
  };
  // 401, 403 and 404 have fixed texts; any 5xx gives one generic text whatever the body. For 422,
  // a "detail" key, matched in any case, is printed as is when a string, or formatted with keys
  // sorted, null as <nil> and numbers in shortest form. When detail is null, the body is not JSON
  // or is not an object, the raw body follows instead.
  const Case cases[] = {
      {401, "{}", "authentication required - run 'pelmisto login' first"},
      {403, "{}", "access denied - you may not have permission"},
      {404, "{}", "rule not found"},
      {502, "<html>", "Pelmisto API error - try again later"},
      {500, "", "Pelmisto API error - try again later"},
      {409, "taken", "unexpected response status 409: taken"},
      {422, R"({"detail":"Name taken"})", "validation error: Name taken"},
      {422, R"({"detail":[{"msg":"field required","type":"missing"}]})",
       "validation error: [map[msg:field required type:missing]]"},
      {422, R"({"DETAIL":{"b":[1,null,true],"a":{"z":1e6,"y":0.00001}}})",
       "validation error: map[a:map[y:1e-05 z:1e+06] b:[1 <nil> true]]"},
      {422, R"({"detail":null})", R"(validation error: {"detail":null})"},
      {422, "not json", "validation error: not json"},
      {422, "[1]", "validation error: [1]"},
      {422, "", "validation error: "},
  };
  for (const auto& c : cases) {
    svc_.PushReply({.status = c.status, .body = c.body});
    EXPECT_EQ(errorOf(getPolicy(ctx_, kToken, "r")), c.text) << c.status << " " << c.body;
  }
}

// Shortest digits that give back the same double, in plain form while the decimal exponent lies
// between -4 and 5, else in exponent form with at least two exponent digits. So 999999 (exponent
// 5) stays plain but 1e6 (exponent 6) is "1e+06", and 0.0001 stays plain but 0.00001 is "1e-05".
TEST(DetailValueTest, NumbersInTheirShortestForm) {
  struct Case {
    double d;
    std::string text;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-1e-7, "-1e-07"},
      {1e100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDetailNumber(c.d), c.text) << c.text;
  // With a repeated key the last value wins.
  EXPECT_EQ(FormatDetailValue(R"({"a":1,"a":2})"), "map[a:2]");
  // An integer beyond the exact range of a double is read as a double and printed in the same
  // shortest form.
  EXPECT_EQ(FormatDetailValue("12345678901234567890"), "1.2345678901234567e+19");
  // Unparsable JSON gives nullopt, which is when a 422 text falls back to the raw body.
  EXPECT_EQ(FormatDetailValue("{"), std::nullopt);
}

// Decoding errors keep the decoder's own message after "failed to parse response: ". A fractional
// number in the integer violations_count fails rather than being truncated.
TEST_F(RulesAPITest, UnreadableRepliesAreParseFailures) {
  struct Case {
    std::string body, text;
  };
  const Case cases[] = {
      {"[]", "failed to parse response: json: cannot unmarshal array into value of type apiPolicyDetail"},
      {"nope", "failed to parse response: invalid character 'o' in literal null (expecting 'u')"},
      {R"({"violations_count":2.5})",
       "failed to parse response: json: cannot unmarshal number 2.5 into field apiPolicyDetail.violations_count of "
       "type int64"},
  };
  for (const auto& c : cases) {
    svc_.PushReply({.status = 200, .body = c.body});
    EXPECT_EQ(errorOf(getPolicy(ctx_, kToken, "r")), c.text) << c.body;
  }
  // An empty object is a valid reply: missing strings stay empty, the count is zero and the
  // repository list unset.
  svc_.PushReply({.status = 200, .body = "{}"});
  auto empty = getPolicy(ctx_, kToken, "r");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->ID, "");
  EXPECT_FALSE(empty->PolicyRepositories);
  // writePolicyDetail writes every field in a fixed order; the unset configuration and repository
  // list appear as null rather than being left out.
  core::json::Writer w;
  writePolicyDetail(w, *empty);
  EXPECT_EQ(w.Take(),
            R"({"id":"","name":"","substrate":"","description_from_user":"","notes_for_humans":"",)"
            R"("enabled_status":"","pmx_config":null,"created_at":"","updated_at":"","policy_repositories":null,)"
            R"("violations_count":0})");
}

// The prefix names the stage that failed. A body that stops midway is a read failure, headers that
// never arrive within the limit mean the API was not reached, and an unparsable base URL fails
// before sending. Timeout texts name the method, the quoted URL and the limit.
TEST_F(RulesAPITest, TransportFailures) {
  // A limit that leaves the headers ample time even on a loaded machine, so
  // that it is the body that runs it out.
  svc_.PushReply({.status = 200, .body = R"({"id":)", .stall_body = true});
  // A client passed as the last argument replaces the default one for that call.
  auto patient = core::NewHttpClient({.timeout = 3s});
  EXPECT_EQ(errorOf(getPolicy(ctx_, kToken, "r", patient.get())),
            "failed to read response: Get \"" + svc_.BaseUrl() + "/api/policies/r\": timeout exceeded (limit 3s)");
  auto client = core::NewHttpClient({.timeout = 300ms});
  svc_.PushReply({.status = 200, .body = "{}", .delay = 10s});
  EXPECT_EQ(
      errorOf(getPolicy(ctx_, kToken, "r", client.get())),
      "failed to reach Pelmisto API: Get \"" + svc_.BaseUrl() + "/api/policies/r\": timeout exceeded (limit 300ms)");
  env_.Set("PELMISTO_API_URL", "http://[bad");
  // Only the prefix is checked; the rest comes from the URL parser.
  EXPECT_EQ(errorOf(getPolicy(ctx_, kToken, "r")).rfind("failed to create request: ", 0), 0u);
}

TEST_F(RulesAPITest, TheCommandsContextEndingEndsEveryOperation) {
  // The command's context ends (an ending signal) while the service holds
  // back its reply; the limit is far away.
  struct Case {
    std::string request;  // as the failure names it
    std::function<core::Error(const core::Context&)> call;
  };
  // Reduces each result to its error so that all four calls fit one signature; deletePolicy
  // already returns an Error.
  auto errorOnly = [](const auto& result) { return result.ok() ? core::Error() : result.error(); };
  const Case cases[] = {
      {"Get \"" + svc_.BaseUrl() + "/api/policies/r1\"",
       [&](const core::Context& ctx) { return errorOnly(getPolicy(ctx, kToken, "r1")); }},
      {"Post \"" + svc_.BaseUrl() + "/api/policies/\"",
       [&](const core::Context& ctx) { return errorOnly(createPolicy(ctx, kToken, {.Name = "N"})); }},
      {"Put \"" + svc_.BaseUrl() + "/api/policies/r1\"",
       [&](const core::Context& ctx) { return errorOnly(updatePolicy(ctx, kToken, "r1", {.Name = "N"})); }},
      {"Delete \"" + svc_.BaseUrl() + "/api/policies/r1\"",
       [&](const core::Context& ctx) { return deletePolicy(ctx, kToken, "r1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The 20s delay outlasts the test, so only the cancel can end the call.
    svc_.PushReply({.status = 200, .body = "{}", .delay = 20s});
    // The count before the call tells the thread when this call's request has arrived.
    const size_t asked = svc_.Requests().size();
    auto [ctx, cancel] = core::WithCancel(ctx_);
    // Cancels only once the service has recorded the request, so the cancel lands while the call
    // waits for the reply, not before it is sent.
    std::thread signal([&, cancel = cancel] {
      while (svc_.Requests().size() == asked) std::this_thread::sleep_for(5ms);  // polls the service's record
      cancel();
    });
    const core::Error err = c.call(ctx);
    // Joined before the checks so that the thread never outlives this iteration's cancel and
    // counter.
    signal.join();
    EXPECT_EQ(errorOf(err), "failed to reach Pelmisto API: " + c.request + ": context canceled");
    // The cause is wrapped rather than flattened, so callers can test for cancellation with
    // ErrorIs instead of matching text.
    EXPECT_TRUE(core::ErrorIs(err, core::Canceled()));
  }
}

// The base URL is joined to "/api/..." without trimming, so a trailing slash yields a doubled
// slash in the path.
TEST_F(RulesAPITest, ABaseEndingInASlashKeepsTheDoubleSlash) {
  env_.Set("PELMISTO_API_URL", svc_.BaseUrl() + "/");
  (void)getPolicy(ctx_, kToken, "r");
  EXPECT_EQ(svc_.Requests().back().path, "//api/policies/r");
}

}  // namespace
}  // namespace pelmisto::cli
