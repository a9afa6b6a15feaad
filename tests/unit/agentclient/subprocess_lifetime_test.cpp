// How long a connection lives: an agent that leaves processes behind, the end
// of its process group on every path, the copy of its standard error, and the
// descriptors a connection holds.
#include <fcntl.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "agentclient/subprocess_transport.h"
#include "core/unique_fd.h"
#include "fake_agent_fixture.h"
#include "support/process_table.h"
#include "support/sanitizer_build.h"

namespace pelmisto::agentclient::subprocess {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LifetimeTest : public FakeAgentTest {
 protected:
  void TearDown() override {
    // Nothing a test started may outlive it, even when the test failed.
    for (long pid : testing::ReadFakeClaudeOrphans(record_.string())) {
      if (test_support::ProcessLives(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    FakeAgentTest::TearDown();
  }

  std::unique_ptr<Transport> oneShot(std::shared_ptr<Options> options = nullptr) {
    if (!options) options = NewOptions({});
    return Transport::NewWithPrompt(testing::kFakeClaudePath, std::move(options), "prompt", "sdk-cpp",
                                    std::make_unique<Parser>(), std::make_unique<StreamValidator>());
  }

  // Makes the fake play `lines` (its script directives included).
  void useScript(const std::vector<std::string>& lines) {
    std::ofstream out(root_ / "script.txt");
    for (const auto& l : lines) out << l << "\n";
    setEnv("FAKE_CLAUDE_SCRIPT", (root_ / "script.txt").string());
  }

  // The lines of the fake's usual answer: init, assistant text, result.
  static std::vector<std::string> answerLines() {
    core::ProcessSpec launch;
    launch.program = testing::kFakeClaudePath;
    launch.args = {"--print", "prompt"};
    launch.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    auto r = core::Run(core::Context::Background(), launch);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // The ids of the processes the fake started with "@orphan", once there are
  // `n` of them (the fake writes them as it goes).
  std::vector<long> waitForOrphans(size_t n) const {
    for (int i = 0; i < 2000; ++i) {
      auto pids = testing::ReadFakeClaudeOrphans(record_.string());
      if (pids.size() >= n) return pids;
      std::this_thread::sleep_for(10ms);  // polls another process's file
    }
    return {};
  }

  // Reads both queues to their end within a generous limit.
  static Delivered drain(Transport& t) {
    auto [ctx, release] = core::WithTimeout(core::Context::Background(), 60s);
    Delivered d = DrainStreams(t.ReceiveMessages(ctx), ctx);
    release();
    return d;
  }
};

TEST_F(LifetimeTest, AnAgentThatLeavesAProcessHoldingItsOutputStillEnds) {
  auto lines = answerLines();
  ASSERT_EQ(lines.size(), 3u);
  lines.push_back("@orphan");
  useScript(lines);
  auto t = oneShot();
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  Delivered d = drain(*t);
  EXPECT_TRUE(d.ended) << "the output never ended";
  EXPECT_EQ(Kinds(d.messages), (std::vector<std::string>{"system", "assistant", "result"}));
  EXPECT_FALSE(t->Close());
  auto orphans = waitForOrphans(1);
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_TRUE(test_support::ProcessGoneWithin(orphans[0])) << "left running: " << orphans[0];
}

TEST_F(LifetimeTest, OutputHeldOpenFromOutsideTheGroupEndsAfterAShortGrace) {
  // A process that left the agent's group survives it; the reading stops
  // all the same once what was written has been read.
  auto lines = answerLines();
  lines.push_back("@orphan escaped");
  useScript(lines);
  auto t = oneShot();
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  Delivered d = drain(*t);
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(Kinds(d.messages), (std::vector<std::string>{"system", "assistant", "result"}));
  EXPECT_FALSE(t->Close());
  EXPECT_EQ(waitForOrphans(1).size(), 1u);
}

TEST_F(LifetimeTest, EveryEndOfAConnectionEndsTheAgentsGroup) {
  enum class Path { kCloseWhileRunning, kConnectContextEnds, kDestroyed };
  for (Path path : {Path::kCloseWhileRunning, Path::kConnectContextEnds, Path::kDestroyed}) {
    SCOPED_TRACE(static_cast<int>(path));
    std::filesystem::remove(record_ / "orphans.txt");
    useScript({"@orphan", "@hang"});
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    auto t = oneShot();
    ASSERT_FALSE(t->Connect(ctx));
    auto orphans = waitForOrphans(1);
    ASSERT_EQ(orphans.size(), 1u);
    if (path == Path::kCloseWhileRunning) {
      EXPECT_FALSE(t->Close());
    } else if (path == Path::kConnectContextEnds) {
      cancel();
      EXPECT_TRUE(drain(*t).ended);  // the whole group is gone, so the output ends
      EXPECT_FALSE(t->Close());
    } else {
      t.reset();
    }
    EXPECT_TRUE(test_support::ProcessGoneWithin(orphans[0])) << "left running: " << orphans[0];
    cancel();
  }
}

TEST_F(LifetimeTest, CloseWaitsForTheDebugWriterToGetAllOfStandardError) {
  auto lines = answerLines();
  const std::string text(999, 'e');
  for (int i = 0; i < 256; ++i) lines.push_back("@stderr " + text);
  useScript(lines);
  std::mutex mu;
  size_t written = 0;
  auto options = NewOptions({WithDebugWriter([&](std::string_view bytes) {
    // A slow writer: the copy is still busy when the output has ended.
    std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mu);
    written += bytes.size();
  })});
  auto t = oneShot(options);
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  EXPECT_TRUE(drain(*t).ended);
  EXPECT_FALSE(t->Close());
  std::lock_guard lock(mu);
  EXPECT_EQ(written, 256u * (text.size() + 1));
}

// The descriptors this process has open.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/dev/fd")) ++n;
  return n;
}

TEST_F(LifetimeTest, AConnectionHoldsFewDescriptors) {
  // Many judgments run at once, so each connection counts.
  setEnv("FAKE_CLAUDE_SCENARIO", "silent");
  setEnv("AGENT_CLIENT_SKIP_VERSION_CHECK", "1");
  size_t before = openDescriptors();
  auto t = oneShot();
  ASSERT_FALSE(t->Connect(core::Context::Background()));
  size_t during = openDescriptors();
  // The output and standard-error pipes, the capped standard-error file, the
  // child's pidfd and the readers' stop pipe.
  EXPECT_LE(during - before, 6u);
  EXPECT_FALSE(t->Close());
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(LifetimeTest, RunningOutOfDescriptorsFailsTheConnection) {
  if (pelmisto::test_support::kSanitizerBuild)
    GTEST_SKIP() << "a sanitizer's runtime needs free descriptors of its own";
  setEnv("AGENT_CLIENT_SKIP_VERSION_CHECK", "1");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<core::UniqueFd> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.emplace_back(fd);
  // Room for the standard-error file and one end of a pipe only.
  held.pop_back();
  held.pop_back();
  auto t = oneShot();
  core::Error err = t->Connect(core::Context::Background());
  held.clear();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(err.Text(), "failed to create reader stop pipe: pipe: Too many open files");
  EXPECT_FALSE(t->IsConnected());
  EXPECT_TRUE(promptRuns().empty());  // nothing started
}

}  // namespace
}  // namespace pelmisto::agentclient::subprocess
