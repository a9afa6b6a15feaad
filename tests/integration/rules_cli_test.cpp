// `pelmisto rules` through the built binary against the stand-in service.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_support.h"

namespace pelmisto::testing {
namespace {

namespace fs = std::filesystem;

// Text-mode failures share this framing: a blank line, a two-space indent, "Error: " and a closing
// blank line. FailureTable compares against it byte for byte.
const std::string kNotAuthText = "\n  Error: Not authenticated. Run 'pelmisto login' first.\n\n";
// The JSON failure form has keys in alphabetical order, two-space indentation and a trailing
// newline, so comparisons can be exact string equality.
const std::string kNotAuthJson =
    "{\n  \"error\": \"Not authenticated. Run 'pelmisto login' first.\",\n  \"success\": false\n}\n";

class RulesCliTest : public CliTest {
 protected:
  void SetUp() override {
    StartService();
    env_.Set("PELMISTO_TOKEN", kToken);
    // Only these two ids are known to the service. Create and update tests pass them in --repos,
    // and any other id draws a validation error, as "a" does in
    // CreateSplitsTheReposAndKeepsEmptyItems.
    service_.AddRepository({"repo-1", "api", "acme"});
    service_.AddRepository({"repo-2", "web", "acme"});
  }
  // Two active rules (one scoped to two repositories) and a disabled one.
  void addRules() {
    // Listing r1 shows its repositories as owner/name pairs joined by ", ".
    FakeRule scoped = Rule("r1", "No TODOs", RegexConfig("TODO", "todo"));
    scoped.policy_repositories = std::vector<FakeRepository>{{"repo-1", "api", "acme"}, {"repo-2", "web", "acme"}};
    service_.AddRule(scoped);
    FakeRule everywhere = Rule("r2", "Everywhere", RegexConfig("x", "x"));
    // An explicitly empty list of repositories is printed as "all repos" and produces no "repos"
    // key in the JSON list.
    everywhere.policy_repositories = std::vector<FakeRepository>{};
    service_.AddRule(everywhere);
    FakeRule off = Rule("r3", "Off", RegexConfig("x", "x"));
    // A disabled rule is left out of the list, so the total is 2 although three rules exist.
    off.enabled_status = "disabled";
    service_.AddRule(off);
  }
  // List writes this file after a successful fetch and reads it on later runs.
  fs::path cachePath() const { return home_ / ".pelmisto" / "policies.json"; }
  // Callers use this only after a run that actually sent a request, so the request log is not
  // empty.
  std::string lastPath() const { return service_.Requests().back().path; }
};

TEST_F(RulesCliTest, ListFetchesWhenThereIsNoCacheThenUsesTheCache) {
  addRules();
  const std::string text =
      "\n  2 active rule(s):\n\n    \u2022 No TODOs \u2192 acme/api, acme/web\n    \u2022 Everywhere \u2192 all "
      "repos\n\n";
  // A bare "rules" runs list. With no cache yet, it makes one request and then writes the cache.
  auto r = Run({"rules"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, text);
  EXPECT_TRUE(fs::exists(cachePath()));
  // This is ASSERT rather than EXPECT, so the later checks that the count stays at 1 start from a
  // known count.
  ASSERT_EQ(service_.Requests().size(), 1u);
  // From the cache now: the service is not asked again.
  EXPECT_EQ(Run({"rules", "list"}).out, text);
  EXPECT_EQ(service_.Requests().size(), 1u);
  // --json may come before or after the subcommand. In the JSON list, r2 has no "repos" key, while
  // r1 carries the full names.
  auto json = Run({"rules", "--json", "list"});
  EXPECT_EQ(json.out,
            "{\n  \"rules\": [\n    {\n      \"id\": \"r1\",\n      \"name\": \"No TODOs\",\n      \"status\": "
            "\"enabled\",\n      \"repos\": [\n        \"acme/api\",\n        \"acme/web\"\n      ]\n    },\n    {\n"
            "      \"id\": \"r2\",\n      \"name\": \"Everywhere\",\n      \"status\": \"enabled\"\n    }\n  ],\n"
            "  \"total\": 2\n}\n");
  // Without a subcommand, --json still lists.
  EXPECT_EQ(Run({"rules", "--json"}).out, json.out);
  // An empty-string subcommand is treated as list, not rejected as unknown.
  EXPECT_EQ(Run({"rules", ""}).out, text);
}

TEST_F(RulesCliTest, ListWithoutActiveRules) {
  // An empty cache: the time it was written, in its own offset.
  WritePolicyCache(home_, R"({"fetched_at": "2026-03-07T09:05:59+05:30", "policies": []})");
  // Without a token, list does not try the service and reads only the cache.
  env_.Unset("PELMISTO_TOKEN");
  auto r = Run({"rules", "list"});
  EXPECT_EQ(r.status, 0);
  // The cached time is shown as month, day and hour:minute in the offset stored in the file, not
  // converted to local time.
  EXPECT_EQ(r.out,
            "\n  No active rules (cached Mar 7 09:05).\n  Create rules at https://pelmisto.com or run 'pelmisto sync' "
            "to refresh.\n\n");
  // With no active rules, "rules" is null rather than an empty array.
  EXPECT_EQ(Run({"rules", "list", "--json"}).out, "{\n  \"rules\": null,\n  \"total\": 0\n}\n");

  // A token, an empty cache and a failing service: the cache, and a note.
  env_.Set("PELMISTO_TOKEN", kToken);
  // Every request now gets a 500. With a token, list tries to refresh, fails, and falls back to
  // the cache: it exits 0 with the same stdout and puts a note on stderr.
  service_.SetReplyForAll(CannedReply{.status = 500});
  auto stale = Run({"rules"});
  EXPECT_EQ(stale.status, 0);
  EXPECT_EQ(stale.out, r.out);
  EXPECT_EQ(stale.err, "  Note: could not refresh rules: Pelmisto API error - try again later\n");
  auto stale_json = Run({"rules", "--json"});
  EXPECT_EQ(stale_json.out, "{\n  \"rules\": null,\n  \"total\": 0\n}\n");
  // In JSON mode the note also goes to stderr, so stdout stays parseable JSON.
  EXPECT_EQ(stale_json.err, stale.err);
}

TEST_F(RulesCliTest, AFailedDownloadWithoutACacheFails) {
  env_.Set("PELMISTO_TOKEN", kToken);
  struct Case {
    std::string name;
    CannedReply reply;
    std::string cause;
  };
  // A 502 gives a generic message. A 204 with an empty body gives the status followed by ": " and
  // nothing else. An escape byte in a body is shown as \x1b.
  const Case cases[] = {
      {"server error", {.status = 502}, "Pelmisto API error - try again later"},
      {"unexpected status", {.status = 204, .body = ""}, "unexpected response status 204: "},
      {"escape in the body",
       {.status = 418, .body = "\x1b[2Jteapot"},
       "unexpected response status 418: \\x1b[2Jteapot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.SetReplyForAll(c.reply);
    auto text = Run({"rules", "list"});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    // The cause of the failed fetch is added in parentheses under the usual no-cache message, and
    // the run exits 1.
    EXPECT_EQ(text.err, "\n  No cached rules. Run 'pelmisto sync' first or log in.\n  (" + c.cause + ")\n\n");
    auto json = Run({"rules", "--json"});
    EXPECT_EQ(json.status, 1);
    // Only prefixes are checked here, because the cause follows inside the same JSON string.
    EXPECT_NE(json.out.find("\"error\": \"No cached rules. Run 'pelmisto sync' first or log in. ("), std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"success\": false"), std::string::npos);
  }
  // An unreachable service.
  env_.Set("PELMISTO_API_URL", "http://127.0.0.1:1");
  auto unreachable = Run({"rules"});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(unreachable.err.rfind("\n  No cached rules. Run 'pelmisto sync' first or log in.\n  (failed to reach "
                                  "Pelmisto API: ",
                                  0),
            0u)
      << unreachable.err;
}

TEST_F(RulesCliTest, ACacheThatCannotBeReadIsNamed) {
  env_.Unset("PELMISTO_TOKEN");
  // The file is valid JSON but an array, so decoding the cache fails. The message names the cache
  // path and the decoder's error.
  WritePolicyCache(home_, "[1, 2]");
  auto r = Run({"rules"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\n  No cached rules. Run 'pelmisto sync' first or log in.\n  (" + cachePath().string() +
                       ": json: cannot unmarshal array into value of type policyCacheFile)\n\n");
}

TEST_F(RulesCliTest, ListWithoutTokenOrCache) {
  env_.Unset("PELMISTO_TOKEN");
  // With neither a token nor a cache there is no cause to add, so the message has no parenthesised
  // line.
  auto text = Run({"rules"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "\n  No cached rules. Run 'pelmisto sync' first or log in.\n\n");
  auto json = Run({"rules", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out,
            "{\n  \"error\": \"No cached rules. Run 'pelmisto sync' first or log in.\",\n  \"success\": false\n}\n");
  // Without a token, list never contacts the service.
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(RulesCliTest, UnknownSubcommands) {
  struct Case {
    std::vector<std::string> args;
    std::string word;
  };
  // Subcommands are case-sensitive. The first word that is not an option is taken as the
  // subcommand, so "X" is reported even though create follows. --json is a switch and does not
  // consume "nope".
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
  // The --repos value is split on commas, with the spaces around each id trimmed. --description=
  // is accepted in its "=" form. The substrate defaults to pmx and the status to enabled, and the
  // body's keys come in a fixed order.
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
  // Items are trimmed, but an empty item between commas is still sent as "". No description key is
  // sent when --description is absent.
  auto r = Run({"rules", "create", "--name", "N", "--repos", " a , ,b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(service_.Requests().back().body,
            R"({"name":"N","substrate":"pmx","enabled_status":"enabled","repository_ids":["a","","b"]})");
  // The service's rejection of the first unknown id becomes a validation error, and the run exits
  // 1.
  EXPECT_EQ(r.err, "\n  Error: validation error: Unknown repository: a\n\n");
}

TEST_F(RulesCliTest, CreateTakesAnOptionWordAsAValue) {
  // The word after --name becomes the name even though it is "--json". The output is still JSON,
  // so the switch is seen as well.
  auto r = Run({"rules", "create", "--name", "--json", "--repos", "repo-1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"name\": \"--json\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"success\": true"), std::string::npos);
}

TEST_F(RulesCliTest, ValidationDetailsArePrintedAsPlainValues) {
  // PushReply queues one reply for the next request only. Here the 422 detail is structured, not a
  // string.
  service_.PushReply({.status = 422,
                      .body = R"({"detail":[{"type":"missing","msg":"field required","loc":["body",)"
                              R"("name"],"ctx":null,"n":1000000}]})"});
  auto r = Run({"rules", "create", "--name", "N", "--repos", "repo-1"});
  EXPECT_EQ(r.status, 1);
  // The detail is printed in a plain-value form: objects as map[...] with sorted keys, null as
  // <nil>, lists space-separated, and numbers as floats, so 1000000 becomes 1e+06.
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
  // With no config, pmx_config is null. With an empty created_at, the text view has no Created
  // line. With no repositories set, policy_repositories is null, which is still shown as "all
  // repos".
  FakeRule described = Rule("r4", "Described", std::nullopt);
  described.description_from_user = "Why";
  described.created_at = "";
  described.violations_count = 7;
  service_.AddRule(described);
  // get --json prints the rule object itself, without the "rule"/"success" wrapper that create
  // uses.
  EXPECT_EQ(Run({"rules", "get", "--json", "r4"}).out,
            "{\n  \"id\": \"r4\",\n  \"name\": \"Described\",\n  \"substrate\": \"pmx\",\n  \"description_from_user\": "
            "\"Why\",\n  \"notes_for_humans\": \"\",\n  \"enabled_status\": \"enabled\",\n  \"pmx_config\": null,\n  "
            "\"created_at\": \"\",\n  \"updated_at\": \"2024-01-01T00:00:00Z\",\n  \"policy_repositories\": null,\n  "
            "\"violations_count\": 7\n}\n");
  // The Description line appears only when a description is set: r1's view has none.
  EXPECT_EQ(Run({"rules", "get", "r4"}).out,
            "\n  Rule: Described\n  ID: r4\n  Status: enabled\n  Substrate: pmx\n  Description: Why\n"
            "  Repos: all repos\n  Violations: 7\n\n");
}

TEST_F(RulesCliTest, AnIdReachesTheServiceAsOneEscapedSegment) {
  // The id is percent-encoded as a single path segment, so "/", "?" and "=" cannot reach another
  // route or add a query.
  auto r = Run({"rules", "get", "a/b?c=d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastPath(), "/api/policies/a%2Fb%3Fc%3Dd");
  EXPECT_EQ(r.err, "\n  Error: rule not found\n\n");
  auto del = Run({"rules", "delete", "../x", "--json"});
  // ".." is kept as it is, but its slash is escaped, so the path stays under /api/policies/.
  EXPECT_EQ(lastPath(), "/api/policies/..%2Fx");
  EXPECT_EQ(del.out, "{\n  \"error\": \"rule not found\",\n  \"success\": false\n}\n");
  // An id starting with "-" is taken as the id, not as an option. Only the path is checked.
  Run({"rules", "get", "-x"});
  EXPECT_EQ(lastPath(), "/api/policies/-x");
}

TEST_F(RulesCliTest, UpdateSendsOnlyWhatWasAsked) {
  addRules();
  // The rule id may follow the flags, and the body carries only the fields that were given.
  auto r = Run({"rules", "update", "--name", "Renamed", "r2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n  Updated rule: Renamed (r2)\n\n");
  EXPECT_EQ(lastPath(), "/api/policies/r2");
  EXPECT_EQ(service_.Requests().back().body, R"({"name":"Renamed"})");

  // With both --enable and --disable given, the request carries disabled.
  auto both = Run({"rules", "update", "r2", "--enable", "--disable", "--json"});
  EXPECT_EQ(both.status, 0);
  EXPECT_EQ(service_.Requests().back().body, R"({"enabled_status":"disabled"})");
  EXPECT_NE(both.out.find("\"enabled_status\": \"disabled\""), std::string::npos);

  Run({"rules", "update", "r2", "--repos", "repo-1,repo-2", "--description", "D"});
  // Body keys follow a fixed order (description before repository_ids), not the order of the
  // flags.
  EXPECT_EQ(service_.Requests().back().body, R"({"description_from_user":"D","repository_ids":["repo-1","repo-2"]})");
}

TEST_F(RulesCliTest, DeleteAsksNothingAndEchoesTheId) {
  addRules();
  // Delete asks for no confirmation and sends a DELETE to the rule's path.
  auto r = Run({"rules", "delete", "r3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n  Deleted rule r3.\n\n");
  EXPECT_EQ(service_.Requests().back().method, "DELETE");
  // r3 is added again so the JSON delete has something to remove.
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
  // The authentication cases show that the token check comes before argument checks. "--name" with
  // no value and "--name=" both count as no update. "--json=1" is read as a switch, not as the id.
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
    // Both branches are cast to void so the conditional expression has one type.
    c.token ? (void)env_.Set("PELMISTO_TOKEN", kToken) : (void)env_.Unset("PELMISTO_TOKEN");
    std::vector<std::string> args = {"rules"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto text = Run(args);
    EXPECT_EQ(text.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(text.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(text.err, "\n  Error: " + c.message + "\n\n") << ::testing::PrintToString(c.args);
    // "--json" right after the subcommand, so that it is no option's value.
    std::vector<std::string> json_args = {"rules", c.args.front(), "--json"};
    // The remaining arguments follow the inserted --json in their original order.
    json_args.insert(json_args.end(), c.args.begin() + 1, c.args.end());
    auto json = Run(json_args);
    EXPECT_EQ(json.status, 1);
    // In JSON mode, errors go only to stdout.
    EXPECT_EQ(json.err, "");
    nlohmann::json want = {{"error", c.message}, {"success", false}};
    // Passing false for allow_exceptions makes bad output parse to a discarded value, which
    // compares unequal instead of throwing.
    EXPECT_EQ(nlohmann::json::parse(json.out, nullptr, false), want) << json.out;
  }
  env_.Unset("PELMISTO_TOKEN");
  // Without a token, get with no id reports authentication rather than the missing id, so the
  // token check comes first.
  EXPECT_EQ(Run({"rules", "get", "--json"}).out, kNotAuthJson);
  EXPECT_EQ(Run({"rules", "get"}).err, kNotAuthText);
}

// A service that puts terminal escapes in every text it returns: the text
// output shows them escaped, the JSON output keeps them as JSON escapes.
TEST_F(RulesCliTest, EscapesFromTheServiceAreShownEscaped) {
  const std::string esc = "\x1b[2J\x1b[H";  // clears the screen
  const std::string shown = "\\x1b[2J\\x1b[H";
  // The name contains CR LF followed by text that looks like a separate message. The config is raw
  // JSON text.
  FakeRule rule = Rule("r" + esc, "Name" + esc + "\r\n  Logged in successfully.", R"({"policy": {}})");
  rule.substrate = "pmx" + esc;
  // These are control and non-ASCII bytes. Each is shown as its own \xNN in the text view, as the
  // expected output gives them.
  rule.description_from_user =
      "Desc\x07\xc2\x9b"
      "31m";
  rule.enabled_status = "enabled";
  rule.created_at = "2024" + esc;
  rule.policy_repositories = std::vector<FakeRepository>{{.id = "1", .name = "api" + esc, .owner = "acme\x1b]0;t\x07"}};
  // One serialized rule is reused as the reply to get, create, update and list.
  const std::string body = RuleJson(rule);

  // The queued reply answers whatever id is asked for, so "x" gets this rule.
  service_.PushReply({.status = 200, .body = body});
  auto get = Run({"rules", "get", "x"});
  EXPECT_EQ(get.status, 0) << get.err;
  // Every field from the service is escaped in the text view. CR LF becomes \x0d\x0a, so the
  // imitated line stays on the Name line, and both owner and name are escaped inside "owner/name".
  EXPECT_EQ(get.out, "\n  Rule: Name" + shown + "\\x0d\\x0a  Logged in successfully.\n  ID: r" + shown +
                         "\n  Status: enabled\n  Substrate: pmx" + shown +
                         "\n  Description: Desc\\x07\\xc2\\x9b"
                         "31m\n  Repos: acme\\x1b]0;t\\x07/api" +
                         shown + "\n  Violations: 0\n  Created: 2024" + shown + "\n\n");

  service_.PushReply({.status = 201, .body = body});
  auto create = Run({"rules", "create", "--name", "n", "--repos", "1"});
  EXPECT_EQ(create.out, "\n  Created rule: Name" + shown + "\\x0d\\x0a  Logged in successfully. (r" + shown + ")\n\n");
  service_.PushReply({.status = 200, .body = body});
  auto update = Run({"rules", "update", "x", "--enable"});
  EXPECT_EQ(update.out, "\n  Updated rule: Name" + shown + "\\x0d\\x0a  Logged in successfully. (r" + shown + ")\n\n");

  // The list, from the service and from the cache it wrote.
  service_.PushReply({.status = 200, .body = "{\"policies\": [" + body + "]}"});
  auto list = Run({"rules", "list"});
  EXPECT_EQ(list.out, "\n  1 active rule(s):\n\n    \u2022 Name" + shown +
                          "\\x0d\\x0a  Logged in successfully. \u2192 acme\\x1b]0;t\\x07/api" + shown + "\n\n");
  // The second list reads the cache the first one wrote and prints the same escaped text.
  EXPECT_EQ(Run({"rules", "list"}).out, list.out);
  // JSON keeps the texts, escaped as JSON.
  EXPECT_NE(Run({"rules", "list", "--json"}).out.find("\"name\": \"Name\\u001b[2J\\u001b[H\\r\\n"), std::string::npos);

  // Failure texts that quote the reply.
  struct Case {
    CannedReply reply;
    std::string err;
  };
  // A string detail from a JSON 422 is decoded and then escaped. A non-JSON 422 body is quoted as
  // it stands, escaped. A 409 body's CR LF is escaped so it cannot start a forged line.
  const Case failures[] = {
      {{.status = 422, .body = R"({"detail": "bad\u001b[2J name"})"},
       "\n  Error: validation error: bad\\x1b[2J name\n\n"},
      {{.status = 422, .body = "raw\x1b[2J"}, "\n  Error: validation error: raw\\x1b[2J\n\n"},
      {{.status = 409, .body = "conflict\r\nError: forged"},
       "\n  Error: unexpected response status 409: conflict\\x0d\\x0aError: forged\n\n"},
  };
  for (const auto& f : failures) {
    service_.PushReply(f.reply);
    auto r = Run({"rules", "get", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, f.err);
  }
}

TEST_F(RulesCliTest, AHugeReplyIsQuotedAsAShortExcerpt) {
  // A megabyte that is no JSON, so a 422 quotes it as it stands.
  const std::string huge(1024 * 1024, 'b');
  // An excerpt keeps the first 512 bytes and then gives the full length: 1024 * 1024 = 1048576.
  const std::string quoted = std::string(512, 'b') + "... [cut: 1048576 bytes in all]";
  struct Case {
    std::vector<std::string> args;
    CannedReply reply;
    std::string message;
  };
  const Case cases[] = {
      {{"get", "x"}, {.status = 409, .body = huge}, "unexpected response status 409: " + quoted},
      {{"get", "x"}, {.status = 422, .body = huge}, "validation error: " + quoted},
      {{"create", "--name", "n", "--repos", "1"},
       {.status = 202, .body = huge},
       "unexpected response status 202: " + quoted},
      {{"create", "--name", "n", "--repos", "1"}, {.status = 422, .body = huge}, "validation error: " + quoted},
      {{"update", "x", "--enable"}, {.status = 409, .body = huge}, "unexpected response status 409: " + quoted},
      {{"update", "x", "--enable"}, {.status = 422, .body = huge}, "validation error: " + quoted},
      {{"delete", "x"}, {.status = 202, .body = huge}, "unexpected response status 202: " + quoted},
      {{"delete", "x"}, {.status = 422, .body = huge}, "validation error: " + quoted},
      // A detail that is itself a megabyte of text.
      {{"get", "x"}, {.status = 422, .body = R"({"detail": ")" + huge + R"("})"}, "validation error: " + quoted},
  };
  for (const auto& c : cases) {
    // The trace label reads like "get 409".
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.reply.status));
    std::vector<std::string> args{"rules"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Each run uses up one queued reply, so the reply is pushed again before the JSON run.
    service_.PushReply(c.reply);
    auto text = Run(args);
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "\n  Error: " + c.message + "\n\n");
    args.push_back("--json");
    service_.PushReply(c.reply);
    auto json = Run(args);
    EXPECT_EQ(json.status, 1);
    // The message can sit inside the JSON string unchanged because 'b' and the suffix need no JSON
    // escaping.
    EXPECT_EQ(json.out, "{\n  \"error\": \"" + c.message + "\",\n  \"success\": false\n}\n");
    EXPECT_EQ(json.err, "");
  }
}

}  // namespace
}  // namespace pelmisto::testing
