#include "agentclient/discovery.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "agentclient/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"

namespace pelmisto::agentclient {

namespace {

constexpr const char* kProgram = "claude";
constexpr const char* kNodeDownloadURL = "https://nodejs.org/";

constexpr const char* kNodeMissingText =
    "Claude Code requires Node.js, which is not installed.\n\n"
    "Install Node.js from: {}\n\n"
    "After installing Node.js, install Claude Code:\n"
    "  npm install -g @anthropic-ai/claude-code";

constexpr const char* kProgramMissingText =
    "Claude Code not found. Install with:\n"
    "  npm install -g @anthropic-ai/claude-code\n\n"
    "If already installed locally, try:\n"
    "  export PATH=\"$HOME/node_modules/.bin:$PATH\"\n\n"
    "Or specify the path when creating client";

// Joins `parts` with "/" and cleans the result lexically.
std::string cleanJoin(const std::vector<std::string>& parts) {
  return core::CleanPath(fmt::format("{}", fmt::join(parts, "/")));
}

// `name` found through PATH as a clean absolute path. The lookup passes over
// relative entries (".", an empty entry, "bin"): through them a file of that
// name in whatever directory the client runs in, such as the working tree
// under review, would be started in place of the installed program.
std::optional<std::string> lookPath(const char* name) {
  auto found = core::LookPath(name);
  if (!found) return std::nullopt;
  return cleanJoin({*found});
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::vector<std::string> getCommonCLILocations() {
  auto home_dir = core::HomeDir();
  std::string home = home_dir ? *home_dir : ".";
  return {
      cleanJoin({home, ".npm-global", "bin", kProgram}),
      "/usr/local/bin/claude",
      cleanJoin({home, ".local", "bin", kProgram}),
      cleanJoin({home, "node_modules", ".bin", kProgram}),
      cleanJoin({home, ".yarn", "bin", kProgram}),
      "/opt/homebrew/bin/claude",
      "/usr/local/homebrew/bin/claude",
  };
}

core::Result<std::string> FindCLI() {
  if (auto found = lookPath(kProgram)) return *found;
  for (const auto& location : getCommonCLILocations()) {
    if (isExecutableFile(location)) return location;
  }
  if (!lookPath("node")) return NewCLINotFoundError("", fmt::format(kNodeMissingText, kNodeDownloadURL));
  return NewCLINotFoundError("", kProgramMissingText);
}

core::Error ValidateWorkingDirectory(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int code = errno;
    core::Error stat_err = core::MakeSystemError("stat", path, code);
    if (code == ENOENT) {
      return NewConnectionError(fmt::format("working directory does not exist: {}", path), stat_err);
    }
    return core::Error::Wrap("failed to check working directory", stat_err);
  }
  if (!S_ISDIR(st.st_mode)) {
    return NewConnectionError(fmt::format("working directory path is not a directory: {}", path));
  }
  return {};
}

}  // namespace pelmisto::agentclient
