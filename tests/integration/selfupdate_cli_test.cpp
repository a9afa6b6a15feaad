// The self-update of an installed copy: the built binary placed where a
// package manager would install it, with stand-in npm and yarn programs on
// PATH that record their words.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "cli_support.h"
#include "core/process.h"
#include "support/process_table.h"

namespace pelmisto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kVersion = PELMISTO_VERSION;

// A stand-in for npm and yarn: appends "<name> <words>" to $FAKE_PM_LOG,
// prints $FAKE_PM_LATEST (with spaces around it) for "view", and ends an
// install with $FAKE_PM_INSTALL_STATUS.
constexpr const char* kPackageManagerScript = R"(#!/bin/sh
echo "$(basename "$0") $*" >> "$FAKE_PM_LOG"
if [ "$1" = view ]; then
  echo "  $FAKE_PM_LATEST  "
  exit 0
fi
echo "installing..." >&2
exit "${FAKE_PM_INSTALL_STATUS:-0}"
)";

class SelfUpdateTest : public CliTest {
 protected:
  void SetUp() override {
    const fs::path bin = tmp_ / "fakebin";
    fs::create_directories(bin);
    for (const char* name : {"npm", "yarn"}) {
      std::ofstream(bin / name) << kPackageManagerScript;
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    env_.PrependPath(bin.string()).Set("FAKE_PM_LOG", (tmp_ / "pm.log").string());
    UseAnalytics(analytics_);
  }

  // The built binary at `rel` under the temporary folder.
  fs::path install(const std::string& rel) {
    const fs::path to = tmp_ / rel;
    fs::create_directories(to.parent_path());
    std::error_code ec;
    fs::create_hard_link(PELMISTO_BINARY, to, ec);
    if (ec) fs::copy_file(PELMISTO_BINARY, to);
    return to;
  }

  CliRun runInstalled(const fs::path& binary, const std::vector<std::string>& args) {
    core::ProcessSpec launch;
    launch.program = binary.string();
    launch.args = args;
    launch.env = env_.Entries();
    launch.dir = repo_.Dir().string();
    auto r = core::Run(core::Context::Background(), launch);
    return CliRun{r.status.exited ? r.status.code : -1, r.out, r.err};
  }

  std::string calls() { return ReadFile(tmp_ / "pm.log"); }

  AnalyticsCapture analytics_;
};

const char* const kNpmCopy = "prefix/lib/node_modules/@pelmisto/cli/bin/pelmisto";
const char* const kYarnCopy = "home/.config/yarn/global/node_modules/@pelmisto/cli/bin/pelmisto";
const char* const kPnpmCopy = "home/.local/share/pnpm/global/5/.pnpm/@pelmisto+cli/bin/pelmisto";

TEST_F(SelfUpdateTest, AnNpmCopyInstallsADifferentLatestVersion) {
  env_.Set("FAKE_PM_LATEST", "9.9.9");
  auto r = runInstalled(install(kNpmCopy), {"-log-level", "debug", "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersion + "\n");
  EXPECT_EQ(r.err, "");  // an installed copy writes no local log
  EXPECT_EQ(calls(), "npm view @pelmisto/cli version\nnpm install -g @pelmisto/cli\n");
  auto update = analytics_.Find("cli.auto_update");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->properties["package_manager"], "npm");
  EXPECT_EQ(update->properties["old_version"], kVersion);
  EXPECT_EQ(update->properties["new_version"], "9.9.9");
  EXPECT_EQ(update->properties["auto_updated"], true);
  EXPECT_FALSE(update->properties.contains("error"));
  EXPECT_FALSE(analytics_.Find("cli.auto_update.unknown_package_manager"));
}

TEST_F(SelfUpdateTest, TheLatestVersionAlreadyRunningInstallsNothing) {
  env_.Set("FAKE_PM_LATEST", kVersion);
  EXPECT_EQ(runInstalled(install(kNpmCopy), {"version"}).status, 0);
  EXPECT_EQ(calls(), "npm view @pelmisto/cli version\n");
  EXPECT_FALSE(analytics_.Find("cli.auto_update"));
}

TEST_F(SelfUpdateTest, AFailedInstallIsReportedInTheEventAndTheLogFile) {
  env_.Set("FAKE_PM_LATEST", "9.9.9").Set("FAKE_PM_INSTALL_STATUS", "3");
  const fs::path log = tmp_ / "update.log";
  auto r = runInstalled(install(kNpmCopy), {"-log-file", log.string(), "version"});
  EXPECT_EQ(r.status, 0);  // the update's failure never fails the command
  EXPECT_EQ(r.err, "");
  auto update = analytics_.Find("cli.auto_update");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->properties["auto_updated"], false);
  ASSERT_TRUE(update->properties.contains("error"));
  EXPECT_NE(update->properties["error"].get<std::string>(), "");
  EXPECT_NE(ReadFile(log).find("Auto-update failed"), std::string::npos);
}

TEST_F(SelfUpdateTest, AYarnCopyAsksNpmAndInstallsThroughYarn) {
  env_.Set("FAKE_PM_LATEST", "0.0.1");  // older counts too
  EXPECT_EQ(runInstalled(install(kYarnCopy), {"version"}).status, 0);
  EXPECT_EQ(calls(), "npm view @pelmisto/cli version\nyarn global add @pelmisto/cli\n");
  auto update = analytics_.Find("cli.auto_update");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->properties["package_manager"], "yarn");
  EXPECT_EQ(update->properties["auto_updated"], true);
}

