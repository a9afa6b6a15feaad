// `pelmisto eval` end to end: the built binary in a temporary repository with
// its own HOME, against the stand-in policy service or a policy cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "cli_support.h"
#include "core/json_writer.h"

namespace pelmisto::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The rule most tests use: its pattern escapes the dot and the parenthesis, so it matches the
// literal text "console.log(". Its second argument is the text that reports show as the
// violation's description.
const FakeRule kConsoleRule =
    Rule("r-console", "No console.log", RegexConfig(R"(console\.log\()", "Remove debugging output."));

// What the console rule reports for the change EvalTest makes.
constexpr const char* kConsoleReport =
    "\n  Found 1 violation(s):\n\n"
    "  [error] No console.log\n"
    "    src/app.js:2\n"
    "    Remove debugging output.\n\n";

// These are the exact bytes eval prints with --json, down to the two-space indent and the final
// line break. Tests compare them with EXPECT_EQ, so any change to member order (violations,
// summary, rules_run) or to spacing in the writer breaks them.
constexpr const char* kConsoleReportJson = R"({
  "violations": [
    {
      "rule_id": "r-console",
      "rule_name": "No console.log",
      "description": "Remove debugging output.",
      "file": "src/app.js",
      "line": 2,
      "severity": "error"
    }
  ],
  "summary": "Found 1 violation(s) across 1 rule(s).",
  "rules_run": 1
}
)";

// Used both as the text error on standard error and as the JSON summary on standard output,
// because a failed run reports in the form the user asked for.
constexpr const char* kNotAuthenticated = "Not authenticated. Run 'pelmisto login' first.";

// The JSON report of a failure or an outcome with nothing evaluated.
std::string emptyReport(const std::string& summary) {
  // The summary is spliced in without JSON escaping, so callers pass only texts without quotes or
  // backslashes. Here violations is an empty array; a run that evaluated rules and found nothing
  // prints null instead, as later tests show.
  return "{\n  \"violations\": [],\n  \"summary\": \"" + summary + "\",\n  \"rules_run\": 0\n}\n";
}

// The text failure form on standard error.
std::string errorForm(const std::string& text) { return "\n  Error: " + text + "\n\n"; }

// The rule ids named by a JSON report's violations.
std::multiset<std::string> ruleIds(const std::string& json_report) {
  // This is a multiset, so a rule reported twice counts twice, and comparing against an expected
  // multiset checks multiplicity as well as membership.
  std::multiset<std::string> ids;
  auto report = Json::parse(json_report);
  // A clean run prints "violations": null, which fails is_array, so such a report yields an empty
  // set and does not throw.
  if (report["violations"].is_array()) {
    for (const auto& v : report["violations"]) ids.insert(v["rule_id"].get<std::string>());
  }
  return ids;
}

// The events of the command thread, without the self-update's (which come
// from a thread of their own, at any point of the run).
std::vector<std::string> commandEvents(AnalyticsCapture& analytics) {
  std::vector<std::string> names;
  for (auto& n : analytics.Names()) {
    // rfind(prefix, 0) == 0 is a starts-with test. It drops every event whose name begins with
    // cli.auto_update, so the expected sequence stays fixed whenever that thread reports.
    if (n.rfind("cli.auto_update", 0) != 0) names.push_back(n);
  }
  return names;
}

// Every test starts from one working-tree change to a file the repository already tracks. Without
// setup of its own, eval would find no changes and stop early.
class EvalTest : public CliTest {
 protected:
  // The uncommitted change: one added console.log line at line 2.
  void SetUp() override {
    repo_.Write("src/app.js", "export function add(a, b) {\n  console.log(a);\n  return a + b;\n}\n");
  }
  // Run passes env_ to the process. Tests that call this let the token come from the environment,
  // while others write ~/.pelmisto/token.
  void useTokenFromEnvironment() { env_.Set("PELMISTO_TOKEN", kToken); }
};

