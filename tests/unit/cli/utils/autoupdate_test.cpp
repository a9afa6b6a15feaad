/*
 * Tests the auto-update routine and the command runner it uses. performAutoUpdate gets three
 * inputs: a FakeRunner that scripts the version answer and the install result, a detect function
 * that names a package manager, and a recorder that collects telemetry events. Each case then
 * compares the runner's calls, the sent events and the captured log lines. The fixture swaps the
 * process logger for a JSON logger that writes to memory, and restores the saved one after each
 * test. The execCommandRunner tests run real shell programs to check trimming, exit failures, the
 * time limit and cancellation, including that helpers a program started end with it.
 */
#include "cli/utils/autoupdate.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "../../core/log/memory_writer.h"
#include "core/log/line_handler.h"
#include "core/log/logger.h"
#include "support/process_table.h"

namespace pelmisto::cli::utils {
namespace {

using Json = nlohmann::json;

// A runner that answers the version request from a script and records
// every call as "<program> <words>".
class FakeRunner : public CommandRunner {
 public:
  // Every Output call returns this value, so one field answers the version query; holding an error
  // stands for an unreachable registry.
  core::Result<std::string> latest = std::string("1.3.0");
  // Every Run call returns this value; a default-constructed Error means the install succeeded, as
  // the "npm installs" case relies on.
  core::Error install_error;
  // Output and Run both append here in call order, so a case can check that the version query came
  // before the install.
  std::vector<std::string> calls;

  // Records the call, then returns the scripted answer whatever the program or arguments.
  core::Result<std::string> Output(const std::string& program, const std::vector<std::string>& args) override {
    calls.push_back(line(program, args));
    return latest;
  }
  core::Error Run(const std::string& program, const std::vector<std::string>& args) override {
    calls.push_back(line(program, args));
    return install_error;
  }

 private:
  // Joins the program and arguments with single spaces, e.g. "npm" with {"view", "@pelmisto/cli",
  // "version"} gives "npm view @pelmisto/cli version", the form the cases compare against.
  static std::string line(const std::string& program, const std::vector<std::string>& args) {
    std::string out = program;
    for (const auto& a : args) out += " " + a;
    return out;
  }
};

// One sent event: its name and its properties as compact JSON (in order).
struct SentEvent {
  std::string name;
  // The dumped properties, or "null" when none were passed; it is compared as text, so key order
  // matters.
  std::string properties;
  // Defaulted equality lets EXPECT_EQ compare whole vectors of events.
  bool operator==(const SentEvent&) const = default;
};

// Lets gtest print the events of a failing comparison.
std::ostream& operator<<(std::ostream& os, const SentEvent& e) { return os << e.name << " " << e.properties; }

// Captures the process logger's records (debug and up) for one test.
class AutoUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The current default logger is saved before captureLog replaces it, so TearDown can put it
    // back.
    saved_ = core::log::Default();
    captureLog();
  }
  void TearDown() override { core::log::SetDefault(*saved_); }

  // Sends the process logger's records to a fresh writer.
  void captureLog() {
    // A fresh writer per call keeps earlier records out of the next case, since the table test
    // calls this once per case.
    writer_ = std::make_shared<core::log::MemoryWriter>();
    core::log::HandlerOptions options;
    // Debug level is needed because most expected messages are DEBUG; at a higher level they would
    // never reach the writer.
    options.level = core::log::Level::kDebug;
    core::log::SetDefault(core::log::Logger(core::log::NewJSONHandler(writer_, options)));
  }

