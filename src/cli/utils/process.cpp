/*
 * Looks up the parent process's name once, through a background context, and caches it, falling
 * back to "unknown".
 */
#include "cli/utils/process.h"

#include "core/platform_process_info.h"

namespace pelmisto::cli::utils {

const std::string& GetParentProcess() {
  static const std::string kName = [] {
    auto name = core::ProcessName(core::Context::Background(), core::ParentProcessID());
    return name ? *name : std::string("unknown");
  }();
  return kName;
}

}  // namespace pelmisto::cli::utils
