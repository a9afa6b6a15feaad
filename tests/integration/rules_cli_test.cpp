// `pelmisto rules` through the built binary against the stand-in service.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_support.h"

namespace pelmisto::testing {
namespace {

namespace fs = std::filesystem;

const std::string kNotAuthText = "\n  Error: Not authenticated. Run 'pelmisto login' first.\n\n";
const std::string kNotAuthJson =
    "{\n  \"error\": \"Not authenticated. Run 'pelmisto login' first.\",\n  \"success\": false\n}\n";

class RulesCliTest : public CliTest {
 protected:
  void SetUp() override {
    StartService();
    env_.Set("PELMISTO_TOKEN", kToken);
    service_.AddRepository({"repo-1", "api", "acme"});
    service_.AddRepository({"repo-2", "web", "acme"});
  }
  // Two active rules (one scoped to two repositories) and a disabled one.
  void addRules() {
    FakeRule scoped = Rule("r1", "No TODOs", RegexConfig("TODO", "todo"));
    scoped.policy_repositories = std::vector<FakeRepository>{{"repo-1", "api", "acme"}, {"repo-2", "web", "acme"}};
    service_.AddRule(scoped);
    FakeRule everywhere = Rule("r2", "Everywhere", RegexConfig("x", "x"));
    everywhere.policy_repositories = std::vector<FakeRepository>{};
    service_.AddRule(everywhere);
    FakeRule off = Rule("r3", "Off", RegexConfig("x", "x"));
    off.enabled_status = "disabled";
    service_.AddRule(off);
  }
  fs::path cachePath() const { return home_ / ".pelmisto" / "policies.json"; }
  std::string lastPath() const { return service_.Requests().back().path; }
};

TEST_F(RulesCliTest, ListFetchesWhenThereIsNoCacheThenUsesTheCache) {
  addRules();
  const std::string text =
      "\n  2 active rule(s):\n\n    \u2022 No TODOs \u2192 acme/api, acme/web\n    \u2022 Everywhere \u2192 all "
      "repos\n\n";
  auto r = Run({"rules"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, text);
  EXPECT_TRUE(fs::exists(cachePath()));
  ASSERT_EQ(service_.Requests().size(), 1u);
  // From the cache now: the service is not asked again.
  EXPECT_EQ(Run({"rules", "list"}).out, text);
  EXPECT_EQ(service_.Requests().size(), 1u);
  auto json = Run({"rules", "--json", "list"});
  EXPECT_EQ(json.out,
            "{\n  \"rules\": [\n    {\n      \"id\": \"r1\",\n      \"name\": \"No TODOs\",\n      \"status\": "
            "\"enabled\",\n      \"repos\": [\n        \"acme/api\",\n        \"acme/web\"\n      ]\n    },\n    {\n"
            "      \"id\": \"r2\",\n      \"name\": \"Everywhere\",\n      \"status\": \"enabled\"\n    }\n  ],\n"
            "  \"total\": 2\n}\n");
  EXPECT_EQ(Run({"rules", "--json"}).out, json.out);
  EXPECT_EQ(Run({"rules", ""}).out, text);
}

TEST_F(RulesCliTest, ListWithoutActiveRules) {
  // An empty cache: the time it was written, in its own offset.
  WritePolicyCache(home_, R"({"fetched_at": "2026-03-07T09:05:59+05:30", "policies": []})");
  env_.Unset("PELMISTO_TOKEN");
  auto r = Run({"rules", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\n  No active rules (cached Mar 7 09:05).\n  Create rules at https://pelmisto.com or run 'pelmisto sync' "
            "to refresh.\n\n");
  EXPECT_EQ(Run({"rules", "list", "--json"}).out, "{\n  \"rules\": null,\n  \"total\": 0\n}\n");

  // A token, no cache and a failing service: no time to show.
  fs::remove(cachePath());
  env_.Set("PELMISTO_TOKEN", kToken);
  service_.SetReplyForAll(CannedReply{.status = 500});
  auto failing = Run({"rules"});
  EXPECT_EQ(failing.status, 0);
  EXPECT_EQ(failing.out,
            "\n  No active rules.\n  Create rules at https://pelmisto.com or run 'pelmisto sync' to refresh.\n\n");
}

TEST_F(RulesCliTest, ListWithoutTokenOrCache) {
  env_.Unset("PELMISTO_TOKEN");
  auto text = Run({"rules"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "\n  No cached rules. Run 'pelmisto sync' first or log in.\n\n");
  auto json = Run({"rules", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out,
            "{\n  \"error\": \"No cached rules. Run 'pelmisto sync' first or log in.\",\n  \"success\": false\n}\n");
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(RulesCliTest, UnknownSubcommands) {
  struct Case {
    std::vector<std::string> args;
    std::string word;
  };
  const Case cases[] = {{{"rules", "LIST"}, "\"LIST\""},
                        {{"rules", "--name", "X", "create"}, "\"X\""},
                        {{"rules", "--json", "nope"}, "\"nope\""}};
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pelmisto rules: unknown subcommand " + c.word +
                         "\n\nUsage: pelmisto rules [list|create|get|update|delete]\n");
  }
}

TEST_F(RulesCliTest, CreateSendsTheRuleAndShowsTheReply) {
  auto r = Run({"rules", "create", "--name", "No TODOs", "--repos", "repo-1, repo-2", "--description=Keep it clean"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n  Created rule: No TODOs (rule-1)\n\n");
  EXPECT_EQ(service_.Requests().back().body,
            R"({"name":"No TODOs","substrate":"pmx","description_from_user":"Keep it clean",)"
            R"("enabled_status":"enabled","repository_ids":["repo-1","repo-2"]})");

  auto json = Run({"rules", "create", "--name", "<b>", "--repos", "repo-1", "--substrate=", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(
      json.out,
      "{\n  \"rule\": {\n    \"id\": \"rule-2\",\n    \"name\": \"\\u003cb\\u003e\",\n    \"substrate\": "
      "\"pmx\",\n    \"description_from_user\": \"\",\n    \"notes_for_humans\": \"\",\n    \"enabled_status\": "
      "\"enabled\",\n    \"pmx_config\": null,\n    \"created_at\": \"2024-01-01T00:00:00Z\",\n    \"updated_at\": "
      "\"2024-01-01T00:00:00Z\",\n    \"policy_repositories\": [\n      {\n        \"id\": \"repo-1\",\n        "
      "\"name\": \"api\",\n        \"owner\": \"acme\"\n      }\n    ],\n    \"violations_count\": 0\n  },\n  "
      "\"success\": true\n}\n");
}

TEST_F(RulesCliTest, CreateSplitsTheReposAndKeepsEmptyItems) {
  auto r = Run({"rules", "create", "--name", "N", "--repos", " a , ,b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(service_.Requests().back().body,
            R"({"name":"N","substrate":"pmx","enabled_status":"enabled","repository_ids":["a","","b"]})");
  EXPECT_EQ(r.err, "\n  Error: validation error: Unknown repository: a\n\n");
}

TEST_F(RulesCliTest, CreateTakesAnOptionWordAsAValue) {
  auto r = Run({"rules", "create", "--name", "--json", "--repos", "repo-1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"name\": \"--json\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"success\": true"), std::string::npos);
}

TEST_F(RulesCliTest, ValidationDetailsArePrintedAsPlainValues) {
  service_.PushReply({.status = 422,
                      .body = R"({"detail":[{"type":"missing","msg":"field required","loc":["body",)"
                              R"("name"],"ctx":null,"n":1000000}]})"});
  auto r = Run({"rules", "create", "--name", "N", "--repos", "repo-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "\n  Error: validation error: [map[ctx:<nil> loc:[body name] msg:field required n:1e+06 type:missing]]\n\n");
}

TEST_F(RulesCliTest, GetShowsTheRule) {
  addRules();
  auto r = Run({"rules", "get", "r1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\n  Rule: No TODOs\n  ID: r1\n  Status: enabled\n  Substrate: pmx\n  Repos: acme/api, acme/web\n"
            "  Violations: 0\n  Created: 2024-01-01T00:00:00Z\n\n");
  FakeRule described = Rule("r4", "Described", std::nullopt);
  described.description_from_user = "Why";
  described.created_at = "";
  described.violations_count = 7;
  service_.AddRule(described);
  EXPECT_EQ(Run({"rules", "get", "--json", "r4"}).out,
            "{\n  \"id\": \"r4\",\n  \"name\": \"Described\",\n  \"substrate\": \"pmx\",\n  \"description_from_user\": "
            "\"Why\",\n  \"notes_for_humans\": \"\",\n  \"enabled_status\": \"enabled\",\n  \"pmx_config\": null,\n  "
            "\"created_at\": \"\",\n  \"updated_at\": \"2024-01-01T00:00:00Z\",\n  \"policy_repositories\": null,\n  "
            "\"violations_count\": 7\n}\n");
  EXPECT_EQ(Run({"rules", "get", "r4"}).out,
            "\n  Rule: Described\n  ID: r4\n  Status: enabled\n  Substrate: pmx\n  Description: Why\n"
            "  Repos: all repos\n  Violations: 7\n\n");
}

TEST_F(RulesCliTest, AnIdReachesTheServiceAsOneEscapedSegment) {
  auto r = Run({"rules", "get", "a/b?c=d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastPath(), "/api/policies/a%2Fb%3Fc%3Dd");
  EXPECT_EQ(r.err, "\n  Error: rule not found\n\n");
  auto del = Run({"rules", "delete", "../x", "--json"});
  EXPECT_EQ(lastPath(), "/api/policies/..%2Fx");
  EXPECT_EQ(del.out, "{\n  \"error\": \"rule not found\",\n  \"success\": false\n}\n");
  Run({"rules", "get", "-x"});
  EXPECT_EQ(lastPath(), "/api/policies/-x");
}

TEST_F(RulesCliTest, UpdateSendsOnlyWhatWasAsked) {
  addRules();
  auto r = Run({"rules", "update", "--name", "Renamed", "r2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n  Updated rule: Renamed (r2)\n\n");
  EXPECT_EQ(lastPath(), "/api/policies/r2");
  EXPECT_EQ(service_.Requests().back().body, R"({"name":"Renamed"})");

  auto both = Run({"rules", "update", "r2", "--enable", "--disable", "--json"});
  EXPECT_EQ(both.status, 0);
  EXPECT_EQ(service_.Requests().back().body, R"({"enabled_status":"disabled"})");
  EXPECT_NE(both.out.find("\"enabled_status\": \"disabled\""), std::string::npos);

  Run({"rules", "update", "r2", "--repos", "repo-1,repo-2", "--description", "D"});
  EXPECT_EQ(service_.Requests().back().body, R"({"description_from_user":"D","repository_ids":["repo-1","repo-2"]})");
}

TEST_F(RulesCliTest, DeleteAsksNothingAndEchoesTheId) {
  addRules();
  auto r = Run({"rules", "delete", "r3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n  Deleted rule r3.\n\n");
  EXPECT_EQ(service_.Requests().back().method, "DELETE");
  service_.AddRule(Rule("r3", "Back", std::nullopt));
  EXPECT_EQ(Run({"rules", "delete", "--json", "r3"}).out,
            "{\n  \"message\": \"Rule r3 deleted.\",\n  \"success\": true\n}\n");
}

TEST_F(RulesCliTest, FailureTable) {
  struct Case {
    std::vector<std::string> args;
    bool token;
    std::string message;
  };
  const Case cases[] = {
      {{"create", "--name", "N", "--repos", "r"}, false, "Not authenticated. Run 'pelmisto login' first."},
      {{"get", "r1"}, false, "Not authenticated. Run 'pelmisto login' first."},
      {{"update", "r1", "--enable"}, false, "Not authenticated. Run 'pelmisto login' first."},
      {{"delete", "r1"}, false, "Not authenticated. Run 'pelmisto login' first."},
      {{"create", "--repos", "r"}, true, "Missing required flag: --name"},
      {{"create", "--name", "N"}, true, "Missing required flag: --repos (comma-separated repository IDs)"},
      {{"get"}, true, "Missing rule ID. Usage: pelmisto rules get <rule-id>"},
      {{"update", "--name", "N"}, true, "Missing rule ID. Usage: pelmisto rules update <rule-id> [flags]"},
      {{"update", "r1"}, true, "No updates specified. Use --name, --description, --repos, --enable, or --disable."},
      {{"update", "r1", "--name"},
       true,
       "No updates specified. Use --name, --description, --repos, --enable, or --disable."},
      {{"update", "r1", "--name="},
       true,
       "No updates specified. Use --name, --description, --repos, --enable, or --disable."},
      {{"delete", "--json=1"}, true, "Missing rule ID. Usage: pelmisto rules delete <rule-id>"},
      {{"get", "missing"}, true, "rule not found"},
  };
  for (const auto& c : cases) {
    c.token ? (void)env_.Set("PELMISTO_TOKEN", kToken) : (void)env_.Unset("PELMISTO_TOKEN");
    std::vector<std::string> args = {"rules"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto text = Run(args);
    EXPECT_EQ(text.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(text.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(text.err, "\n  Error: " + c.message + "\n\n") << ::testing::PrintToString(c.args);
    // "--json" right after the subcommand, so that it is no option's value.
    std::vector<std::string> json_args = {"rules", c.args.front(), "--json"};
    json_args.insert(json_args.end(), c.args.begin() + 1, c.args.end());
    auto json = Run(json_args);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    nlohmann::json want = {{"error", c.message}, {"success", false}};
    EXPECT_EQ(nlohmann::json::parse(json.out, nullptr, false), want) << json.out;
  }
  env_.Unset("PELMISTO_TOKEN");
  EXPECT_EQ(Run({"rules", "get", "--json"}).out, kNotAuthJson);
  EXPECT_EQ(Run({"rules", "get"}).err, kNotAuthText);
}

}  // namespace
}  // namespace pelmisto::testing