  // The records as (level, message) plus their attributes.
  std::vector<Json> records() const {
    std::vector<Json> out;
    const std::string text = writer_->Text();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // Each record is one newline-ended JSON line of the writer's text.
      out.push_back(Json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // E.g. a record with level "DEBUG" and msg "Detected package manager" becomes "DEBUG Detected
    // package manager".
    for (const auto& r : records()) out.push_back(r["level"].get<std::string>() + " " + r["msg"].get<std::string>());
    return out;
  }

  TrackFunc recorder() {
    // Captures this, so events land in the fixture's events_; a null props pointer is recorded as
    // "null".
    return [this](std::string_view event, telemetry::Properties* props) {
      events_.push_back({std::string(event), props ? props->dump() : "null"});
    };
  }
  static DetectFunc detected(const char* manager) {
    // The fixed binary path is what the unknown-manager event reports as binary_path.
    return [manager] { return std::make_pair(std::string("/opt/tools/pelmisto"), std::string(manager)); };
  }

  std::shared_ptr<core::log::MemoryWriter> writer_ = std::make_shared<core::log::MemoryWriter>();
  std::optional<core::log::Logger> saved_;
  std::vector<SentEvent> events_;
};

TEST_F(AutoUpdateTest, OutcomesByPackageManagerAndLatestVersion) {
  struct Case {
    const char* name;
    const char* manager;
    std::string running;
    core::Result<std::string> latest;
    core::Error install_error;
    std::vector<std::string> calls;
    std::vector<SentEvent> events;
    std::vector<std::string> messages;
  };
  // Every case that detects a known manager issues this version query first.
  const std::string view = "npm view @pelmisto/cli version";
  // An unknown manager sends its event and runs nothing. A failed fetch or an equal version stops
  // after the query. npm and yarn install with their own commands. A failed install still sends
  // the event, with auto_updated false and the error text, and logs a WARN. pnpm only logs the
  // command to run. The yarn case shows that an older latest version also installs, and "dev"
  // installs as well.
  const Case cases[] = {
      {"source build",
       "unknown",
       "1.2.3",
       std::string("1.3.0"),
       {},
       {},
       {{"cli.auto_update.unknown_package_manager", R"({"binary_path":"/opt/tools/pelmisto"})"}},
       {"DEBUG Detected package manager", "DEBUG Unknown package manager, skipping auto-update"}},
      {"registry unreachable",
       "npm",
       "1.2.3",
       core::Error::New("exit status 1"),
       {},
       {view},
       {},
       {"DEBUG Detected package manager", "DEBUG Failed to fetch latest version"}},
      {"already latest",
       "npm",
       "1.2.3",
       std::string("1.2.3"),
       {},
       {view},
       {},
       {"DEBUG Detected package manager", "DEBUG Already on latest version"}},
      {"npm installs",
       "npm",
       "1.2.3",
       std::string("1.3.0"),
       {},
       {view, "npm install -g @pelmisto/cli"},
       {{"cli.auto_update",
         R"({"package_manager":"npm","old_version":"1.2.3","new_version":"1.3.0","auto_updated":true})"}},
       {"DEBUG Detected package manager", "DEBUG New version available", "DEBUG Auto-updating via npm...",
        "DEBUG Successfully updated to new version"}},
      {"npm install fails",
       "npm",
       "1.2.3",
       std::string("1.3.0"),
       core::Error::New("exit status 243"),
       {view, "npm install -g @pelmisto/cli"},
       {{"cli.auto_update", R"({"package_manager":"npm","old_version":"1.2.3","new_version":"1.3.0",)"
                            R"("auto_updated":false,"error":"exit status 243"})"}},
       {"DEBUG Detected package manager", "DEBUG New version available", "DEBUG Auto-updating via npm...",
        "WARN Auto-update failed"}},
      {"yarn installs an older one",
       "yarn",
       "1.2.3",
       std::string("1.0.0"),
       {},
       {view, "yarn global add @pelmisto/cli"},
       {{"cli.auto_update",
         R"({"package_manager":"yarn","old_version":"1.2.3","new_version":"1.0.0","auto_updated":true})"}},
       {"DEBUG Detected package manager", "DEBUG New version available", "DEBUG Auto-updating via yarn...",
        "DEBUG Successfully updated to new version"}},
      {"pnpm only tells",
       "pnpm",
       "1.2.3",
       std::string("1.3.0"),
       {},
       {view},
       {{"cli.auto_update",
         R"({"package_manager":"pnpm","old_version":"1.2.3","new_version":"1.3.0","auto_updated":false})"}},
       {"DEBUG Detected package manager", "DEBUG New version available",
        "WARN A newer version of @pelmisto/cli is available (1.3.0)",
        "WARN Run `pnpm install -g @pelmisto/cli` to update"}},
      {"a development build updates",
       "npm",
       "dev",
       std::string("1.3.0"),
       {},
       {view, "npm install -g @pelmisto/cli"},
       {{"cli.auto_update",
         R"({"package_manager":"npm","old_version":"dev","new_version":"1.3.0","auto_updated":true})"}},
       {"DEBUG Detected package manager", "DEBUG New version available", "DEBUG Auto-updating via npm...",
        "DEBUG Successfully updated to new version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runner, cleared events and a fresh log capture per case keep each case's
    // expectations to its own output.
    FakeRunner runner;
    runner.latest = c.latest;
    runner.install_error = c.install_error;
    events_.clear();
    captureLog();

    performAutoUpdate(c.running, recorder(), detected(c.manager), runner);
    EXPECT_EQ(runner.calls, c.calls);
    EXPECT_EQ(events_, c.events);
    EXPECT_EQ(messages(), c.messages);
  }
}

// With the default runner (latest "1.3.0") the run is the npm install path: detected, new version,
// installing, success.
TEST_F(AutoUpdateTest, RecordsCarryTheirAttributes) {
  FakeRunner runner;
  performAutoUpdate("1.2.3", recorder(), detected("npm"), runner);
  auto recs = records();
  // Records 0, 1 and 3 carry the attributes checked below; record 2 ("Auto-updating via npm...")
  // is not checked.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0]["package_manager"], "npm");
  EXPECT_EQ(recs[1]["current"], "1.2.3");
  EXPECT_EQ(recs[1]["latest"], "1.3.0");
  EXPECT_EQ(recs[3]["version"], "1.3.0");
}

TEST_F(AutoUpdateTest, WithoutATrackingOperationNothingIsSent) {
  // With an empty TrackFunc the work still runs: npm queries and installs (2 calls), pnpm only
  // queries (1), an unknown manager runs nothing (0).
  for (const char* manager : {"unknown", "npm", "pnpm"}) {
    SCOPED_TRACE(manager);
    FakeRunner runner;
    performAutoUpdate("1.2.3", TrackFunc(), detected(manager), runner);
    EXPECT_EQ(runner.calls.size(), std::string(manager) == "npm" ? 2u : std::string(manager) == "pnpm" ? 1u : 0u);
  }
  // Checked once after the loop: the recorder was never handed in, so any event would have to come
  // from elsewhere.
  EXPECT_TRUE(events_.empty());
}

TEST_F(AutoUpdateTest, StartRunsInTheBackgroundAndWaitJoinsIt) {
  // This test program was not installed by a package manager, so the run
  // ends with the unknown-manager event, sent before the wait returns.
  std::vector<std::string> names;
  // Uses real detection and a real runner; the event name is collected by value before the thread
  // ends.
  StartAutoUpdate(core::Context::Background(), "1.2.3",
                  [&names](std::string_view event, telemetry::Properties*) { names.emplace_back(event); });
  WaitForAutoUpdate();
  EXPECT_EQ(names, std::vector<std::string>{"cli.auto_update.unknown_package_manager"});
  // A second wait must return at once rather than block or fail.
  WaitForAutoUpdate();  // nothing left to wait for
}

TEST(ExecCommandRunnerTest, OutputIsTrimmedAndFailuresAreErrors) {
  execCommandRunner runner(core::Context::Background());
  // Surrounding spaces and the line break are trimmed, and "noise" on standard error is not part
  // of the output.
  auto out = runner.Output("sh", {"-c", "echo '  1.4.0  '; echo noise >&2"});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, "1.4.0");
  auto stdin_closed = runner.Output("cat", {});  // reads the null device: ends at once
  ASSERT_TRUE(stdin_closed.ok());
  EXPECT_EQ(*stdin_closed, "");

  // Run returns an Error that is true only on failure, so exit 0 gives false and exit 3 gives
  // true.
  EXPECT_FALSE(runner.Run("sh", {"-c", "exit 0"}));
  EXPECT_TRUE(runner.Run("sh", {"-c", "exit 3"}));
  EXPECT_FALSE(runner.Output("sh", {"-c", "exit 3"}).ok());
  // A program that cannot be found is a failure of Run, not an exception.
  EXPECT_TRUE(runner.Run("pelmisto-no-such-program", {}));
}

TEST(ExecCommandRunnerTest, AProgramPastTheLimitIsKilled) {
  // With a 200 ms limit, "sleep 30" is ended long before it finishes, so both calls fail.
  execCommandRunner runner(core::Context::Background(), std::chrono::milliseconds(200));
  EXPECT_TRUE(runner.Run("sleep", {"30"}));
  EXPECT_FALSE(runner.Output("sleep", {"30"}).ok());
}

// A package manager that starts helpers of its own and is still waiting for
// them at the limit: the helpers end with it, for Run and Output alike.
TEST(ExecCommandRunnerTest, TheLimitEndsWhatTheProgramStarted) {
  // mkdtemp replaces the X's in place, so tmpl then holds the created folder's path.
  char tmpl[] = "/tmp/autoupdate-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string pid_file = std::string(tmpl) + "/helper.pid";
  // sh starts a background sleep, writes its pid to the file and waits for it, so only ending the
  // helper as well lets the call return.
  const std::string script = "sleep 300 & echo $! > " + pid_file + "; wait";
  // The 2000 ms limit leaves the script time to write the pid file before it is ended.
  execCommandRunner runner(core::Context::Background(), std::chrono::milliseconds(2000));
  for (bool output : {false, true}) {
    SCOPED_TRACE(output ? "Output" : "Run");
    ::unlink(pid_file.c_str());
    bool failed =
        output ? !runner.Output("sh", {"-c", script}).ok() : static_cast<bool>(runner.Run("sh", {"-c", script}));
    EXPECT_TRUE(failed);
    std::ifstream in(pid_file);
    long helper = 0;
    // The pid file must hold a number, which shows the helper started before the limit struck.
    ASSERT_TRUE(in >> helper);
    EXPECT_TRUE(test_support::ProcessGoneWithin(helper)) << "helper " << helper << " outlived the limit";
    // Removes a surviving helper so it does not linger for 300 seconds after a failed check.
    if (test_support::ProcessLives(helper)) ::kill(static_cast<pid_t>(helper), SIGKILL);
  }
  std::filesystem::remove_all(tmpl);
}

// The root context ends (an ending signal) while a package manager waits for
// a helper of its own: both end then, long before the limit, for Run and
// Output alike, and the failure says why.
TEST(ExecCommandRunnerTest, TheContextEndingEndsWhatTheProgramStarted) {
  char tmpl[] = "/tmp/autoupdate-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string pid_file = std::string(tmpl) + "/helper.pid";
  const std::string script = "sleep 300 & echo $! > " + pid_file + "; wait";
  for (bool output : {false, true}) {
    SCOPED_TRACE(output ? "Output" : "Run");
    ::unlink(pid_file.c_str());
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    execCommandRunner runner(ctx);
    long helper = 0;
    // Polls every 5 ms for up to 20 s and cancels once the helper's pid appears, so cancellation
    // arrives while sh is waiting on its helper.
    std::thread signal([&, cancel = cancel] {
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
           helper == 0 && std::chrono::steady_clock::now() < until;) {
        // A missing or still-empty file leaves helper at 0, and the loop tries again.
        std::ifstream(pid_file) >> helper;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polls the program's file
      }
      cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    core::Error err;
    if (output) {
      auto out = runner.Output("sh", {"-c", script});
      if (!out.ok()) err = out.error();
    } else {
      err = runner.Run("sh", {"-c", script});
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined before helper is read, since the thread writes it.
    signal.join();
    // The error must name cancellation, not the time limit or a plain exit status.
    EXPECT_TRUE(core::ErrorIs(err, core::Canceled())) << err.Text();
    // The 25 s bound covers the 20 s poll deadline plus slack, far below the helper's 300 s sleep.
    EXPECT_LT(took, std::chrono::seconds(25)) << "the limit, not the context, ended it";
    ASSERT_NE(helper, 0) << "the program never started its helper";
    EXPECT_TRUE(test_support::ProcessGoneWithin(helper)) << "helper " << helper << " outlived the context";
    if (test_support::ProcessLives(helper)) ::kill(static_cast<pid_t>(helper), SIGKILL);
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace pelmisto::cli::utils
