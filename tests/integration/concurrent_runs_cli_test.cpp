// Runs of the built pelmisto started together on one home folder (a terminal's
// sync while a coding agent's hooks run eval): each keeps its own write of the
// policy cache, and what a killed run left is still cleaned up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_support.h"
#include "core/process.h"
#include "core/unique_fd.h"

namespace pelmisto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What eval logs at debug level when its fresh list could not be cached.
constexpr const char* kLostWrite = "Failed to update policy cache";

// One run started among others: the command and where its output went.
struct StartedRun {
  std::string command;
  fs::path out;
  fs::path err;
  std::unique_ptr<core::Child> child;
};

class ConcurrentRunsTest : public CliTest {
 protected:
  void SetUp() override {
    StartService();
    env_.Set("PELMISTO_TOKEN", kToken);
    service_.AddRule(Rule("p", "Policy", RegexConfig("matches-nothing-here", "found")));
    repo_.Write("src/app.js", "export function add(a, b) {\n  return b + a;\n}\n");
  }

  fs::path cacheDir() const { return home_ / ".pelmisto"; }

  // Starts `command` with debug logging, its output to files of its own.
  StartedRun start(const std::string& command, int index) {
    StartedRun run{command, tmp_ / ("out" + std::to_string(index)), tmp_ / ("err" + std::to_string(index)), nullptr};
    core::ProcessSpec launch;
    launch.program = PELMISTO_BINARY;
    launch.args = {"--log-level", "debug", command};
    launch.env = env_.Entries();
    launch.dir = repo_.Dir().string();
    launch.stdout_mode = core::OutputMode::kFile;
    launch.stdout_path = run.out.string();
    launch.stderr_mode = core::OutputMode::kFile;
    launch.stderr_path = run.err.string();
    auto child = core::Child::Start(launch);
    EXPECT_TRUE(child.ok()) << child.error().Text();
    if (child.ok()) run.child = std::move(*child);
    return run;
  }

  // How the run ended, waiting at most two minutes (then it is killed and
  // the test fails).
  static core::ExitStatus awaitEnd(core::Child& child) {
    for (const auto until = Clock::now() + 2min; Clock::now() < until;) {
      if (auto status = child.TryWait()) return *status;
      std::this_thread::sleep_for(5ms);  // polls the child, which has no way to wake us
    }
    ADD_FAILURE() << "pelmisto did not end within two minutes";
    (void)child.Signal(SIGKILL);
    return child.Wait();
  }

  // Starts every command of `commands` at once, waits for all, and checks
  // that each succeeded and kept its cache write, and that the cache is whole
  // with no temporary file left beside it.
  void runTogether(const std::vector<std::string>& commands) {
    std::vector<StartedRun> runs;
    for (size_t i = 0; i < commands.size(); ++i) runs.push_back(start(commands[i], static_cast<int>(i)));
    for (auto& run : runs) {
      if (!run.child) continue;
      const core::ExitStatus status = awaitEnd(*run.child);
      const std::string err = ReadFile(run.err);
      EXPECT_TRUE(status.Success()) << run.command << ": " << status.Text() << "\n" << ReadFile(run.out) << err;
      EXPECT_EQ(err.find(kLostWrite), std::string::npos) << run.command << ":\n" << err;
    }
    const auto cache = nlohmann::json::parse(ReadFile(cacheDir() / "policies.json"), nullptr, false);
    ASSERT_FALSE(cache.is_discarded()) << ReadFile(cacheDir() / "policies.json");
    EXPECT_EQ(cache["policies"].size(), 1u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(cacheDir())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"policies.json"});
  }
};

TEST_F(ConcurrentRunsTest, SyncsStartedTogetherAllKeepTheirCacheWrite) {
  for (int round = 0; round < 6 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    runTogether(std::vector<std::string>(8, "sync"));
  }
}

TEST_F(ConcurrentRunsTest, SyncsAndEvalsStartedTogetherAllKeepTheirCacheWrite) {
  for (int round = 0; round < 6 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    runTogether({"sync", "eval", "sync", "eval", "sync", "eval", "sync", "eval"});
  }
}

// Beside the cache: what a killed run left an hour ago, and the temporary
// file of a write still under way in another run (as old, but locked by it).
TEST_F(ConcurrentRunsTest, ASyncRemovesWhatAKilledWriteLeftAndSparesALiveOne) {
  fs::create_directories(cacheDir());
  const fs::path killed = cacheDir() / ".policies.json.tmp123";
  const fs::path live = cacheDir() / ".policies.json.tmp456";
  for (const auto& p : {killed, live}) {
    std::ofstream(p) << "{\"fetched_at\":";
    MakeOld(p);
  }
  const core::UniqueFd held(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0);
  auto r = Run({"sync"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(live));
}

}  // namespace
}  // namespace pelmisto::testing
