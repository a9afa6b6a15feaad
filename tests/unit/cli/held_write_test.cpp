// Ending signals that come while a run stores the access token or the policy
// cache, and the write is held before its rename (as by a slow sync): the
// process dies of the signal, its temporary file goes with it, and the token
// and the cache stay whole or absent.
#include <poll.h>
#include <signal.h>
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "support/temp_folder.h"

namespace pelmisto::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How the signals come.
struct Way {
  const char* name;
  std::vector<int> signals;  // sent one after the other
  int grace_ms;              // how long the run may wind down
  std::set<int> dies_of;     // the signals the run may die of
};

// The file a subject writes, in the ".pelmisto" folder.
struct Subject {
  const char* name;  // the probe's word
  const char* file;
  bool had_one;  // an older file is there before the write
};

class HeldWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runner of the tests may ignore some of them; the probe starts with
    // the default actions.
    for (int sig : {SIGINT, SIGTERM, SIGQUIT}) std::signal(sig, SIG_DFL);
  }

  // Our environment with HOME set to the test's.
  std::vector<std::string> probeEnvironment() const {
    std::vector<std::string> env;
    for (auto& entry : core::InheritedEnvironment()) {
      if (entry.rfind("HOME=", 0) != 0) env.push_back(entry);
    }
    env.push_back("HOME=" + home_);
    return env;
  }

  // Starts the probe storing `subject` with `grace_ms`; HOME is the test's.
  std::unique_ptr<core::Child> startProbe(const Subject& subject, int grace_ms) {
    core::ProcessSpec launch;
    launch.program = HELD_WRITE_PROBE;
    launch.args = {subject.name, std::to_string(grace_ms)};
    launch.env = probeEnvironment();
    launch.stdout_mode = core::OutputMode::kPipe;
    launch.stderr_mode = core::OutputMode::kInherit;
    auto child = core::Child::Start(launch);
    EXPECT_TRUE(child.ok()) << child.error().Text();
    return child.ok() ? std::move(*child) : nullptr;
  }

  // The temporary file the probe names once its write is held; empty when
  // it names none within a generous limit.
  static std::string awaitHeld(core::Child& probe) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{probe.StdoutFd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(probe.StdoutFd(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    if (text.rfind("held ", 0) != 0 || text.find('\n') == std::string::npos) return {};
    return text.substr(5, text.find('\n') - 5);
  }

  // How the probe ended, waiting at most a minute (then it is killed).
  static core::ExitStatus awaitEnd(core::Child& probe) {
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (auto status = probe.TryWait()) return *status;
      std::this_thread::sleep_for(10ms);  // polls another process
    }
    ADD_FAILURE() << "the probe did not end within a minute";
    (void)probe.Signal(SIGKILL);
    return probe.Wait();
  }

  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    if (!fs::exists(folder())) return names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path folder() const { return fs::path(home_) / ".pelmisto"; }

  test_support::TempFolder tmp_{"pelmisto-held-write"};
  std::string home_ = tmp_ / "home";
};

TEST_F(HeldWriteTest, SignalsDuringAHeldWriteLeaveNoTemporaryFileAndTheFileWholeOrAbsent) {
  const Way ways[] = {
      {"a second signal", {SIGINT, SIGTERM}, 60000, {SIGINT, SIGTERM}},
      {"the grace runs out", {SIGTERM}, 300, {SIGTERM}},
      {"quit", {SIGQUIT}, 60000, {SIGQUIT}},
  };
  // The token as a first login stores it; the cache as a sync replaces it.
  const Subject subjects[] = {{"token", "token", false}, {"cache", "policies.json", true}};
  for (const Subject& subject : subjects) {
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(subject.name) + ", " + way.name);
      fs::remove_all(home_);
      fs::create_directories(folder());
      const std::string old = "old content";
      if (subject.had_one) std::ofstream(folder() / subject.file) << old;

      auto probe = startProbe(subject, way.grace_ms);
      ASSERT_NE(probe, nullptr);
      const std::string held = awaitHeld(*probe);
      ASSERT_FALSE(held.empty()) << "the write was never held";
      ASSERT_EQ(held.rfind(folder().string() + "/", 0), 0u) << held << " is not in the test's home";
      ASSERT_TRUE(fs::exists(held)) << held;
      for (int sig : way.signals) ASSERT_FALSE(probe->Signal(sig));
      const core::ExitStatus status = awaitEnd(*probe);
      EXPECT_FALSE(status.exited) << status.Text();
      EXPECT_EQ(way.dies_of.count(status.signal), 1u) << status.Text();

      if (subject.had_one) {
        EXPECT_EQ(folderEntries(), std::vector<std::string>{subject.file});
        EXPECT_EQ(*core::ReadFile(folder() / subject.file), old);
      } else {
        EXPECT_EQ(folderEntries(), std::vector<std::string>{});
      }
    }
  }
}

TEST_F(HeldWriteTest, NothingIsWrittenOnceTheProcessIsDying) {
  // The dying path has been walked: a temporary file made now would never
  // be removed, so the write fails before making one.
  for (const char* subject : {"token", "cache"}) {
    SCOPED_TRACE(subject);
    fs::remove_all(home_);
    core::ProcessSpec launch;
    launch.program = HELD_WRITE_PROBE;
    launch.args = {subject, "dying"};
    launch.env = probeEnvironment();
    auto run = core::Run(core::Context::Background(), launch);
    EXPECT_EQ(run.status.code, 1) << run.status.Text() << "; " << run.out << run.err;
    EXPECT_NE(run.out.find(": the process is ending"), std::string::npos) << run.out;
    EXPECT_EQ(folderEntries(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace pelmisto::cli
