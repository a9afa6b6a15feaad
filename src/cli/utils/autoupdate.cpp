/*
 * Runs the self-update. performAutoUpdate detects the package manager, asks npm for the latest
 * version through a CommandRunner, installs it with npm or yarn (for pnpm it only advises), then
 * reports the outcome through the track callback. execCommandRunner runs each tool through
 * core::Run with one shared process spec. StartAutoUpdate launches the work on a thread recorded
 * in a process-wide list guarded by a mutex, and WaitForAutoUpdate takes that list and joins every
 * thread in it.
 */
#include "cli/utils/autoupdate.h"

#include <mutex>
#include <thread>

#include "cli/utils/package_manager.h"
#include "core/context.h"
#include "core/log/logger.h"
#include "core/process.h"
#include "core/text_trim.h"
#include "core/thread_start.h"

namespace pelmisto::cli::utils {

namespace log = core::log;

namespace {

// The most read of a package manager's output: generous, though it answers
// with a version or a path.
constexpr size_t kToolOutputLimit = size_t{16} << 20;

core::RunResult runTool(const core::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit, core::OutputMode out) {
  core::ProcessSpec launch;
  launch.program = program;
  launch.args = args;
  // Input from the null device, so a tool that prompts reads end of input instead of waiting.
  launch.stdin_mode = core::InputMode::kNull;
  launch.stdout_mode = out;
  launch.stderr_mode = core::OutputMode::kDiscard;
  launch.timeout = limit;
  launch.output_limit = kToolOutputLimit;
  // A group of its own: at the time limit, or when the package manager ends,
  // whatever it started (scripts, registry fetchers) ends with it.
  launch.group = core::ProcessGroup::kOwn;
  return core::Run(ctx, launch);
}

// The self-update threads started and not yet joined.
struct updateThreads {
  std::mutex mu;
  std::vector<std::thread> threads;
};

updateThreads& threads() {
  // A function-local static, built on first use and shared by StartAutoUpdate and
  // WaitForAutoUpdate.
  static updateThreads kThreads;
  return kThreads;
}

}  // namespace

core::Result<std::string> execCommandRunner::Output(const std::string& program, const std::vector<std::string>& args) {
  auto r = runTool(ctx_, program, args, limit_, core::OutputMode::kCapture);
  // A run error is returned as is; otherwise the output with surrounding whitespace removed, e.g.
  // "1.4.2\n" becomes "1.4.2".
  if (r.error) return r.error;
  return std::string(core::TrimSpace(r.out));
}

core::Error execCommandRunner::Run(const std::string& program, const std::vector<std::string>& args) {
  return runTool(ctx_, program, args, limit_, core::OutputMode::kDiscard).error;
}

core::Result<std::string> getLatestVersionWithRunner(CommandRunner& runner) {
  return runner.Output("npm", {"view", std::string(kPackageName), "version"});
}

void performAutoUpdate(const std::string& version, const TrackFunc& track, const DetectFunc& detect,
                       CommandRunner& runner) {
  const auto ctx = core::Context::Background();
  auto [path, manager] = detect();
  log::Debug(ctx, "Detected package manager", {{"package_manager", manager}});
  // For an unknown manager only the binary path is tracked, and npm is never asked for a version.
  if (manager == "unknown") {
    log::Debug(ctx, "Unknown package manager, skipping auto-update");
    if (track) {
      telemetry::Properties props = {{"binary_path", path}};
      track("cli.auto_update.unknown_package_manager", &props);
    }
    return;
  }
  auto latest = getLatestVersionWithRunner(runner);
  if (!latest.ok()) {
    log::Debug(ctx, "Failed to fetch latest version", {{"error", latest.error()}});
    return;
  }
  // Plain string equality: any difference, even an older published version, counts as new.
  if (*latest == version) {
    log::Debug(ctx, "Already on latest version", {{"version", version}});
    return;
  }
  log::Debug(ctx, "New version available", {{"current", version}, {"latest", *latest}});

  bool updated = false;
  core::Error failure;
  const std::string package(kPackageName);
  // Only npm and yarn install; pnpm gets a warning, and any other manager name falls through with
  // updated false and no error.
  if (manager == "npm" || manager == "yarn") {
    log::Debug(ctx, manager == "npm" ? "Auto-updating via npm..." : "Auto-updating via yarn...");
    failure = manager == "npm" ? runner.Run("npm", {"install", "-g", package})
                               : runner.Run("yarn", {"global", "add", package});
    if (failure) {
      log::Warn(ctx, "Auto-update failed", {{"error", failure}});
    } else {
      log::Debug(ctx, "Successfully updated to new version", {{"version", *latest}});
      updated = true;
    }
  } else if (manager == "pnpm") {
    log::Warn(ctx, "A newer version of @pelmisto/cli is available (" + *latest + ")");
    log::Warn(ctx, "Run `pnpm install -g @pelmisto/cli` to update");
  }
  // Reached after every path past the version check, whether the install succeeded, failed or was
  // only advised.
  if (!track) return;
  telemetry::Properties props = telemetry::Properties::object();
  props["package_manager"] = manager;
  props["old_version"] = version;
  props["new_version"] = *latest;
  props["auto_updated"] = updated;
  // The error key appears only when an install ran and failed.
  if (failure) props["error"] = failure.Text();
  track("cli.auto_update", &props);
}

void StartAutoUpdate(const core::Context& ctx, const std::string& version, TrackFunc track) {
  auto& t = threads();
  // The lock is held while the thread starts, so a WaitForAutoUpdate in another thread cannot swap
  // out the list before the new thread is pushed.
  std::lock_guard lock(t.mu);
  // The lambda holds its own copies of ctx, version and track, so the thread does not depend on
  // the caller's arguments.
  auto thread = core::StartThread(ctx, [ctx, version, track = std::move(track)] {
    execCommandRunner runner(ctx);
    performAutoUpdate(
        version, track,
        [] {
          auto pm = DetectPackageManager();
          return std::make_pair(pm.path, pm.manager);
        },
        runner);
  });
  // The update is a courtesy: without a thread for it the command still runs.
  if (!thread.ok()) {
    log::Debug(ctx, "Auto-update not started", {{"error", thread.error()}});
    return;
  }
  t.threads.push_back(std::move(*thread));
}

void WaitForAutoUpdate() {
  std::vector<std::thread> running;
  {
    auto& t = threads();
    std::lock_guard lock(t.mu);
    // Swapping under the lock and joining outside it lets StartAutoUpdate proceed meanwhile;
    // threads started after the swap are not joined by this call.
    running.swap(t.threads);
  }
  for (auto& th : running) th.join();
}

}  // namespace pelmisto::cli::utils
