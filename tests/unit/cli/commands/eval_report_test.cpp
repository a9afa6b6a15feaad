#include "cli/commands/eval_report.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <thread>

#include "cli/commands/eval.h"
#include "cli/commands/output.h"
#include "core/json_writer.h"

namespace pelmisto::cli {
namespace {

// Captures what a call writes on standard output and standard error.
class StdStreams {
 public:
  StdStreams() : out_(std::cout.rdbuf(out_buf_.rdbuf())), err_(std::cerr.rdbuf(err_buf_.rdbuf())) {}
  ~StdStreams() {
    std::cout.rdbuf(out_);
    std::cerr.rdbuf(err_);
  }
  std::string Out() const { return out_buf_.str(); }
  std::string Err() const { return err_buf_.str(); }

 private:
  std::ostringstream out_buf_;
  std::ostringstream err_buf_;
  std::streambuf* out_;
  std::streambuf* err_;
};

catchViolation violation(std::string file, std::int64_t line, std::string name = "Rule one",
                         std::string description = "Say why.") {
  catchViolationMaker make(std::make_shared<const catchRule>(catchRule{"r1", std::move(name)}));
  return make.Make(description, std::move(file), line);
}

TEST(CatchReportTest, TheLocationLineDependsOnFileAndLine) {
  StdStreams streams;
  auto err = printCatchReport(
      false, {violation("a.go", 7), violation("b.go", 0), violation("", 3), violation("c\x1b[2J\xc2\x9d.go", 0)}, 1,
      {});
  EXPECT_EQ(streams.Out(),
            "\n  Found 4 violation(s):\n\n"
            "  [error] Rule one\n    a.go:7\n    Say why.\n\n"
            "  [error] Rule one\n    b.go\n    Say why.\n\n"
            "  [error] Rule one\n    Say why.\n\n"
            "  [error] Rule one\n    c\\x1b[2J\\xc2\\x9d.go\n    Say why.\n\n");
  EXPECT_EQ(streams.Err(), "");
  EXPECT_EQ(err.Text(), "found 4 violation(s)");
}

TEST(CatchReportTest, JsonLeavesOutAnEmptyFileAndALineOfZero) {
  StdStreams streams;
  auto err = printCatchReport(true, {violation("", 0)}, 2, {});
  EXPECT_EQ(streams.Out(), R"({
  "violations": [
    {
      "rule_id": "r1",
      "rule_name": "Rule one",
      "description": "Say why.",
      "severity": "error"
    }
  ],
  "summary": "Found 1 violation(s) across 2 rule(s).",
  "rules_run": 2
}
)");
  EXPECT_EQ(err.Text(), "found 1 violation(s)");
}

TEST(CatchReportTest, TextShowsControlCharactersEscapedAndJsonKeepsThem) {
  const std::string name = "Red\x1b[31m\x07\x7f\ttab";
  const std::string description(
      "Line\none\r\x00"
      "end \xc3\xa9\xc2\x85",
      18);
  const std::string file = "a\x1b[31m\xc2\x9b\x9bRED.go";
  const catchViolation v = violation(file, 2, name, description);
  policyResult failed;
  failed.PolicyName = "Bad\x1b]0;title\x07";
  failed.Error = "boom";
  {
    StdStreams streams;
    printCatchReport(false, {v}, 1, {failed});
    EXPECT_EQ(streams.Out(),
              "\n  Found 1 violation(s):\n\n"
              "  [error] Red\\x1b[31m\\x07\\x7f\ttab\n    a\\x1b[31m\\xc2\\x9b\\x9bRED.go:2\n"
              "    Line\\x0aone\\x0d\\x00end \xc3\xa9\\xc2\\x85\n\n");
    EXPECT_EQ(streams.Err(), "\n  Error: 1 rule(s) could not be evaluated:\n\n    Bad\\x1b]0;title\\x07: boom\n\n");
  }
  StdStreams streams;
  printCatchReport(true, {v}, 1, {});
  EXPECT_NE(streams.Out().find("\"rule_name\": " + core::json::Quote(name)), std::string::npos) << streams.Out();
  EXPECT_NE(streams.Out().find("\"description\": " + core::json::Quote(description)), std::string::npos)
      << streams.Out();
  EXPECT_NE(streams.Out().find("\"file\": " + core::json::Quote(file)), std::string::npos) << streams.Out();
}

// An evaluation error can quote the policy document, which comes from the
// service: its control characters are escaped in the text report's error lines
// and kept in the JSON report.
TEST(CatchReportTest, ControlCharactersInAnEvaluationErrorAreEscapedInText) {
  policyResult failed;
  failed.PolicyName = "Bad";
  failed.Error = "root action must be ListAddedOrChangedBlocks, got \x1b[2JX\r\n";
  {
    StdStreams streams;
    printCatchReport(false, {}, 1, {failed});
    EXPECT_EQ(streams.Err(),
              "\n  Error: 1 rule(s) could not be evaluated:\n\n"
              "    Bad: root action must be ListAddedOrChangedBlocks, got \\x1b[2JX\\x0d\\x0a\n\n");
  }
  StdStreams streams;
  printCatchReport(true, {}, 1, {failed});
  EXPECT_NE(streams.Out().find(core::json::Quote(failed.Error)), std::string::npos) << streams.Out();
}

TEST(CatchReportTest, JsonFailureFormAndErrorsShape) {
  policyResult failed;
  failed.PolicyID = "f<1>";
  failed.PolicyName = "Failed";
  failed.Error = "boom\t&";
  std::ostringstream out;
  const std::vector<catchViolation> none;
  writeCatchReportJSON(out, &none, "Not a git repository.", 0, {failed, failed});
  EXPECT_EQ(out.str(), R"({
  "violations": [],
  "summary": "Not a git repository.",
  "rules_run": 0,
  "errors": [
    {
      "rule_id": "f\u003c1\u003e",
      "rule_name": "Failed",
      "error": "boom\t\u0026"
    },
    {
      "rule_id": "f\u003c1\u003e",
      "rule_name": "Failed",
      "error": "boom\t\u0026"
    }
  ]
}
)");
}

