/*
 * Checks fetchPolicies against a FakePolicyService started in SetUp, with PELMISTO_API_URL pointed
 * at it. It covers a successful listing that keeps raw configurations byte for byte, the meaning
 * of various 200 bodies, the mapping of each status to a message, timeouts while reading headers
 * and body, a closed port, base URL joining and cancellation. It also covers GetAPIBaseURL and
 * isActivePolicy. Every error goes through errorText, which also checks that the token never
 * appears in the message.
 */
#include "cli/commands/policy_fetch.h"

#include <gtest/gtest.h>

#include <thread>

#include "cli/utils/api_base.h"
#include "policy_service.h"
#include "support/scoped_env.h"

namespace pelmisto::cli {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;
using testing::CannedReply;
using testing::FakePolicyService;
using testing::FakeRule;

// errorText searches each error text for this exact value.
constexpr const char* kToken = "tok-s3cr3t-value";

class FetchPoliciesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(svc_.Start());
    // Start has to succeed before BaseUrl can be read. The variable is held in the fixture so it
    // stays set for the whole test.
    api_url_.emplace("PELMISTO_API_URL", svc_.BaseUrl());
  }

  // The fetch's error text, checked never to show the token.
  std::string errorText(const core::Result<PolicyList>& got) {
    EXPECT_FALSE(got.ok());
    // On success the EXPECT above has already failed, and an empty string is returned so the
    // caller's comparison fails as well.
    if (got.ok()) return "";
    EXPECT_EQ(got.error().Text().find(kToken), std::string::npos);
    return got.error().Text();
  }

  FakePolicyService svc_{kToken};
  std::optional<ScopedEnv> api_url_;
  core::Context ctx_ = core::Context::Background();
};

