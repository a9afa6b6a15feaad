// One SIGINT or SIGTERM while pelmisto waits on a service that never answers:
// the request ends with the command's context, the command reports it as the
// failure it is, and pelmisto dies of that signal at once rather than after
// the grace in which a run may wind down.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "cli_support.h"
#include "core/process.h"

namespace pelmisto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far past anything a test waits for: the service stays silent.
constexpr std::chrono::milliseconds kSilence = 10min;

class ServiceWaitSignalsTest : public CliTest {
 protected:
  void SetUp() override {
    // pelmisto keeps a signal ignored when it starts with it ignored; the
    // runner of these tests may ignore some.
    for (int sig : {SIGINT, SIGTERM}) std::signal(sig, SIG_DFL);
    env_.Set("PELMISTO_TOKEN", kToken);
  }

  // Starts pelmisto with `args` in the repository, output to new files.
  std::unique_ptr<core::Child> start(const std::vector<std::string>& args) {
    fs::remove(tmp_ / "out");
    fs::remove(tmp_ / "err");
    auto child = core::Child::Start(launchToFiles(PELMISTO_BINARY, args));
    EXPECT_TRUE(child.ok()) << child.error().Text();
    return child.ok() ? std::move(*child) : nullptr;
  }

  // How pelmisto ended, waiting at most `limit` (then it is killed and the
  // test fails).
  static core::ExitStatus awaitEnd(core::Child& child, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (auto status = child.TryWait()) return *status;
      std::this_thread::sleep_for(5ms);  // polls the child, which has no way to wake us
    }
    ADD_FAILURE() << "pelmisto did not end within " << limit.count() << "s";
    (void)child.Signal(SIGKILL);
    return child.Wait();
  }
};

TEST_F(ServiceWaitSignalsTest, OneSignalEndsTheWaitForTheService) {
  repo_.Write("src/app.js", "console.log('changed');\n");
  const fs::path cache = home_ / ".pelmisto" / "policies.json";
  struct Case {
    std::vector<std::string> args;
    bool cached;         // eval with a cache it could fall back on: the cut fetch is reported, not evaluated around
    std::string path;    // the request that hangs
    std::string before;  // the failure printed around the transfer's error
    std::string after;
  };
  const Case cases[] = {
      {{"sync"}, false, "/api/policies/", "Error: Failed to fetch policies: failed to reach Pelmisto API: ", ""},
      {{"eval"}, true, "/api/policies/", "Error: failed to fetch policies: failed to reach Pelmisto API: ", ""},
      {{"rules", "get", "r1"}, false, "/api/policies/r1", "Error: failed to reach Pelmisto API: ", ""},
      {{"rules", "list"},
       false,
       "/api/policies/",
       "No cached rules. Run 'pelmisto sync' first or log in.\n  (failed to reach Pelmisto API: ",
       ")"},
  };
  for (const Case& c : cases) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(c.args.back() + " " + strsignal(sig));
      fs::remove(cache);
      if (c.cached) WriteCache({Rule("p1", "No logs", RegexConfig("console\\.log", "found"))});
      FakePolicyService silent(kToken);
      ASSERT_FALSE(silent.Start());
      silent.SetReplyForAll(CannedReply{.status = 200, .body = "{}", .delay = kSilence});
      env_.Set("PELMISTO_API_URL", silent.BaseUrl());
      auto pelmisto = start(c.args);
      ASSERT_NE(pelmisto, nullptr);
      for (auto until = Clock::now() + 60s; silent.Requests().empty() && Clock::now() < until;) {
        std::this_thread::sleep_for(5ms);  // polls the service's record of requests
      }
      ASSERT_EQ(silent.Requests().size(), 1u) << ReadFile(tmp_ / "err");
      const auto signalled = Clock::now();
      ASSERT_FALSE(pelmisto->Signal(sig));
      const core::ExitStatus status = awaitEnd(*pelmisto, 60s);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
      EXPECT_EQ(status.signal, sig) << status.Text();
      // The grace is 5 s; a cancelled request ends in a moment.
      EXPECT_LT(took, 3s) << took.count() << " ms";
      EXPECT_EQ(ReadFile(tmp_ / "err"),
                "\n  " + c.before + "Get \"" + silent.BaseUrl() + c.path + "\": context canceled" + c.after + "\n\n");
      EXPECT_EQ(ReadFile(tmp_ / "out"), "");
    }
  }
}

}  // namespace
}  // namespace pelmisto::testing
