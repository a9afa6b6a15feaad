// `pelmisto eval` with a policy that asks the local coding agent, run against
// the fake `claude` program: verdicts, failures, concurrency, and exactly how
// the program is started.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "agent_policy_cache.h"
#include "fake_claude.h"
#include "harness.h"

namespace pelmisto::testing {
namespace {

using Json = nlohmann::json;

constexpr const char* kPolicyText = "Never pass user input to eval.";
constexpr const char* kComment = "The agent found unsafe eval.";

class EvalAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WritePolicyCache(home_.Path(), AgentPolicyCache(kPolicyText, kComment));
    repo_.Write("app.py", "import os\nprint(1)\n");
    repo_.CommitAll("start");
    std::filesystem::create_directories(records_.Path());
    env_.PrependPath(kFakeClaudeDir)
        .Set("AGENT_CLIENT_SKIP_VERSION_CHECK", "1")
        .Set("FAKE_CLAUDE_RECORD_DIR", records_.Path().string());
  }

  // Changes line 2 of app.py.
  void changeOneLine() const { repo_.Write("app.py", "import os\nx = eval(input())\nprint(1)\n"); }

  // Runs `eval --offline --json` and decodes the report.
  Json evalJSON(CliRun* run = nullptr) const {
    CliRun r = RunPelmisto({"eval", "--offline", "--json"}, env_, repo_.Dir());
    if (run) *run = r;
    Json report = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << r.out << r.err;
    return report;
  }

  // The error text reported for the agent policy, or empty.
  static std::string policyError(const Json& report) {
    if (!report.contains("errors") || report["errors"].empty()) return "";
    return report["errors"][0]["error"].get<std::string>();
  }

  // Changes `blocks` lines of many.txt, 61 lines apart, so each is its own
  // block and its 25-line window shows no other change; every third one is
  // marked for the "verdict" scenario. Returns the marked lines.
  std::vector<int> changeManyBlocks(int blocks) {
    std::string before;
    std::string after;
    std::vector<int> want;
    for (int i = 1; i <= blocks; ++i) {
      for (int k = 1; k <= 60; ++k) {
        before += "keep " + std::to_string(i) + "." + std::to_string(k) + "\n";
        after += "keep " + std::to_string(i) + "." + std::to_string(k) + "\n";
      }
      after += (i % 3 == 0 ? "MARKED change " : "plain change ") + std::to_string(i) + "\n";
      if (i % 3 == 0) want.push_back(61 * i);
    }
    repo_.Write("many.txt", before);
    repo_.CommitAll("many");
    repo_.Write("many.txt", after);
    env_.Set("FAKE_CLAUDE_SCENARIO", "verdict")
        .Set("FAKE_CLAUDE_VIOLATION_MARKER", "MARKED change")
        .Set("FAKE_CLAUDE_LATENCY_MS", "100");
    return want;
  }

  // The lines of the report's violations, in order.
  static std::vector<int> violationLines(const Json& report) {
    std::vector<int> lines;
    for (const auto& v : report["violations"]) lines.push_back(v["line"].get<int>());
    return lines;
  }

  TempDir home_;
  TempDir work_;
  TempDir records_;
  GitRepo repo_{work_ / "repo"};
  Env env_{home_.Path()};
};

TEST_F(EvalAgentTest, StructuredVerdictReportsTheBlock) {
  changeOneLine();
  env_.Set("FAKE_CLAUDE_STRUCTURED_OUTPUT", R"({"violation":true,"explanation":"eval of input"})");
  CliRun run;
  Json report = evalJSON(&run);
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(report["violations"].size(), 1u) << run.out;
  EXPECT_EQ(report["violations"][0]["rule_id"], "agent-eval");
  EXPECT_EQ(report["violations"][0]["description"], kComment);
  EXPECT_EQ(report["violations"][0]["file"], "app.py");
  EXPECT_EQ(report["violations"][0]["line"], 2);
}

struct VerdictCase {
  std::string name;
  std::string structured;  // FAKE_CLAUDE_STRUCTURED_OUTPUT
  std::string answer;      // FAKE_CLAUDE_ANSWER
  bool violation;
};

