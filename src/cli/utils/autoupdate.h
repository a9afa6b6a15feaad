// Self-update: asks npm for the latest published version and installs it
// through the package manager that installed the running copy.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/telemetry/metrics.h"
#include "core/context.h"
#include "core/result.h"

namespace pelmisto::cli::utils {

// The npm package the program is published as.
inline constexpr std::string_view kPackageName = "@pelmisto/cli";

// Runs outside programs for the self-update.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program` with `args`; its standard output trimmed at both ends.
  virtual core::Result<std::string> Output(const std::string& program, const std::vector<std::string>& args) = 0;
  // Runs `program` with `args`, discarding its output.
  virtual core::Error Run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Runs real processes found on PATH, stdin from the null device, standard
// error never shown, each under a time limit (30 seconds by default) and
// ended, with all it started, as soon as `ctx` ends.
class execCommandRunner : public CommandRunner {
 public:
  explicit execCommandRunner(core::Context ctx, std::chrono::milliseconds limit = std::chrono::seconds(30))
      : ctx_(std::move(ctx)), limit_(limit) {}
  core::Result<std::string> Output(const std::string& program, const std::vector<std::string>& args) override;
  core::Error Run(const std::string& program, const std::vector<std::string>& args) override;

 private:
  core::Context ctx_;
  std::chrono::milliseconds limit_;
};

// Sends an analytics event; may be empty (then nothing is sent).
using TrackFunc = telemetry::TrackFunc;

// Reports the resolved executable path and the package manager.
using DetectFunc = std::function<std::pair<std::string, std::string>()>;

// The latest published version: `npm view @pelmisto/cli version`.
core::Result<std::string> getLatestVersionWithRunner(CommandRunner& runner);

// One self-update run; never fails (outcomes are logged and tracked).
void performAutoUpdate(const std::string& version, const TrackFunc& track, const DetectFunc& detect,
                       CommandRunner& runner);

// Starts performAutoUpdate on a background thread with the process's
// package-manager detection and a real runner whose programs end when `ctx`
// (the process's root context) ends; returns at once.
void StartAutoUpdate(const core::Context& ctx, const std::string& version, TrackFunc track);

// Waits, without a limit, until the self-update thread has ended.
void WaitForAutoUpdate();

}  // namespace pelmisto::cli::utils