TEST(CatchViolationMakerTest, ViolationsShareTheRuleAndEqualCommentsAndPaths) {
  catchViolationMaker make(std::make_shared<const catchRule>(catchRule{"r", "Rule"}));
  const catchViolation a1 = make.Make("why", "a.go", 1);
  const catchViolation b = make.Make("why", "b.go", 2);
  const catchViolation a2 = make.Make("why", "a.go", 3);
  const catchViolation other = make.Make("other", "a.go", 4);
  EXPECT_EQ(a1.Rule, other.Rule);
  EXPECT_EQ(a1.Description, a2.Description);
  EXPECT_EQ(a1.Description, b.Description);
  EXPECT_EQ(*other.Description, "other");
  EXPECT_EQ(a1.File, a2.File);
  EXPECT_EQ(a1.File, other.File);
  EXPECT_NE(a1.File, b.File);
  EXPECT_EQ(*b.File, "b.go");
  EXPECT_EQ(a2.Line, 3);
}

TEST(CatchReportTest, SkippedPoliciesAreNotFailedEvaluations) {
  policyResult skipped;
  skipped.PolicyName = "Skipped";
  skipped.Skipped = true;
  skipped.Error = "no policy field";
  policyResult failed;
  failed.PolicyID = "f";
  failed.PolicyName = "Failed";
  failed.Error = "boom";
  StdStreams streams;
  auto err = printCatchReport(false, {}, 1, {skipped, failed});
  EXPECT_EQ(streams.Out(), "\n  No violations found. 1 rule(s) checked.\n\n");
  EXPECT_EQ(streams.Err(), "\n  Error: 1 rule(s) could not be evaluated:\n\n    Failed: boom\n\n");
  EXPECT_EQ(err.Text(), "failed to evaluate 1 rule(s)");
}