class EvalAgentVerdicts : public EvalAgentTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(EvalAgentVerdicts, DecideTheReport) {
  changeOneLine();
  env_.Set("FAKE_CLAUDE_STRUCTURED_OUTPUT", GetParam().structured).Set("FAKE_CLAUDE_ANSWER", GetParam().answer);
  CliRun run;
  Json report = evalJSON(&run);
  EXPECT_EQ(run.status, GetParam().violation ? 1 : 0) << run.out << run.err;
  EXPECT_EQ(report["violations"].is_array() && report["violations"].size() == 1, GetParam().violation) << run.out;
  EXPECT_EQ(policyError(report), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EvalAgentVerdicts,
    ::testing::Values(
        VerdictCase{"StructuredFalse", R"({"violation":false,"explanation":"fine"})", "it violates", false},
        VerdictCase{"JsonInText", "none", R"(Sure. {"violation": true, "explanation": "eval"} Done.)", true},
        VerdictCase{"JsonInTextFalse", "none", R"({"violation": false, "explanation": "trusted"})", false},
        VerdictCase{"FallbackViolates", "none", "This code Violates the rule", true},
        VerdictCase{"FallbackViolationYes", "none", "VIOLATION: YES, eval of input", true},
        VerdictCase{"FallbackViolationNo", "none", "violation: no", false},
        VerdictCase{"EmptyExplanationFallsBackToText", R"({"violation":true,"explanation":""})", "all good", false}),
    [](const auto& param_info) { return param_info.param.name; });

struct FailureCase {
  std::string name;
  std::string scenario;
  std::string wantPrefix;
};

class EvalAgentFailures : public EvalAgentTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EvalAgentFailures, FailThePolicyWithTheirText) {
  changeOneLine();
  env_.Set("FAKE_CLAUDE_SCENARIO", GetParam().scenario);
  CliRun run;
  Json report = evalJSON(&run);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(report["rules_run"], 1);
  const std::string err = policyError(report);
  EXPECT_EQ(err.rfind(GetParam().wantPrefix, 0), 0u) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EvalAgentFailures,
    ::testing::Values(FailureCase{"ErrorResult", "error_result", "claude CLI failed with unknown error"},
                      FailureCase{"BrokenStream", "parse_error", "failed to read claude response: "}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(EvalAgentTest, ProgramThatEndsWithoutAnAnswerFailsTheRule) {
  // A program that dies before its closing result judged nothing: the rule
  // could not be evaluated, and the run must not pass as clean.
  changeOneLine();
  env_.Set("FAKE_CLAUDE_SCENARIO", "fail");
  CliRun run;
  Json report = evalJSON(&run);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(report["violations"].is_null()) << run.out;
  EXPECT_EQ(policyError(report), "claude CLI failed: exit status 1");
}

TEST_F(EvalAgentTest, MissingProgramNamesTheInstallPage) {
  changeOneLine();
  // Only the tools eval itself needs: git, no claude.
  env_.Set("PATH", "/usr/bin:/bin");
  Json report = evalJSON();
  EXPECT_EQ(policyError(report),
            "claude CLI not found - install it from https://docs.claude.com/en/docs/claude-code/setup");

  CliRun text = RunPelmisto({"eval", "--offline"}, env_, repo_.Dir());
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.err.find("No eval of input: claude CLI not found - install it from "), std::string::npos) << text.err;
}

TEST_F(EvalAgentTest, TwentyFiveBlocksRunAtMostTenProgramsAndKeepTheirOrder) {
  const std::vector<int> want = changeManyBlocks(25);
  CliRun run;
  Json report = evalJSON(&run);
  EXPECT_EQ(policyError(report), "");
  EXPECT_EQ(violationLines(report), want) << run.out;
  const auto counts = ReadFakeClaudeCounts(records_.Path().string());
  EXPECT_EQ(counts.total, 25);
  EXPECT_LE(counts.peak, 10);
  EXPECT_GE(counts.peak, 2);
  EXPECT_EQ(counts.running, 0);
}

TEST_F(EvalAgentTest, AFewOpenFilesAllowedRunFewerProgramsAndTheRuleStillGivesItsResult) {
  // 30 blocks under an open-file limit of 64 that cannot be raised: ten
  // agents at once would not fit, fewer do.
  const std::vector<int> want = changeManyBlocks(30);
  core::ProcessSpec launch;
  launch.program = "prlimit";
  launch.args = {"--nofile=64:64", "--", PELMISTO_BINARY, "eval", "--offline", "--json"};
  launch.env = env_.Entries();
  launch.dir = repo_.Dir().string();
  CliRun run = RunLaunch(std::move(launch));
  Json report = Json::parse(run.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << run.out << run.err;
  EXPECT_EQ(policyError(report), "");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(violationLines(report), want) << run.out;
  const auto counts = ReadFakeClaudeCounts(records_.Path().string());
  EXPECT_EQ(counts.total, 30);
  EXPECT_LT(counts.peak, 10);
  EXPECT_EQ(counts.running, 0);
}

// Six agent rules and two ast-grep rules run side by side over 20 changed
// files under open-file limits that cannot be raised: every agent and every
// ast-grep child waits for room in the one budget the process shares, so
// each rule gives exactly what it gives without a limit, only later.
TEST_F(EvalAgentTest, AgentAndAstGrepRulesUnderATightOpenFileLimitGiveTheUnlimitedResults) {
  // Every other file is marked for the agents.
  auto path = [](int f) { return "src/f" + std::to_string(f) + ".js"; };
  for (int f = 0; f < 20; ++f) repo_.Write(path(f), "let x = 1;\n");
  repo_.CommitAll("files");
  std::map<std::string, std::vector<std::string>> want;
  for (int f = 0; f < 20; ++f) {
    const bool marked = f % 2 == 0;
    repo_.Write(path(f), std::string("let x = 1;\nconsole.log('") + (marked ? "MARKED" : "plain") + "');\n");
    for (const char* scan : {"scan-together", "scan-each"}) want[scan].push_back(path(f) + ":2");
    if (f < 6) {
      auto& judged = want["agent-" + std::to_string(f)];
      if (marked) judged.push_back(path(f) + ":2");
    }
  }

  // A rule whose chain is `stages`, each handing on to the next, then the report.
  auto rule = [](const std::string& id, std::vector<Json> stages) {
    Json next = {{"type", "ReportViolation"}, {"comment", id}};
    for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
      (*it)["then"] = next;
      next = *it;
    }
    Json policy = {{"version", "1"},
                   {"actions", Json::array({{{"action", "ListAddedOrChangedBlocks"}, {"then", next}}})}};
    return Json{{"id", id},
                {"name", id},
                {"enabled_status", "enabled"},
                {"pmx_config", {{"policy", policy}}},
                {"policy_repositories", Json::array()}};
  };
  Json policies = Json::array();
  // Agent rule k judges file k.
  for (int k = 0; k < 6; ++k) {
    const Json file = {{"type", "FilterByFileSuffix"}, {"suffix", {"/f" + std::to_string(k) + ".js"}}};
    const Json judge = {{"type", "FilterViaLLM"}, {"policy_text", "No flagged logs."}, {"context_window", "Window"}};
    policies.push_back(rule("agent-" + std::to_string(k), {file, judge}));
  }
  // One ast-grep rule scans the files together, the other (its rule text
  // has Windows line ends) file by file.
  const Json together = {{"type", "AstGrep"},
                         {"rule", "id: r\nlanguage: JavaScript\nrule:\n  pattern: console.log($A)\n"}};
  const Json each = {{"type", "AstGrep"},
                     {"rule", "id: r\r\nlanguage: JavaScript\r\nrule:\r\n  pattern: console.log($A)\r\n"}};
  policies.push_back(rule("scan-together", {together}));
  policies.push_back(rule("scan-each", {each}));
  WritePolicyCache(home_.Path(), Json{{"fetched_at", "2026-12-01T09:00:00Z"}, {"policies", policies}}.dump());
  // Each agent runs a while, so that the agents of different rules overlap.
  env_.Set("FAKE_CLAUDE_SCENARIO", "verdict")
      .Set("FAKE_CLAUDE_VIOLATION_MARKER", "MARKED")
      .Set("FAKE_CLAUDE_LATENCY_MS", "100");

  // Each rule's outcome: its violations as "file:line" and its error, sorted.
  auto outcomes = [&](const std::string& limit) {
    core::ProcessSpec launch;
    launch.program = PELMISTO_BINARY;
    launch.args = {"eval", "--offline", "--json"};
    if (!limit.empty()) {
      launch.args.insert(launch.args.begin(), {"--nofile=" + limit + ":" + limit, "--", PELMISTO_BINARY});
      launch.program = "prlimit";
    }
    launch.env = env_.Entries();
    launch.dir = repo_.Dir().string();
    CliRun run = RunLaunch(std::move(launch));
    Json report = Json::parse(run.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << run.out << run.err;
    std::map<std::string, std::vector<std::string>> got;
    for (const Json& p : policies) got[p["id"]];  // every rule, even one with no outcome
    if (report.is_discarded()) return got;
    for (const auto& v : report["violations"]) {
      got[v["rule_id"]].push_back(v["file"].get<std::string>() + ":" + std::to_string(v["line"].get<int>()));
    }
    for (const auto& e : report.value("errors", Json::array())) {
      got[e["rule_id"]].push_back("error: " + e["error"].get<std::string>());
    }
    for (auto& [id, lines] : got) std::sort(lines.begin(), lines.end());
    return got;
  };

  for (auto& [id, lines] : want) std::sort(lines.begin(), lines.end());
  const auto unlimited = outcomes("");
  ASSERT_EQ(unlimited, want);
  for (const char* limit : {"64", "32"}) {
    SCOPED_TRACE(std::string("open files ") + limit);
    EXPECT_EQ(outcomes(limit), unlimited);
  }
  EXPECT_EQ(ReadFakeClaudeCounts(records_.Path().string()).running, 0);
}

TEST_F(EvalAgentTest, ProgramGetsTheExpectedArgumentsAndEnvironment) {
  changeOneLine();
  env_.Set("CLAUDECODE", "1");
  CliRun run;
  (void)evalJSON(&run);
  auto records = ReadFakeClaudeInvocations(records_.Path().string());
  ASSERT_EQ(records.size(), 1u) << run.err;

  const std::string prompt =
      std::string("Your task is to evaluate a code block against a policy.\n\n## Policy\n") + kPolicyText +
      "\n\n## Code Block\n2: x = eval(input())\n\n## Larger Context The Blocks Lives Within\n1: import os\n2: x = "
      "eval(input())\n3: print(1)\n4: \n\nRespond with a JSON object in this format:\n{\"violation\": true, "
      "\"explanation\": \"brief reason\"}\nor\n{\"violation\": false, \"explanation\": \"brief reason\"}\n\nIf you "
      "cannot output JSON, start your response with \"violation: yes\" or \"violation: no\" followed by your "
      "explanation.";
  const std::vector<std::string> argv = {
      kFakeClaudePath,
      "--output-format",
      "stream-json",
      "--verbose",
      "--print",
      prompt,
      "--max-turns",
      "3",
      "--setting-sources",
      "",
      "--json-schema",
      R"({"properties":{"explanation":{"type":"string"},"violation":{"type":"boolean"}},"required":["violation","explanation"],"type":"object"})"};
  EXPECT_EQ(records[0]["argv"].get<std::vector<std::string>>(), argv);

  std::vector<std::string> want;
  for (const auto& e : env_.Entries()) {
    if (e.rfind("CLAUDECODE=", 0) != 0) want.push_back(e);
  }
  want.push_back("CLAUDECODE=");
  want.push_back("CLAUDE_CODE_ENTRYPOINT=sdk-cpp");
  auto got = records[0]["environ"].get<std::vector<std::string>>();
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(records[0]["cwd"], repo_.Dir().string());
}

}  // namespace
}  // namespace pelmisto::testing