TEST_F(EvalTest, OnlineWithTheTokenFromTheEnvironmentFetchesReportsAndCaches) {
  // Status 1 means violations were found, not that eval failed. Standard error stays empty on a
  // successful online fetch.
  StartService();
  service_.AddRule(kConsoleRule);
  useTokenFromEnvironment();

  auto r = Run({"eval"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kConsoleReport);
  EXPECT_EQ(r.err, "");

  auto seen = service_.Requests();
  // Exactly one request: eval fetches the policy list once and sends the token as a bearer header,
  // as bearer_ok confirms.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/policies/");
  EXPECT_TRUE(seen[0].bearer_ok);
  // The fetched list is kept for offline runs, private to the user.
  EXPECT_EQ(ModeOf(home_ / ".pelmisto"), 0700u);
  // The directory is owner-only (0700) and the cache file is owner read/write (0600). The cache
  // holds the fetched list under "policies", first entry first.
  EXPECT_EQ(ModeOf(home_ / ".pelmisto" / "policies.json"), 0600u);
  auto cache = Json::parse(ReadFile(home_ / ".pelmisto" / "policies.json"));
  EXPECT_EQ(cache["policies"][0]["id"], "r-console");
}

TEST_F(EvalTest, OnlineWithTheTokenFromTheTokenFileAndTheCatchAlias) {
  StartService();
  service_.AddRule(kConsoleRule);
  fs::create_directories(home_ / ".pelmisto");
  // The token is written with leading spaces and a trailing newline. bearer_ok passing shows that
  // eval trims whitespace from the token file before use.
  std::ofstream(home_ / ".pelmisto" / "token") << "  " << kToken << "\n";

  // "catch" runs the same command as "eval". With --json the report goes to standard output and
  // nothing goes to standard error.
  auto r = Run({"catch", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kConsoleReportJson);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(service_.Requests().size(), 1u);
  EXPECT_TRUE(service_.Requests()[0].bearer_ok);
}

TEST_F(EvalTest, WithoutATokenOnlineTheRunStopsBeforeAnyRequest) {
  StartService();
  service_.AddRule(kConsoleRule);
  fs::create_directories(home_ / ".pelmisto");
  // A file holding only whitespace trims to nothing, so it counts as having no token.
  std::ofstream(home_ / ".pelmisto" / "token") << " \n";  // blank: no token

  auto text = Run({"eval"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  // The text form puts the failure on standard error and leaves standard output empty. The JSON
  // form below does the opposite, writing an empty report to standard output.
  EXPECT_EQ(text.err, errorForm(kNotAuthenticated));

  auto json = Run({"eval", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, emptyReport(kNotAuthenticated));
  EXPECT_EQ(json.err, "");
  // Neither run reached the service, which shows the token check comes before the fetch.
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(EvalTest, OfflineRunsOnTheCacheWithoutAToken) {
  WriteCache({kConsoleRule});
  // Placed before the subcommand, --offline is not taken as an eval option, and the run ends with
  // status 2 instead of evaluating.
  auto r = Run({"--offline", "eval"});  // a process flag position is not an eval word
  EXPECT_EQ(r.status, 2);

  auto text = Run({"eval", "--offline"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, kConsoleReport);

  // Option words are recognized anywhere after the subcommand. An unknown word such as "extra" is
  // neither an error nor an option.
  auto json = Run({"eval", "--json", "extra", "--offline"});  // words in any order; others ignored
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, kConsoleReportJson);
}

TEST_F(EvalTest, OptionWordsMatchOnlyExactly) {
  WriteCache({kConsoleRule});
  // Each variant differs from "--json" by a suffix, a missing dash or letter case. None selects
  // JSON, so the output stays text.
  for (const char* word : {"--json=1", "-json", "--JSON"}) {
    SCOPED_TRACE(word);
    auto r = Run({"eval", word, "--offline"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kConsoleReport);  // text, not JSON
  }
  // "--offline=1" is likewise not the offline option, so the run goes online, finds no token and
  // fails with the login message.
  auto r = Run({"eval", "--offline=1"});  // not offline: online needs a token
  EXPECT_EQ(r.err, errorForm(kNotAuthenticated));
}

TEST_F(EvalTest, OfflineWithoutAUsableCacheFails) {
  // No cache file exists in this test, so the message carries no parenthesized cause, unlike the
  // next test.
  const std::string text = "No cached policies available. Run 'pelmisto sync' first.";
  auto r = Run({"eval", "--offline"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, errorForm(text));
  auto j = Run({"eval", "--offline", "--json"});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.out, emptyReport(text));
}

TEST_F(EvalTest, ACacheThatCannotBeUsedIsNamedWithTheCause) {
  const std::string text = "No cached policies available. Run 'pelmisto sync' first.";
  const std::string path = (home_ / ".pelmisto" / "policies.json").string();
  struct Case {
    std::string name;
    std::string content;
    std::string cause;
  };
  // The "bad time" cause is empty, so that case only checks the text up to the path and ": ". A
  // cache with an unparseable fetched_at counts as unusable even though its JSON is valid.
  const Case cases[] = {
      {"not JSON", "{not json", "invalid character 'n' looking for beginning of object key string"},
      {"bad time", R"({"fetched_at": "yesterday", "policies": []})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WritePolicyCache(home_, c.content);
    auto r = Run({"eval", "--offline"});
    EXPECT_EQ(r.status, 1);
    // The text form puts the general message on one line and the path and cause in parentheses on
    // the next. The tail check below confirms the parenthesis closes just before the final blank
    // line.
    const std::string head = "\n  Error: " + text + "\n  (" + path + ": " + c.cause;
    EXPECT_EQ(r.err.substr(0, head.size()), head);
    EXPECT_EQ(r.err.substr(r.err.size() - 3), ")\n\n");
    auto j = Run({"eval", "--offline", "--json"});
    EXPECT_EQ(j.status, 1);
    // In JSON, the message and the parenthesized cause share one line in the summary, separated by
    // a space.
    EXPECT_NE(j.out.find("\"summary\": \"" + text + " (" + path + ": " + c.cause), std::string::npos) << j.out;
  }
  // A cache that cannot be read at all: the file system's reason.
  fs::remove(home_ / ".pelmisto" / "policies.json");
  // A directory at the cache path can't be read as a file. The cause is then whatever the file
  // system reports, so only the prefix and the word "directory" are checked.
  fs::create_directories(home_ / ".pelmisto" / "policies.json");
  auto r = Run({"eval", "--offline"});
  EXPECT_EQ(r.err.rfind("\n  Error: " + text + "\n  (" + path + ": ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("directory"), std::string::npos) << r.err;
}

TEST_F(EvalTest, OfflineWithAnEmptyCacheChecksNoRule) {
  // An empty policy list is usable, unlike a missing or broken cache. The run succeeds with status
  // 0, zero rules checked, and "violations": null.
  WriteCache({});
  auto text = Run({"eval", "--offline"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "\n  No violations found. 0 rule(s) checked.\n\n");
  auto json = Run({"eval", "--offline", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out,
            "{\n  \"violations\": null,\n  \"summary\": \"No violations found. 0 rule(s) checked.\",\n"
            "  \"rules_run\": 0\n}\n");
}

TEST_F(EvalTest, AFailedFetchFallsBackToACacheThatHoldsPolicies) {
  StartService();
  // Every request returns 500. With a cache that holds policies, eval falls back to it silently:
  // same report, empty standard error.
  service_.SetReplyForAll(CannedReply{.status = 500, .body = "boom"});
  useTokenFromEnvironment();
  WriteCache({kConsoleRule});
  const std::string before = ReadFile(home_ / ".pelmisto" / "policies.json");

  auto r = Run({"eval"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kConsoleReport);
  EXPECT_EQ(r.err, "");
  // The fallback only reads the cache; it must not refresh or rewrite it.
  EXPECT_EQ(ReadFile(home_ / ".pelmisto" / "policies.json"), before);  // not rewritten
}

// The user sees why the run failed, in the command's failure form.
TEST_F(EvalTest, AFailedFetchWithoutAUsableCacheReportsTheFetchError) {
  StartService();
  useTokenFromEnvironment();
  struct Case {
    const char* name;
    int status;
    bool empty_cache;
    std::string text;
  };
  // 500 and 502 give one generic message, 401 asks the user to log in, and any other status quotes
  // the status and the body (here "gone"). An empty cache does not count as a fallback, so the 502
  // case still fails.
  const Case cases[] = {
      {"server error, no cache", 500, false, "failed to fetch policies: Pelmisto API error - try again later"},
      {"server error, empty cache", 502, true, "failed to fetch policies: Pelmisto API error - try again later"},
      {"unauthorised", 401, false, "failed to fetch policies: authentication required - run 'pelmisto login' first"},
      {"not found", 404, true, "failed to fetch policies: unexpected response status 404: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error_code overload keeps the call from throwing when an earlier case left no cache file
    // to remove.
    fs::remove(home_ / ".pelmisto" / "policies.json", ec);
    if (c.empty_cache) WriteCache({});
    service_.SetReplyForAll(CannedReply{.status = c.status, .body = "gone"});

    auto text = Run({"eval"});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, errorForm(c.text));

    auto json = Run({"eval", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, emptyReport(c.text));
    EXPECT_EQ(json.err, "");
  }
}

TEST_F(EvalTest, AnUnreachableServiceWithoutACacheReportsTheFetchError) {
  // The API address points at port 1 on the loopback address, and no service is started, so the
  // connection fails. Only the message prefix is checked, because the rest comes from the network
  // layer.
  env_.Set("PELMISTO_API_URL", "http://127.0.0.1:1").Set("PELMISTO_TOKEN", kToken);
  auto r = Run({"eval"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("\n  Error: failed to fetch policies: failed to reach Pelmisto API: ", 0), 0u) << r.err;
}

// Four rules that all match the change: unscoped, scoped to this repository
// in other letter case, scoped to another repository, and an empty list.
std::vector<FakeRule> scopedRules() {
  // This pattern has no "(", so it matches "console.log" anywhere on the added line. All four
  // rules therefore match the fixture's change, and only scoping decides which ones run.
  auto rule = [](const char* id, std::optional<std::vector<FakeRepository>> repos) {
    FakeRule r = Rule(id, std::string("Rule ") + id, RegexConfig(R"(console\.log)", "found"));
    r.policy_repositories = std::move(repos);
    return r;
  };
  // "this-repo" lists one repository that does not match and one that differs from acme/widgets
  // only in letter case. It is kept, so one matching entry is enough and the comparison ignores
  // case.
  return {
      rule("unscoped", std::nullopt),
      rule("this-repo", std::vector<FakeRepository>{{"1", "other", "acme"}, {"2", "Widgets", "ACME"}}),
      rule("other-repo", std::vector<FakeRepository>{{"3", "widgets", "someone-else"}}),
      rule("empty-list", std::vector<FakeRepository>{}),
  };
}

TEST_F(EvalTest, PoliciesAreScopedToTheOriginRepository) {
  WriteCache(scopedRules());
  // With an origin naming acme/widgets, only "other-repo" is dropped. An empty repository list
  // counts as unscoped, not as scoped to nothing.
  const std::multiset<std::string> scoped = {"unscoped", "this-repo", "empty-list"};
  const std::multiset<std::string> all = {"unscoped", "this-repo", "other-repo", "empty-list"};
  struct Case {
    const char* remote;  // nullptr: no origin
    std::multiset<std::string> want;
  };
  const Case cases[] = {
      {"https://github.com/acme/widgets.git", scoped},
      {"git@github.com:acme/widgets.git", scoped},
      {"ssh://git@host:8443/acme/widgets", scoped},
      {"/srv/git/acme/widgets", scoped},
      {"https://github.com/acme/widgets/", scoped},  // cloned as typed, with a trailing "/"
      {"https://github.com/acme/widgets.git/", scoped},
      {nullptr, all},
      {"widgets", all},  // names no owner: no filter
  };
  // git refuses to add a second "origin", so the previous case's remote is removed first.
  // has_origin records whether there is one to remove.
  bool has_origin = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote ? c.remote : "no origin");
    if (has_origin) repo_.Git({"remote", "remove", "origin"});
    has_origin = c.remote != nullptr;
    if (c.remote) repo_.Git({"remote", "add", "origin", c.remote});
    auto r = Run({"eval", "--offline", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ruleIds(r.out), c.want);
    // Every kept rule reports exactly one violation, so rules_run equals the size of the expected
    // set.
    EXPECT_EQ(Json::parse(r.out)["rules_run"], c.want.size());
  }
}

// Inactive policies leave no trace; unreadable configurations are skipped,
// reported in "catch.run" and not counted as rules checked.
std::vector<FakeRule> mixedRules() {
  auto valid = RegexConfig(R"(console\.log)", "found");
  FakeRule disabled = Rule("disabled", "Disabled", valid);
  // Only these three entries leave nothing in policy_results: a "disabled" status, a status
  // written "Enabled" with a capital letter, and a null configuration. The comparison evidently
  // treats the capitalized value as inactive.
  disabled.enabled_status = "disabled";
  FakeRule capital = Rule("capital", "Capital", valid);
  capital.enabled_status = "Enabled";
  // These nine entries make up total_policies. Five configurations are skipped: a string, an array
  // or a number where an object is expected, and an object whose "policy" member is absent or
  // null.
  return {
      disabled,
      capital,
      Rule("null-config", "Null config", std::nullopt),
      Rule("string-config", "String config", R"("text")"),
      Rule("array-config", "Array config", "[1]"),
      Rule("number-config", "Number config", "5"),
      Rule("no-policy", "No policy", "{}"),
      Rule("null-policy", "Null policy", R"({"policy": null, "other": 1})"),
      kConsoleRule,
  };
}

TEST_F(EvalTest, InactiveAndSkippedPoliciesAreNotCounted) {
  AnalyticsCapture analytics;
  UseAnalytics(analytics);
  WriteCache(mixedRules());

  auto r = Run({"eval", "--offline"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kConsoleReport);
  EXPECT_EQ(r.err, "");

  auto run = analytics.Find("catch.run");
  ASSERT_TRUE(run);
  // Skipped policies are not counted, so only r-console is in rules_run, while total_policies
  // counts every cached entry.
  EXPECT_EQ(run->properties["rules_run"], 1);
  EXPECT_EQ(run->properties["total_policies"], 9);
  auto results = Json::parse(run->properties["policy_results"].get<std::string>());
  const Json want_skipped = Json::parse(R"([
    {"policy_id": "string-config", "policy_name": "String config", "violation_count": 0, "duration_ms": 0,
     "skipped": true, "error": "invalid pmx_config"},
    {"policy_id": "array-config", "policy_name": "Array config", "violation_count": 0, "duration_ms": 0,
     "skipped": true, "error": "invalid pmx_config"},
    {"policy_id": "number-config", "policy_name": "Number config", "violation_count": 0, "duration_ms": 0,
     "skipped": true, "error": "invalid pmx_config"},
    {"policy_id": "no-policy", "policy_name": "No policy", "violation_count": 0, "duration_ms": 0,
     "skipped": true, "error": "no policy field"},
    {"policy_id": "null-policy", "policy_name": "Null policy", "violation_count": 0, "duration_ms": 0,
     "skipped": true, "error": "no policy field"}
  ])");
  // Policy_results holds the five skipped entries in cache order, each with zero counts and an
  // error text, then r-console as entry 5. The run entry has skipped false and no "error" member.
  ASSERT_EQ(results.size(), 6u);
  for (size_t i = 0; i < want_skipped.size(); ++i) EXPECT_EQ(results[i], want_skipped[i]) << i;
  EXPECT_EQ(results[5]["policy_id"], "r-console");
  EXPECT_EQ(results[5]["violation_count"], 1);
  EXPECT_EQ(results[5]["skipped"], false);
  EXPECT_FALSE(results[5].contains("error"));
}

TEST_F(EvalTest, OnlySkippedPoliciesCheckNoRule) {
  WriteCache({Rule("no-policy", "No policy", "{}")});
  auto r = Run({"eval", "--offline"});
  // A run whose only policy is skipped is a clean run with status 0, not a failure.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n  No violations found. 0 rule(s) checked.\n\n");
}

TEST_F(EvalTest, ACleanRunReportsTheRulesChecked) {
  WriteCache({Rule("r-todo", "No TODO", RegexConfig("TODO", "todo")), kConsoleRule});
  repo_.Write("src/app.js", "export function add(a, b) {\n  return a + b + 0;\n}\n");
  auto text = Run({"eval", "--offline"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "\n  No violations found. 2 rule(s) checked.\n\n");
  EXPECT_EQ(text.err, "");
  auto json = Run({"eval", "--offline", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out,
            "{\n  \"violations\": null,\n  \"summary\": \"No violations found. 2 rule(s) checked.\",\n"
            "  \"rules_run\": 2\n}\n");
}

TEST_F(EvalTest, ReportsListEveryViolationWithItsLocation) {
  // One rule with two separate matches, and texts that JSON must escape.
  WriteCache({Rule("r-html", "No <b> & \"quotes\"", RegexConfig("<b>", "Use CSS & classes, not <b>.", ".js"))});
  repo_.Write("src/app.js", "export function add(a, b) {\n  return '<b>' + a + b;\n}\nconst x = '<b>';\n");
  repo_.Write("README.md", "# demo <b>\n");  // not a .js file

  auto text = Run({"eval", "--offline"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out,
            "\n  Found 2 violation(s):\n\n"
            "  [error] No <b> & \"quotes\"\n    src/app.js:2\n    Use CSS & classes, not <b>.\n\n"
            "  [error] No <b> & \"quotes\"\n    src/app.js:4\n    Use CSS & classes, not <b>.\n\n");

  auto json = Run({"eval", "--offline", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, R"({
  "violations": [
    {
      "rule_id": "r-html",
      "rule_name": "No \u003cb\u003e \u0026 \"quotes\"",
      "description": "Use CSS \u0026 classes, not \u003cb\u003e.",
      "file": "src/app.js",
      "line": 2,
      "severity": "error"
    },
    {
      "rule_id": "r-html",
      "rule_name": "No \u003cb\u003e \u0026 \"quotes\"",
      "description": "Use CSS \u0026 classes, not \u003cb\u003e.",
      "file": "src/app.js",
      "line": 4,
      "severity": "error"
    }
  ],
  "summary": "Found 2 violation(s) across 1 rule(s).",
  "rules_run": 1
}
)");
}

// Names of changed files come from whoever wrote the change: in the text
// report their control characters (C0, C1 in UTF-8 and raw C1 bytes, a line
// break) are shown escaped, like the rule's name and comment; valid non-ASCII
// names are shown as they are. The JSON report keeps every text as it is.
TEST_F(EvalTest, OddFileNamesAreEscapedInTheTextReportAndKeptInJson) {
  struct OddFile {
    std::string name;
    std::string shown;
  };
  // In the order git lists them (bytewise), around src/app.js.
  const std::vector<OddFile> files = {
      {"a\x1b[31mRED.js", "a\\x1b[31mRED.js"},
      {"b\xc2\x9b"
       "31mC1.js",
       "b\\xc2\\x9b31mC1.js"},
      {"c\x9b"
       "31mraw.js",
       "c\\x9b31mraw.js"},
      {"d\nforged.js", "d\\x0aforged.js"},
      {"src/app.js", "src/app.js"},
      {"\xc3\xa9t\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac.js", "\xc3\xa9t\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac.js"},
      {"\xc4\x81\xf0\x9f\x98\x80.js", "\xc4\x81\xf0\x9f\x98\x80.js"},
  };
  for (const auto& f : files) repo_.Write(f.name, "export const x = 1;\n");
  repo_.CommitAll("odd names");
  for (const auto& f : files) repo_.Write(f.name, "export const x = 1;\nconsole.log(x);\n");
  const std::string name = "No console.log \x1b]0;t\x07\xc2\x9d";
  const std::string comment =
      "Remove \xc2\x9b"
      "2Jit.";
  WriteCache({Rule("r-console", name, RegexConfig(R"(console\.log\()", comment))});

  auto text = Run({"eval", "--offline"});
  EXPECT_EQ(text.status, 1);
  // One violation per file, in the order listed above. The text report escapes control bytes in
  // names and messages as \xNN but leaves valid multibyte UTF-8 unchanged.
  std::string want = "\n  Found " + std::to_string(files.size()) + " violation(s):\n\n";
  for (const auto& f : files) {
    want += "  [error] No console.log \\x1b]0;t\\x07\\xc2\\x9d\n    " + f.shown + ":2\n    Remove \\xc2\\x9b2Jit.\n\n";
  }
  EXPECT_EQ(text.out, want);
  EXPECT_EQ(text.err, "");

  auto json = Run({"eval", "--offline", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "");
  for (const auto& f : files) {
    // The expected JSON for each name comes from the same Quote function the report uses, so the
    // test checks that names pass through unmodified, not how they are escaped.
    EXPECT_NE(json.out.find("\"file\": " + core::json::Quote(f.name) + ",\n      \"line\": 2,"), std::string::npos)
        << core::json::Quote(f.name) << "\n"
        << json.out;
  }
  EXPECT_NE(json.out.find("\"rule_name\": " + core::json::Quote(name)), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"description\": " + core::json::Quote(comment)), std::string::npos) << json.out;
}

// Only tracked files' changes are checked: a new file counts once git knows
// of it, marked as to be added (git add -N) or staged (git add).
TEST_F(EvalTest, ANewFileIsCheckedOnceItIsAdded) {
  WriteCache({kConsoleRule});
  // Committing the fixture's change leaves the untracked new.js as the only difference.
  repo_.CommitAll("no change left");
  repo_.Write("new.js", "const a = 1;\nconsole.log(a);\n");
  const std::string reported =
      "\n  Found 1 violation(s):\n\n  [error] No console.log\n    new.js:2\n    Remove debugging output.\n\n";

  auto untracked = Run({"eval", "--offline"});
  EXPECT_EQ(untracked.status, 0);
  // An untracked file is not a change: eval reports no changes with status 0.
  EXPECT_EQ(untracked.out, "\n  No changes detected.\n\n");

  // With git add -N, git diff shows the file's lines as added, so eval sees them. Fully staging
  // the file keeps them visible too.
  repo_.Git({"add", "-N", "new.js"});
  auto intent = Run({"eval", "--offline"});
  EXPECT_EQ(intent.status, 1);
  EXPECT_EQ(intent.out, reported);

  repo_.Git({"add", "new.js"});
  auto staged = Run({"eval", "--offline"});
  EXPECT_EQ(staged.status, 1);
  EXPECT_EQ(staged.out, reported);
}

// A policy whose document cannot run: the action type does not exist.
FakeRule brokenRule(const char* id, const char* name) {
  // The document is valid JSON with a well-formed "policy" member, so it is not skipped like a
  // malformed configuration. It fails only when evaluated, because the action type is unknown.
  return Rule(id, name, R"({"policy": {"version": "1", "actions": [{"action": "NoSuchAction"}]}})");
}

// Rules that could not be evaluated are named and fail the run.
TEST_F(EvalTest, FailedEvaluationsAreReportedAfterTheReport) {
  WriteCache({brokenRule("b1", "Broken one"), kConsoleRule, brokenRule("b2", "Broken two")});

  // The broken rules sit on both sides of the working one. Evaluation continues past a failure,
  // and the failures are listed afterwards in cache order.
  auto text = Run({"eval", "--offline"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(
      text.out,
      "\n  Found 1 violation(s):\n\n  [error] No console.log\n    src/app.js:2\n    Remove debugging output.\n\n");
  const std::string cause = "failed to unmarshal JSON: unknown action type: NoSuchAction";
  EXPECT_EQ(text.err,
            "\n  Error: 2 rule(s) could not be evaluated:\n\n"
            "    Broken one: " +
                cause +
                "\n"
                "    Broken two: " +
                cause + "\n\n");

  auto json = Run({"eval", "--offline", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "");
  auto report = Json::parse(json.out);
  // Rules that failed to evaluate still count as run (3), unlike skipped ones. In JSON mode their
  // errors go in the report, not on standard error.
  EXPECT_EQ(report["summary"], "Found 1 violation(s) across 3 rule(s).");
  EXPECT_EQ(report["rules_run"], 3);
  EXPECT_EQ(report["errors"], Json::parse(R"([
    {"rule_id": "b1", "rule_name": "Broken one", "error": ")" +
                                          cause + R"("},
    {"rule_id": "b2", "rule_name": "Broken two", "error": ")" +
                                          cause + R"("}
  ])"));
  // "errors" stands after "rules_run", members in order.
  EXPECT_NE(json.out.find("  \"rules_run\": 3,\n  \"errors\": [\n    {\n      \"rule_id\": \"b1\",\n"
                          "      \"rule_name\": \"Broken one\",\n      \"error\": "),
            std::string::npos)
      << json.out;
}

TEST_F(EvalTest, AFailedEvaluationAloneFailsTheRun) {
  WriteCache({brokenRule("b1", "Broken one")});
  auto text = Run({"eval", "--offline"});
  EXPECT_EQ(text.status, 1);
  // The report on standard output reads as clean and counts the broken rule. The error list on
  // standard error is what makes the status 1.
  EXPECT_EQ(text.out, "\n  No violations found. 1 rule(s) checked.\n\n");
  EXPECT_EQ(text.err,
            "\n  Error: 1 rule(s) could not be evaluated:\n\n    Broken one: failed to unmarshal JSON: unknown action "
            "type: NoSuchAction\n\n");

  auto json = Run({"eval", "--offline", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, R"({
  "violations": null,
  "summary": "No violations found. 1 rule(s) checked.",
  "rules_run": 1,
  "errors": [
    {
      "rule_id": "b1",
      "rule_name": "Broken one",
      "error": "failed to unmarshal JSON: unknown action type: NoSuchAction"
    }
  ]
}
)");
}

TEST_F(EvalTest, NoChangesEndTheRunBeforeAnyPolicyIsLoaded) {
  repo_.CommitAll("commit the change");
  repo_.Write("untracked.js", "console.log(1);\n");  // untracked files are not changes
  // No cache is written, and a cache read would fail. Status 0 therefore shows that eval checks
  // for changes before loading any policy.
  auto text = Run({"eval", "--offline"});            // no cache: never read
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "\n  No changes detected.\n\n");
  EXPECT_EQ(text.err, "");
  auto json = Run({"eval", "--offline", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, emptyReport("No changes detected."));
}

TEST_F(EvalTest, AChangeWithoutLinesIsNotParseable) {
  repo_.CommitAll("commit the change");
  // Adding the owner's execute bit gives git diff a mode change with no content lines. That is a
  // change eval finds but cannot parse into added lines.
  fs::permissions(repo_.Dir() / "src/app.js", fs::perms::owner_exec, fs::perm_options::add);
  ASSERT_NE(repo_.Git({"diff", "HEAD"}), "");
  auto text = Run({"eval", "--offline"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "\n  No parseable changes found in diff.\n\n");
  auto json = Run({"eval", "--offline", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, emptyReport("No parseable changes found in diff."));
}

TEST_F(EvalTest, OutsideAGitRepositoryTheRunFails) {
  fs::create_directories(tmp_ / "plain");
  WriteCache({kConsoleRule});
  // tmp_/plain is a directory that is not inside the test repository, and RunIn runs eval there.
  auto text = RunIn(tmp_ / "plain", {"eval", "--offline"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, errorForm("Not a git repository."));
  auto json = RunIn(tmp_ / "plain", {"eval", "--offline", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, emptyReport("Not a git repository."));
}

// A repository git refuses, and a git that cannot run, are named in git's
// own words; only git's "no" is "Not a git repository.".
TEST_F(EvalTest, ARepositoryGitRefusesIsNamedInGitsWords) {
  WriteCache({kConsoleRule});
  const fs::path bin = tmp_ / "fake-bin";
  fs::create_directories(bin);
  // Put first on PATH, this script plays a git that prints a loader failure and exits with status
  // 127. eval must quote git's standard error, not claim the directory is no repository.
  std::ofstream(bin / "git")
      << "#!/bin/sh\necho 'git: error while loading shared libraries: libz.so.1' >&2\nexit 127\n";
  fs::permissions(bin / "git", fs::perms::owner_all);
  const std::string cannot_load =
      "git rev-parse --is-inside-work-tree failed: git: error while loading shared libraries: libz.so.1";
  struct Case {
    std::string name;
    bool another_owner;  // the repository belongs to another user (needs root)
    bool broken_git;     // the fake git that cannot load
    std::string error;   // the start of the error text
  };
  const Case cases[] = {
      {"a repository of another owner", true, false,
       "git rev-parse --is-inside-work-tree failed: fatal: detected dubious ownership in repository at '" +
           repo_.Dir().string() + "'"},
      {"a git that cannot load", false, true, cannot_load},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changing a directory's owner needs root, so this case is skipped for other users and only
    // the broken-git case runs.
    if (c.another_owner && ::geteuid() != 0) continue;  // changing an owner needs root
    // A copy, so PrependPath affects only this case and env_ stays as other tests expect.
    Env env = env_;
    if (c.broken_git) env.PrependPath(bin.string());
    if (c.another_owner) {
      ASSERT_EQ(::chown(repo_.Dir().c_str(), 65534, 65534), 0);
    }
    auto text = RunPelmisto({"eval", "--offline"}, env, repo_.Dir());
    auto json = RunPelmisto({"eval", "--offline", "--json"}, env, repo_.Dir());
    if (c.another_owner) {
      // The owner is restored before any expectation is checked, so a failing check cannot leave
      // the repository owned by someone else for teardown or the next case.
      ASSERT_EQ(::chown(repo_.Dir().c_str(), ::geteuid(), ::getegid()), 0);
    }
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err.rfind("\n  Error: " + c.error, 0), 0u) << text.err;
    EXPECT_EQ(text.err.find("Not a git repository."), std::string::npos) << text.err;
    EXPECT_EQ(json.status, 1);
    const auto report = Json::parse(json.out);
    // The JSON summary begins with the same git error text, and no rule runs.
    EXPECT_EQ(report["summary"].get<std::string>().rfind(c.error, 0), 0u) << json.out;
    EXPECT_EQ(report["rules_run"], 0);
  }
}

TEST_F(EvalTest, ASubfolderChecksTheWholeRepository) {
  WriteCache({kConsoleRule});
  // An untracked file gives the docs folder something to contain. Run from that folder, eval still
  // finds src/app.js at its repository-relative path.
  repo_.Write("docs/notes.md", "notes\n");
  auto r = RunIn(repo_.Dir() / "docs", {"eval", "--offline"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kConsoleReport);
}

TEST_F(EvalTest, BeforeTheFirstCommitStagedAndUnstagedChangesCount) {
  GitRepo fresh(tmp_ / "fresh");
  fresh.Write("a.js", "console.log(1);\n");
  fresh.Git({"add", "a.js"});
  fresh.Write("a.js", "console.log(1);\nlet x = 2;\nconsole.log(x);\n");
  WriteCache({kConsoleRule});

  auto r = RunIn(fresh.Dir(), {"eval", "--offline", "--json"});
  EXPECT_EQ(r.status, 1);
  auto report = Json::parse(r.out);
  std::set<int> lines;
  for (const auto& v : report["violations"]) {
    EXPECT_EQ(v["file"], "a.js");
    lines.insert(v["line"].get<int>());
  }
  EXPECT_EQ(lines, (std::set<int>{1, 3}));
}

TEST_F(EvalTest, CatchRunDescribesTheRun) {
  AnalyticsCapture analytics;
  UseAnalytics(analytics);
  repo_.Git({"remote", "add", "origin", "https://github.com/acme/widgets.git"});
  std::vector<FakeRule> rules = scopedRules();
  // Four scoped rules plus one skipped policy. The expected numbers: total_policies 5,
  // scoped_policies 4 (other-repo dropped), rules_run 3 (no-policy skipped), and violations_found
  // 3 (one per matching rule).
  rules.push_back(Rule("no-policy", "No policy", "{}"));
  WriteCache(rules);
  const std::string diff = repo_.Git({"diff", "HEAD"});

  auto r = Run({"eval", "--offline", "--json"});
  ASSERT_EQ(r.status, 1);

  // After self-update events are filtered out, the command sends exactly these three events in
  // this order.
  EXPECT_EQ(commandEvents(analytics), (std::vector<std::string>{"cli.start", "catch.run", "cli.exit"}));
  EXPECT_EQ(analytics.Find("cli.start")->properties["subcommand"], "eval");
  EXPECT_EQ(analytics.Find("cli.exit")->properties["exit_code"], 1);
  const Json p = analytics.Find("catch.run")->properties;
  EXPECT_EQ(p["repo_url"], "https://github.com/acme/widgets.git");
  EXPECT_EQ(p["branch"], "main");
  EXPECT_EQ(p["policy_source"], "cache");
  EXPECT_EQ(p["offline"], true);
  EXPECT_EQ(p["changed_blocks"], 1);
  // diff_size counts the diff text as eval receives it, which is git's output without the trailing
  // newline, hence the minus one.
  EXPECT_EQ(p["diff_size"], diff.size() - 1);  // git's output less its final line break
  EXPECT_EQ(p["rules_run"], 3);
  EXPECT_EQ(p["total_policies"], 5);
  EXPECT_EQ(p["scoped_policies"], 4);
  EXPECT_EQ(p["violations_found"], 3);
  EXPECT_TRUE(p["duration_ms"].is_number_integer());
  EXPECT_EQ(p["cli_version"], PELMISTO_VERSION);
  auto results = Json::parse(p["policy_results"].get<std::string>());
  // Policy_results lists the scoped policies in cache order, including the skipped one, and leaves
  // out other-repo.
  ASSERT_EQ(results.size(), 4u);  // index order: unscoped, this-repo, empty-list, no-policy
  EXPECT_EQ(results[0]["policy_id"], "unscoped");
  EXPECT_EQ(results[1]["policy_id"], "this-repo");
  EXPECT_EQ(results[2]["policy_id"], "empty-list");
  EXPECT_EQ(results[3]["policy_id"], "no-policy");
  EXPECT_EQ(results[3]["skipped"], true);
}

TEST_F(EvalTest, EarlyOutcomesSendNoCatchRun) {
  AnalyticsCapture analytics;
  UseAnalytics(analytics);
  repo_.CommitAll("nothing left");
  auto r = Run({"eval", "--offline"});
  EXPECT_EQ(r.status, 0);
  // An early outcome such as no changes sends only the start and exit events, with exit code 0.
  EXPECT_EQ(commandEvents(analytics), (std::vector<std::string>{"cli.start", "cli.exit"}));
  EXPECT_EQ(analytics.Find("cli.exit")->properties["exit_code"], 0);
}

// Entries that do not compile still never match, and eval says so on
// standard error, once per entry and rule, before its report.
TEST_F(EvalTest, RegularExpressionsThatDoNotCompileAreWarnedAbout) {
  // The lambda builds a full policy document: list added or changed blocks, match their lines
  // against the patterns, and report each match with a fixed comment.
  auto config = [](std::vector<std::string> patterns) {
    Json report = {{"type", "ReportViolation"}, {"comment", "Remove debugging output."}};
    Json match = {{"type", "MatchLinesViaRegex"}, {"regex_patterns", patterns}, {"then", report}};
    Json policy = {{"version", "1"}, {"actions", {{{"action", "ListAddedOrChangedBlocks"}, {"then", match}}}}};
    return Json{{"policy", policy}}.dump();
  };
  WriteCache({Rule("r1", "No console.log", config({"FIXME(", R"(console\.log)", "[FIXME", "FIXME(", "(?<=a)b"})),
              Rule("r2", "Esc\x1b[2J", config({"\x1b(", "TODO"})), Rule("r3", "Fine", config({"TODO"}))});
  // Each warning quotes the rule name and the pattern with control bytes escaped, then the regex
  // library's reason. The warnings go to standard error with nothing else there.
  const std::string warnings =
      "  Warning: rule \"No console.log\": \"FIXME(\" is not a valid regular expression (missing ): FIXME(); it "
      "never matches.\n"
      "  Warning: rule \"No console.log\": \"[FIXME\" is not a valid regular expression (missing ]: [FIXME); it "
      "never matches.\n"
      "  Warning: rule \"No console.log\": \"(?<=a)b\" is not a valid regular expression (invalid perl operator: "
      "(?<); it never matches.\n"
      "  Warning: rule \"Esc\\x1b[2J\": \"\\x1b(\" is not a valid regular expression (missing ): \\x1b(); it never "
      "matches.\n";
  auto r = Run({"eval", "--offline"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kConsoleReport);  // the valid entry still matches
  EXPECT_EQ(r.err, warnings);
  auto j = Run({"eval", "--offline", "--json"});
  EXPECT_EQ(j.status, 1);
  EXPECT_NE(j.out.find("\"rule_id\": \"r1\""), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"summary\": \"Found 1 violation(s) across 3 rule(s).\""), std::string::npos) << j.out;
  // In JSON mode the warnings still go to standard error and are not part of the report. All three
  // rules count as run.
  EXPECT_EQ(j.err, warnings);
}

}  // namespace
}  // namespace pelmisto::testing