TEST(CatchReportTest, PolicyResultsAreCompactJsonOrNull) {
  EXPECT_EQ(policyResultsJSON({}), "null");
  policyResult r;
  r.PolicyIndex = 4;
  r.PolicyID = "p<1>";
  r.PolicyName = "P & Q";
  r.ViolationCount = 2;
  r.DurationMs = 15;
  EXPECT_EQ(policyResultsJSON({r}),
            R"([{"policy_id":"p\u003c1\u003e","policy_name":"P \u0026 Q","violation_count":2,"duration_ms":15,)"
            R"("skipped":false}])");
}

apiPolicy scoped(std::string id, std::optional<std::vector<apiPolicyRepository>> repos) {
  apiPolicy p;
  p.ID = std::move(id);
  p.PolicyRepositories = std::move(repos);
  return p;
}

TEST(FilterPoliciesByRepoTest, KeepsUnscopedAndMatchingPoliciesInOrder) {
  const std::vector<apiPolicy> policies = {
      scoped("none", std::nullopt),
      scoped("other", std::vector<apiPolicyRepository>{{"1", "widgets", "someone"}}),
      scoped("empty", std::vector<apiPolicyRepository>{}),
      scoped("folded", std::vector<apiPolicyRepository>{{"2", "gadgets", "x"}, {"3", "WİDGETS", "ΣACME"}}),
      scoped("kelvin", std::vector<apiPolicyRepository>{{"4", "widgets", "\u212Aorp"}}),
      scoped("name-only", std::vector<apiPolicyRepository>{{"5", "widgets", "other"}}),
      scoped("dotless", std::vector<apiPolicyRepository>{{"6", "w\u0131dgets", "acme"}}),
      scoped("dotted", std::vector<apiPolicyRepository>{{"7", "W\u0130DGETS", "acme"}}),
  };
  auto ids = [](const std::vector<apiPolicy>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.ID);
    return out;
  };
  EXPECT_EQ(ids(filterPoliciesByRepo(policies, "σacme", "wİdgets")),
            (std::vector<std::string>{"none", "empty", "folded"}));
  EXPECT_EQ(ids(filterPoliciesByRepo(policies, "KORP", "Widgets")),
            (std::vector<std::string>{"none", "empty", "kelvin"}));
  EXPECT_TRUE(filterPoliciesByRepo({policies[1]}, "acme", "widgets").empty());
  // Simple case folding keeps the Turkish dotted and dotless I apart from i.
  EXPECT_EQ(ids(filterPoliciesByRepo(policies, "acme", "widgets")), (std::vector<std::string>{"none", "empty"}));
}

TEST(HasFlagTest, MatchesWholeWordsOnly) {
  EXPECT_TRUE(hasFlag({"x", "--json"}, "--json"));
  EXPECT_FALSE(hasFlag({"--json=1", "-json", "--JSON", "--jsonx"}, "--json"));
  EXPECT_FALSE(hasFlag({}, "--json"));
}

}  // namespace
}  // namespace pelmisto::cli

namespace pelmisto::cli {
namespace {

TEST(RedactURLCredentialsTest, NoCredentialReachesAnalytics) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://github.com/acme/shop.git", "https://github.com/acme/shop.git"},
      {"https://ghp_secret@github.com/acme/shop.git", "https://github.com/acme/shop.git"},
      {"https://user:p%40ss@github.com/acme/shop", "https://github.com/acme/shop"},
      {"HTTP://user:pw@host:8080/a@b", "HTTP://host:8080/a@b"},
      {"ssh://git@github.com/acme/shop.git", "ssh://git@github.com/acme/shop.git"},
      {"ssh://git:pw@github.com/acme/shop.git", "ssh://git@github.com/acme/shop.git"},
      {"git@github.com:acme/shop.git", "git@github.com:acme/shop.git"},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(redactURLCredentials(url), want) << url;
}

}  // namespace
}  // namespace pelmisto::cli

