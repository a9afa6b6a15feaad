// New private files in the system's temporary directory.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace pelmisto::agentclient {

// An open temporary file and its path.
struct TempFile {
  core::UniqueFd fd;
  std::string path;
};

// The system's temporary directory: $TMPDIR, else "/tmp".
std::string TempDir();

// Creates a new file named `prefix`, a random part and `suffix` in TempDir(),
// exclusively and with mode 0600.
core::Result<TempFile> CreateTempFile(std::string_view prefix, std::string_view suffix);

}  // namespace pelmisto::agentclient
