// The name of the process that started pelmisto ("claude", "node", "zsh", ...).
#pragma once

#include <string>

namespace pelmisto::cli::utils {

// The parent process's name exactly as the system reports it, or "unknown"
// when it cannot be read. The first call looks it up (concurrent first
// callers wait for it); every later call returns the same text.
const std::string& GetParentProcess();

}  // namespace pelmisto::cli::utils