TEST_F(FetchPoliciesTest, ListsPoliciesWithRawConfigurationsKeptByteForByte) {
  const std::string config = "{ \"policy\" :{\"version\":\"1\",\n \"actions\": [ ]} , \"note\":\"a  b\\u00e9\"}";
  svc_.AddRule({.id = "a",
                .name = "With config",
                .pmx_config = config,
                .policy_repositories = std::vector<testing::FakeRepository>{{"r1", "app", "acme"}}});
  svc_.AddRule({.id = "b",
                .name = "Null config",
                .enabled_status = "disabled",
                .pmx_config = "null",
                .policy_repositories = std::vector<testing::FakeRepository>{}});
  // Rule c has neither field. It comes back with an empty PMXConfig and no repository list, which
  // sets it apart from b's "null" and empty list.
  svc_.AddRule({.id = "c", .name = "No config"});

  auto got = fetchPolicies(ctx_, kToken);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_TRUE(got->given);
  const apiPolicy& a = (*got)[0];
  EXPECT_EQ(a.ID, "a");
  EXPECT_EQ(a.Name, "With config");
  // a sets no status, and the fake's default comes back as "enabled".
  EXPECT_EQ(a.EnabledStatus, "enabled");
  EXPECT_EQ(a.PMXConfig, config);
  ASSERT_TRUE(a.PolicyRepositories.has_value());
  ASSERT_EQ(a.PolicyRepositories->size(), 1u);
  EXPECT_EQ((*a.PolicyRepositories)[0].Owner, "acme");
  EXPECT_EQ((*a.PolicyRepositories)[0].Name, "app");
  EXPECT_EQ((*got)[1].PMXConfig, "null");
  EXPECT_EQ((*got)[1].EnabledStatus, "disabled");
  ASSERT_TRUE((*got)[1].PolicyRepositories.has_value());
  EXPECT_TRUE((*got)[1].PolicyRepositories->empty());
  EXPECT_EQ((*got)[2].PMXConfig, "");
  EXPECT_FALSE((*got)[2].PolicyRepositories.has_value());

  auto seen = svc_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/policies/");
  // bearer_ok records that the service saw the right token. The content type is sent as JSON even
  // on a GET with no body.
  EXPECT_TRUE(seen[0].bearer_ok);
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(FetchPoliciesTest, ReplyBodiesOf200) {
  struct Case {
    std::string body;
    size_t count;
    bool given;
  };
  // A missing or null list, or a null body, gives given false, while [] gives true. Key matching
  // ignores case and unknown fields are ignored. When "ID" and "Id" both appear, the later one
  // wins, hence "y".
  const std::vector<Case> cases = {
      {"{}", 0, false},
      {R"({"policies":null,"total":0})", 0, false},
      {R"({"policies":[],"total":0})", 0, true},
      {R"({"POLICIES":[{"ID":"x","Id":"y"}],"extra":true})", 1, true},
      {"null", 0, false},
  };
  for (const auto& c : cases) {
    // Each queued reply answers the next request, so every case is paired with one fetch.
    svc_.PushReply({.status = 200, .body = c.body});
    auto got = fetchPolicies(ctx_, kToken);
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().Text();
    EXPECT_EQ(got->size(), c.count) << c.body;
    EXPECT_EQ(got->given, c.given) << c.body;
    if (c.count == 1) {
      EXPECT_EQ((*got)[0].ID, "y");
    }
  }
}

TEST_F(FetchPoliciesTest, StatusTable) {
  struct Case {
    int status;
    std::string body, error;
  };
  // 401, 403 and 5xx map to fixed messages. Any other non-200 status, including 201, 204 and 302,
  // reports the status with the raw body. On 200, parse errors keep the parser's wording; "not
  // json" fails on 'o' because 'n' began a null.
  const std::vector<Case> cases = {
      {401, R"({"detail":"x"})", "authentication required - run 'pelmisto login' first"},
      {403, "no", "access denied - you may not have permission"},
      {500, "boom", "Pelmisto API error - try again later"},
      {502, "<html>bad gateway</html>", "Pelmisto API error - try again later"},
      {201, R"({"policies":[]})", R"(unexpected response status 201: {"policies":[]})"},
      {204, "", "unexpected response status 204: "},
      {404, "not here", "unexpected response status 404: not here"},
      {302, "", "unexpected response status 302: "},
      {200, "not json", "failed to parse policies response: invalid character 'o' in literal null (expecting 'u')"},
      {200, "<html>", "failed to parse policies response: invalid character '<' looking for beginning of value"},
      {200, "", "failed to parse policies response: unexpected end of JSON input"},
      {200, "[]",
       "failed to parse policies response: json: cannot unmarshal array into value of type apiPoliciesResponse"},
      {200, R"({"policies":{}})",
       "failed to parse policies response: json: cannot unmarshal object into field apiPoliciesResponse.policies of "
       "type []apiPolicy"},
      {200, R"({"policies":[{"id":7}]})",
       "failed to parse policies response: json: cannot unmarshal number into field apiPolicy.id of type string"},
      {200, R"({"policies":[],"total":"3"})",
       "failed to parse policies response: json: cannot unmarshal string into field apiPoliciesResponse.total of "
       "type int64"},
  };
  for (const auto& c : cases) {
    svc_.PushReply({.status = c.status, .body = c.body});
    EXPECT_EQ(errorText(fetchPolicies(ctx_, kToken)), c.error) << c.status << " " << c.body;
  }
}

TEST_F(FetchPoliciesTest, WrongTokenIsRefusedByTheService) {
  EXPECT_EQ(errorText(fetchPolicies(ctx_, "other-token")), "authentication required - run 'pelmisto login' first");
  EXPECT_FALSE(svc_.Requests().at(0).bearer_ok);
}

TEST_F(FetchPoliciesTest, StalledBodyPastTheLimitIsAReadFailure) {
  // The limit leaves the headers ample time to arrive on a loaded machine, so
  // that it is the body that runs it out.
  svc_.PushReply({.status = 200, .body = R"({"policies":[)", .stall_body = true});
  // The headers arrive at once and the body then stalls, so the 3s limit runs out while the body
  // is being read.
  auto client = core::NewHttpClient({.timeout = 3s});
  EXPECT_EQ(errorText(fetchPolicies(ctx_, kToken, *client)),
            "failed to read response body: Get \"" + svc_.BaseUrl() + "/api/policies/\": timeout exceeded (limit 3s)");
}

TEST_F(FetchPoliciesTest, NoReplyWithinTheLimitIsUnreachable) {
  // The reply is held back 10s against a 300ms limit, so no headers arrive and the error reads
  // "failed to reach" instead.
  svc_.PushReply({.status = 200, .body = "{}", .delay = 10s});
  auto client = core::NewHttpClient({.timeout = 300ms});
  EXPECT_EQ(errorText(fetchPolicies(ctx_, kToken, *client)), "failed to reach Pelmisto API: Get \"" + svc_.BaseUrl() +
                                                                 "/api/policies/\": timeout exceeded (limit 300ms)");
}

TEST_F(FetchPoliciesTest, ClosedPortIsUnreachable) {
  std::string base = svc_.BaseUrl();
  // The base URL is read before Stop. The tail of the error depends on the OS, so only the prefix
  // is checked.
  svc_.Stop();
  std::string text = errorText(fetchPolicies(ctx_, kToken));
  EXPECT_EQ(text.rfind("failed to reach Pelmisto API: Get \"" + base + "/api/policies/\": ", 0), 0u) << text;
}

TEST_F(FetchPoliciesTest, BaseWithTrailingSlashIsUsedUnchanged) {
  ScopedEnv slash("PELMISTO_API_URL", svc_.BaseUrl() + "/");
  // The trailing slash is kept, which gives the path "//api/policies/". The fake answers that path
  // with 404, so the error reports the status and body.
  EXPECT_EQ(errorText(fetchPolicies(ctx_, kToken)), "unexpected response status 404: {\"detail\":\"Not Found\"}");
  ASSERT_EQ(svc_.Requests().size(), 1u);
  EXPECT_EQ(svc_.Requests()[0].path, "//api/policies/");
}

TEST_F(FetchPoliciesTest, UnusableBaseFailsBeforeSending) {
  ScopedEnv bad("PELMISTO_API_URL", "not a url");
  // The request cannot even be built, so nothing reaches the service.
  EXPECT_EQ(errorText(fetchPolicies(ctx_, kToken))
                .rfind("failed to create HTTP request: Get \"not a url/api/policies/\": ", 0),
            0u);
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(FetchPoliciesTest, TheCommandsContextEndingEndsTheExchange) {
  // The command's context ends (an ending signal) while the service holds
  // back its reply; the limit is far away.
  svc_.PushReply({.status = 200, .body = "{}", .delay = 20s});
  auto [ctx, cancel] = core::WithCancel(ctx_);
  // Waits until the service has recorded the request, so the cancel comes mid-exchange and not
  // before sending.
  std::thread signal([&, cancel = cancel] {
    while (svc_.Requests().empty()) std::this_thread::sleep_for(5ms);  // polls the service's record
    cancel();
  });
  auto got = fetchPolicies(ctx, kToken);
  signal.join();
  EXPECT_EQ(errorText(got),
            "failed to reach Pelmisto API: Get \"" + svc_.BaseUrl() + "/api/policies/\": context canceled");
  if (!got.ok()) {
    // The error wraps core::Canceled, so ErrorIs still finds it under the added text.
    EXPECT_TRUE(core::ErrorIs(got.error(), core::Canceled()));
  }
}

TEST(GetAPIBaseURL, VariableWhenSetAndNotEmpty) {
  {
    // nullopt unsets the variable, and an empty value is treated the same way.
    ScopedEnv unset("PELMISTO_API_URL", std::nullopt);
    EXPECT_EQ(GetAPIBaseURL(), kDefaultAPIBaseURL);
  }
  {
    ScopedEnv empty("PELMISTO_API_URL", "");
    EXPECT_EQ(GetAPIBaseURL(), kDefaultAPIBaseURL);
  }
  ScopedEnv set("PELMISTO_API_URL", "http://127.0.0.1:9/base/");
  // A set value is returned as it is, trailing slash included.
  EXPECT_EQ(GetAPIBaseURL(), "http://127.0.0.1:9/base/");
  EXPECT_EQ(kDefaultAPIBaseURL.substr(0, 8), "https://");
  // No trailing slash, so appending "/api/policies/" gives a single slash.
  EXPECT_NE(kDefaultAPIBaseURL.back(), '/');
}

TEST(ActivePolicy, EnabledExactlyWithAConfiguration) {
  struct Case {
    std::string status, config;
    bool active;
  };
  // Active only for the exact, case-sensitive "enabled" with a configuration that is neither empty
  // nor "null". "[]" counts, and "enabled " with a trailing space does not.
  const std::vector<Case> cases = {
      {"enabled", R"({"policy":{}})", true},
      {"enabled", "{}", true},
      {"enabled", "[]", true},
      {"enabled", "null", false},
      {"enabled", "", false},
      {"Enabled", "{}", false},
      {"ENABLED", "{}", false},
      {"disabled", "{}", false},
      {"enabled ", "{}", false},
      {"", "{}", false},
  };
  for (const auto& c : cases) {
    apiPolicy p;
    p.EnabledStatus = c.status;
    p.PMXConfig = c.config;
    EXPECT_EQ(isActivePolicy(p), c.active) << "'" << c.status << "' " << c.config;
  }
}

}  // namespace
}  // namespace pelmisto::cli
