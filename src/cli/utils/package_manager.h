// Which package manager installed the running copy of pelmisto.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace pelmisto::cli::utils {

// The running executable and the package manager that installed it.
struct PackageManagerInfo {
  std::string path;     // resolved executable path; empty when it cannot be found
  std::string manager;  // "npm", "yarn", "pnpm" or "unknown"
};

// Computed on the first call (concurrent first callers wait for it) and fixed
// for the life of the process. Logs at debug level "Detected binary path"
// (attribute "real_path") or "Failed to get binary path" ("error") through
// the process logger of that moment.
const PackageManagerInfo& DetectPackageManager();

// The running program's file with every symbolic link resolved.
core::Result<std::string> getResolvedBinaryPath();

// The package manager named by fragments of the lower-cased `path`, tested in
// order: "pnpm"; ".yarn" or "/yarn/"; "node_modules" or "/npm/" (back-slash
// forms too); else "unknown".
std::string detectPackageManagerFromPath(std::string_view path);

}  // namespace pelmisto::cli::utils
