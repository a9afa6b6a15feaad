// `pelmisto eval` and the processes it starts: an agent that leaves a process
// of its own behind, the access token kept from every child, and the open-file
// limit children inherit.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent_policy_cache.h"
#include "fake_claude.h"
#include "harness.h"
#include "support/process_table.h"

namespace pelmisto::testing {
namespace {

using Json = nlohmann::json;

constexpr const char* kToken = "pmx-secret-token-for-children-test";

class EvalProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WritePolicyCache(home_.Path(), AgentPolicyCache("Never pass user input to eval.", "The agent found unsafe eval."));
    repo_.Write("app.py", "import os\nprint(1)\n");
    repo_.CommitAll("start");
    repo_.Write("app.py", "import os\nx = eval(input())\nprint(1)\n");
    env_.PrependPath(kFakeClaudeDir)
        .Set("AGENT_CLIENT_SKIP_VERSION_CHECK", "1")
        .Set("FAKE_CLAUDE_RECORD_DIR", records_.Path().string());
  }

  void TearDown() override {
    // Nothing a test started may outlive it, even when the test failed.
    for (long pid : ReadFakeClaudeOrphans(records_.Path().string())) {
      if (test_support::ProcessLives(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  // Runs `eval --offline --json`; the report, decoded.
  Json evalJSON(CliRun& run) const {
    run = RunPelmisto({"eval", "--offline", "--json"}, env_, repo_.Dir());
    Json report = Json::parse(run.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << run.out << run.err;
    return report;
  }

  // The recorded runs of the fake agent that answered a prompt.
  std::vector<FakeClaudeInvocation> agentRuns() const {
    std::vector<FakeClaudeInvocation> out;
    for (auto& r : ReadFakeClaudeInvocations(records_.Path().string())) {
      if (r.contains("prompt")) out.push_back(r);
    }
    return out;
  }

  TempDir home_;
  TempDir work_;
  TempDir records_;
  GitRepo repo_{work_ / "repo"};
  Env env_{home_.Path()};
};

TEST_F(EvalProcessTest, AnAgentThatLeavesAProcessHoldingItsOutputDoesNotHoldUpEval) {
  // The usual answer, then a process of the agent's own that keeps standard
  // output open and never ends.
  core::ProcessSpec answer;
  answer.program = kFakeClaudePath;
  answer.args = {"--print", "p"};
  answer.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto r = core::Run(core::Context::Background(), answer);
  ASSERT_FALSE(r.error) << r.error.Text();
  std::ofstream(work_ / "script.txt") << r.out << "@orphan\n";
  env_.Set("FAKE_CLAUDE_SCRIPT", (work_ / "script.txt").string());

  CliRun run;
  Json report = evalJSON(run);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(report["violations"].is_null()) << run.out;
  EXPECT_TRUE(!report.contains("errors") || report["errors"].empty()) << run.out;
  auto orphans = ReadFakeClaudeOrphans(records_.Path().string());
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_TRUE(test_support::ProcessGoneWithin(orphans[0])) << "left running: " << orphans[0];
}

TEST_F(EvalProcessTest, TheVersionProbeTakesItsHelpersWithIt) {
  // `claude -v` leaves a helper in its group holding the probe's output: the
  // helper ends with the probe instead of outliving the run.
  env_.Unset("AGENT_CLIENT_SKIP_VERSION_CHECK").Set("FAKE_CLAUDE_VERSION_ORPHAN", "1");
  CliRun run;
  evalJSON(run);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  auto orphans = ReadFakeClaudeOrphans(records_.Path().string());
  ASSERT_FALSE(orphans.empty());
  for (long pid : orphans) EXPECT_TRUE(test_support::ProcessGoneWithin(pid)) << "left running: " << pid;
}

TEST_F(EvalProcessTest, ChildrenNeverReceiveTheAccessToken) {
  // git is seen through a stand-in that notes its environment and runs the real one.
  auto real_git = core::LookPath("git");
  ASSERT_TRUE(real_git.ok());
  std::filesystem::create_directories(work_ / "bin");
  const auto git_env = records_ / "git-env";
  std::ofstream(work_ / "bin" / "git") << "#!/bin/sh\nenv >> '" << git_env.string() << "'\nexec '" << *real_git
                                       << "' \"$@\"\n";
  std::filesystem::permissions(work_ / "bin" / "git", std::filesystem::perms::owner_all);
  env_.PrependPath((work_ / "bin").string()).Set("PELMISTO_TOKEN", kToken);

  CliRun run;
  evalJSON(run);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  auto runs = agentRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0]["env"].contains("PELMISTO_TOKEN"));
  EXPECT_EQ(runs[0].dump().find(kToken), std::string::npos);
  std::stringstream seen_by_git;
  seen_by_git << std::ifstream(git_env).rdbuf();
  EXPECT_FALSE(seen_by_git.str().empty()) << "git never ran through the stand-in";
  EXPECT_EQ(seen_by_git.str().find(kToken), std::string::npos);
}

TEST_F(EvalProcessTest, TheOpenFileLimitIsRaisedAtStartUp) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  struct rlimit lowered = saved;
  lowered.rlim_cur = 64;  // pelmisto inherits it
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  CliRun run;
  evalJSON(run);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  auto runs = agentRuns();
  ASSERT_EQ(runs.size(), 1u);
  // The agent inherits the limit pelmisto raised for itself.
  EXPECT_EQ(runs[0]["nofile"].get<long long>(), static_cast<long long>(saved.rlim_max));
}

}  // namespace
}  // namespace pelmisto::testing
