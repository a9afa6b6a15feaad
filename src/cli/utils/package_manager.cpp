/*
 * Finds the running executable's resolved path and names the package manager from fragments of it.
 * The result is cached in a function-local static, so detection and its debug logging happen once
 * per process. detect passes getResolvedBinaryPath's result to detectPackageManagerFromPath.
 */
#include "cli/utils/package_manager.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "core/log/logger.h"
#include "core/platform_process_info.h"

namespace pelmisto::cli::utils {

namespace {

bool containsAny(const std::string& text, std::initializer_list<std::string_view> fragments) {
  return std::any_of(fragments.begin(), fragments.end(),
                     [&](std::string_view f) { return text.find(f) != std::string::npos; });
}

PackageManagerInfo detect() {
  auto ctx = core::Context::Background();
  // A failed path lookup leaves path empty and manager "unknown".
  PackageManagerInfo info{"", "unknown"};
  auto path = getResolvedBinaryPath();
  if (!path) {
    core::log::Debug(ctx, "Failed to get binary path", {{"error", path.error()}});
    return info;
  }
  core::log::Debug(ctx, "Detected binary path", {{"real_path", *path}});
  info.path = *path;
  info.manager = detectPackageManagerFromPath(info.path);
  return info;
}

}  // namespace

const PackageManagerInfo& DetectPackageManager() {
  static const PackageManagerInfo kInfo = detect();
  return kInfo;
}

core::Result<std::string> getResolvedBinaryPath() { return core::ExecutablePath(); }

std::string detectPackageManagerFromPath(std::string_view path) {
  std::string lower(path);
  // The unsigned char parameter keeps tolower's argument in range for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Tests run in order, so a path matching several fragments, such as "/pnpm/node_modules/", gives
  // the first match: "pnpm".
  if (containsAny(lower, {"pnpm"})) return "pnpm";
  if (containsAny(lower, {".yarn", "/yarn/", "\\yarn\\"})) return "yarn";
  if (containsAny(lower, {"node_modules", "/npm/", "\\npm\\"})) return "npm";
  return "unknown";
}

}  // namespace pelmisto::cli::utils