TEST_F(SelfUpdateTest, APnpmCopyOnlyTellsHowToUpdate) {
  env_.Set("FAKE_PM_LATEST", "9.9.9");
  const fs::path log = tmp_ / "update.log";
  EXPECT_EQ(runInstalled(install(kPnpmCopy), {"-log-file", log.string(), "version"}).status, 0);
  EXPECT_EQ(calls(), "npm view @pelmisto/cli version\n");
  auto update = analytics_.Find("cli.auto_update");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->properties["package_manager"], "pnpm");
  EXPECT_EQ(update->properties["new_version"], "9.9.9");
  EXPECT_EQ(update->properties["auto_updated"], false);
  EXPECT_FALSE(update->properties.contains("error"));
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("A newer version of @pelmisto/cli is available (9.9.9)"), std::string::npos) << text;
  EXPECT_NE(text.find("Run `pnpm install -g @pelmisto/cli` to update"), std::string::npos) << text;
}

TEST_F(SelfUpdateTest, TheRunWaitsForTheUpdateBeforeItEnds) {
  env_.Set("FAKE_PM_LATEST", "9.9.9");
  WriteCache({});
  repo_.Write("src/app.js", "changed\n");
  auto r = runInstalled(install(kNpmCopy), {"eval", "--offline"});
  EXPECT_EQ(r.status, 0);
  // The install finished before the process ended: its event was sent.
  EXPECT_EQ(calls(), "npm view @pelmisto/cli version\nnpm install -g @pelmisto/cli\n");
  EXPECT_TRUE(analytics_.Find("cli.auto_update"));
}

TEST_F(SelfUpdateTest, OneSignalEndsAHangingNpmAndTheRun) {
  // npm tells its id and never answers; the command itself is done at once,
  // so the run is in its wait for the update when the signal comes.
  const fs::path hanging = tmp_ / "hangbin";
  fs::create_directories(hanging);
  const fs::path pid_file = tmp_ / "npm.pid";
  std::ofstream(hanging / "npm") << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 300\n";
  fs::permissions(hanging / "npm", fs::perms::owner_all);
  env_.PrependPath(hanging.string());
  for (int sig : {SIGINT, SIGTERM}) std::signal(sig, SIG_DFL);  // the test's runner may ignore them
  const fs::path binary = install(kNpmCopy);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    fs::remove(pid_file);
    const fs::path log = tmp_ / ("update-" + std::to_string(sig) + ".log");
    core::ProcessSpec launch;
    launch.program = binary.string();
    launch.args = {"-log-level", "debug", "-log-file", log.string(), "version"};
    launch.env = env_.Entries();
    launch.dir = repo_.Dir().string();
    launch.stdout_mode = core::OutputMode::kDiscard;
    launch.stderr_mode = core::OutputMode::kDiscard;
    auto pelmisto = core::Child::Start(launch);
    ASSERT_TRUE(pelmisto.ok()) << pelmisto.error().Text();
    long npm = 0;
    for (auto until = Clock::now() + 60s; npm == 0 && Clock::now() < until;) {
      std::ifstream(pid_file) >> npm;
      std::this_thread::sleep_for(5ms);  // polls another process's file
    }
    ASSERT_NE(npm, 0) << "npm never started";
    const auto signalled = Clock::now();
    ASSERT_FALSE((*pelmisto)->Signal(sig));
    std::optional<core::ExitStatus> status;
    for (auto until = Clock::now() + 60s; !status && Clock::now() < until;) {
      status = (*pelmisto)->TryWait();
      if (!status) std::this_thread::sleep_for(5ms);  // polls the child, which has no way to wake us
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    if (!status) {
      (void)(*pelmisto)->Signal(SIGKILL);
      status = (*pelmisto)->Wait();
      ADD_FAILURE() << "pelmisto did not end within 60s";
    }
    EXPECT_EQ(status->signal, sig) << status->Text();
    // The grace is 5 s; npm ends with the signal's cancel in a moment.
    EXPECT_LT(took, 3s) << took.count() << " ms";
    EXPECT_TRUE(test_support::ProcessGoneWithin(npm)) << "npm " << npm << " outlived pelmisto";
    ::kill(static_cast<pid_t>(npm), SIGKILL);
    // The update saw its check end, as a check that failed, and stopped
    // there: the run wound down rather than being cut off at the grace.
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("Failed to fetch latest version"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace pelmisto::testing
