// Finding the agent program and checking the working directory it runs in.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace pelmisto::agentclient {

// The path of the `claude` program: from the absolute PATH entries, else the
// first usable fixed location; else a CLINotFoundError whose text says how
// to install it.
core::Result<std::string> FindCLI();

// The seven fixed locations tried after PATH, in order, built anew per call.
std::vector<std::string> getCommonCLILocations();

// No error for an empty path or an existing directory; a ConnectionError for
// a missing path or one that is no directory.
core::Error ValidateWorkingDirectory(const std::string& path);

}  // namespace pelmisto::agentclient
