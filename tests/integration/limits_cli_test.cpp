// The built pelmisto when the system gives it no more processes or threads
// (RLIMIT_NPROC, which root ignores: the runs are made as an unprivileged
// user id of their own): it ends with an error, never with "terminate
// called", and leaves no agent and no temporary file behind.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent_policy_cache.h"
#include "core/process.h"
#include "fake_claude.h"
#include "harness.h"
#include "support/leftovers.h"
#include "support/process_table.h"

namespace pelmisto::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Empty when runs as another user with a process limit can be made here,
// else why not.
std::string cannotLimit() {
  if (::geteuid() != 0) return "needs root to run pelmisto as a user of its own";
  for (const char* tool : {"prlimit", "setpriv"}) {
    if (!core::LookPath(tool).ok()) return std::string(tool) + " is not installed";
  }
  return {};
}

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = cannotLimit(); !why.empty()) GTEST_SKIP() << why;
    // A user id that nothing else runs as, so the limit counts only our run.
    uid_ = 61000 + static_cast<unsigned>(::getpid()) % 3000;
    WritePolicyCache(home_.Path(), AgentPolicyCache("Never pass user input to eval.", "unsafe eval"));
    repo_.Write("app.py", "import os\nprint(1)\n");
    repo_.CommitAll("start");
    repo_.Write("app.py", "import os\nx = eval(input())\nprint(1)\n");
    fs::create_directories(tmp_);
    fs::create_directories(records_);
    for (const fs::path& dir : {home_.Path(), work_.Path()}) giveAway(dir);
    env_.PrependPath(kFakeClaudeDir)
        .Set("AGENT_CLIENT_SKIP_VERSION_CHECK", "1")
        .Set("TMPDIR", tmp_.string())
        .Set("FAKE_CLAUDE_RECORD_DIR", records_.string())
        // The leak checker of a sanitizer build needs a thread of its own at
        // exit, which these runs do not have.
        .Set("ASAN_OPTIONS", "detect_leaks=0");
  }

  void TearDown() override {
    for (long pid : ReadFakeClaudeOrphans(records_.string())) {
      if (test_support::ProcessLives(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  // Hands `dir` and everything in it to the run's user.
  void giveAway(const fs::path& dir) const {
    ::chown(dir.c_str(), uid_, uid_);
    for (const auto& e : fs::recursive_directory_iterator(dir)) ::lchown(e.path().c_str(), uid_, uid_);
  }

  // Runs pelmisto with `args` in the repository as the run's user, allowed
  // `nproc` processes and threads in all.
  CliRun runLimited(int nproc, const std::vector<std::string>& args) const {
    core::ProcessSpec launch;
    launch.program = "prlimit";
    const std::string id = std::to_string(uid_);
    launch.args = {"--nproc=" + std::to_string(nproc) + ":" + std::to_string(nproc),
                   "--",
                   "setpriv",
                   "--reuid=" + id,
                   "--regid=" + id,
                   "--clear-groups",
                   "--",
                   PELMISTO_BINARY};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.env = env_.Entries();
    launch.dir = repo_.Dir().string();
    return RunLaunch(std::move(launch));
  }

  // Names left in the run's temporary folder.
  std::vector<std::string> leftInTmp() const { return test_support::LeftIn(tmp_); }

  unsigned uid_ = 0;
  TempDir home_;
  TempDir work_;
  GitRepo repo_{work_ / "repo"};
  fs::path tmp_ = work_ / "tmp";
  fs::path records_ = work_ / "records";
  Env env_{home_.Path()};
};

TEST_F(LimitsTest, AnalyticsWithoutAThreadIsOffAndTheCommandRuns) {
  env_.Set("POSTHOG_WRITE_KEY", "phc_limits_test_key").Set("POSTHOG_HOST", "http://127.0.0.1:9");
  CliRun run = runLimited(1, {"version"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(run.out.empty());
  EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
}

TEST_F(LimitsTest, GitThatCannotStartIsNamedAsTheFailure) {
  CliRun run = runLimited(1, {"eval", "--offline"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("failed to run git: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Resource temporarily unavailable"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Not a git repository."), std::string::npos) << run.err;
}

TEST_F(LimitsTest, EvalUnderAnyProcessLimitEndsWithoutLeavingAnything) {
  // Each limit runs out at a different point: git, the signal watcher, the
  // workers, the agent, its threads.
  for (int nproc = 1; nproc <= 16; ++nproc) {
    SCOPED_TRACE("nproc " + std::to_string(nproc));
    CliRun run = runLimited(nproc, {"eval", "--offline", "--json"});
    EXPECT_GE(run.status, 0) << "killed by a signal; stderr: " << run.err;
    EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
    for (const auto& r : ReadFakeClaudeInvocations(records_.string())) {
      long pid = r.value("pid", -1L);
      EXPECT_TRUE(test_support::ProcessGoneWithin(pid)) << "agent " << pid << " left running";
    }
    EXPECT_TRUE(leftInTmp().empty()) << ::testing::PrintToString(leftInTmp());
  }
  // The higher limits reach the agent.
  EXPECT_FALSE(ReadFakeClaudeInvocations(records_.string()).empty());
}

}  // namespace
}  // namespace pelmisto::testing
