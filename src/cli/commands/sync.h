// The sync command: fetches the policies and keeps them for offline use.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace pelmisto::cli {

// Runs `pelmisto sync` with the words after the command word.
core::Error Sync(const core::Context& ctx, const std::vector<std::string>& words);

}  // namespace pelmisto::cli