namespace pelmisto::cli {
namespace {

// The outcome of the task at `order`: `count` violations of its own rule.
workerResult finished(size_t order, int count) {
  workerResult r;
  r.order = order;
  r.result.PolicyIndex = static_cast<std::int64_t>(order) * 2;  // skipped policies leave gaps
  r.result.PolicyName = "Rule " + std::to_string(order);
  catchViolationMaker make(
      std::make_shared<const catchRule>(catchRule{"r" + std::to_string(order), r.result.PolicyName}));
  for (int i = 0; i < count; ++i) r.violations.push_back(make.Make("why", "f.go", i + 1));
  r.result.ViolationCount = count;
  return r;
}

// The rule names of a report's violations, in the order they stand.
std::vector<std::string> ruleNamesIn(const std::string& report, const std::string& prefix) {
  std::vector<std::string> names;
  for (size_t at = report.find(prefix); at != std::string::npos; at = report.find(prefix, at + 1)) {
    const size_t from = at + prefix.size();
    names.push_back(report.substr(from, report.find_first_of("\"\n", from) - from));
  }
  return names;
}

TEST(CatchReportStreamTest, PoliciesFinishingOutOfOrderAreReportedInTaskOrder) {
  for (bool json : {true, false}) {
    SCOPED_TRACE(json);
    std::ostringstream out;
    catchReportStream report(json, out, 4);
    report.Deliver(finished(2, 1));
    report.Deliver(finished(3, 2));
    EXPECT_TRUE(report.Results().empty()) << "nothing goes out while the first policy runs";
    report.Deliver(finished(0, 1));
    ASSERT_EQ(report.Results().size(), 1u) << "the first policy goes out alone; the second still runs";
    report.Deliver(finished(1, 0));
    ASSERT_EQ(report.Results().size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(report.Results()[i].PolicyName, "Rule " + std::to_string(i));
    auto err = report.Finish(4, report.Results());
    EXPECT_EQ(err.Text(), "found 4 violation(s)");
    const std::vector<std::string> want = {"Rule 0", "Rule 2", "Rule 3", "Rule 3"};
    EXPECT_EQ(ruleNamesIn(out.str(), json ? "\"rule_name\": \"" : "[error] "), want) << out.str();
  }
}

TEST(CatchReportStreamTest, TheStreamedReportIsTheWholeReportsBytes) {
  // Delivered from several threads at once, in reverse order.
  std::vector<workerResult> outcomes;
  std::vector<catchViolation> all;
  for (size_t i = 0; i < 6; ++i) {
    outcomes.push_back(finished(i, static_cast<int>(i % 3)));
    all.insert(all.end(), outcomes.back().violations.begin(), outcomes.back().violations.end());
  }
  std::ostringstream streamed;
  catchReportStream report(true, streamed, outcomes.size());
  std::vector<std::thread> threads;
  for (size_t i = outcomes.size(); i-- > 0;) threads.emplace_back([&, i] { report.Deliver(outcomes[i]); });
  for (auto& t : threads) t.join();
  report.Finish(6, {});
  std::ostringstream whole;
  writeCatchReportJSON(whole, &all, "Found 6 violation(s) across 6 rule(s).", 6, {});
  EXPECT_EQ(streamed.str(), whole.str());

  std::ostringstream none;
  catchReportStream empty(true, none, 1);
  empty.Deliver(finished(0, 0));
  empty.Finish(1, {});
  std::ostringstream nullReport;
  writeCatchReportJSON(nullReport, nullptr, "No violations found. 1 rule(s) checked.", 1, {});
  EXPECT_EQ(none.str(), nullReport.str());
}

}  // namespace
}  // namespace pelmisto::cli
