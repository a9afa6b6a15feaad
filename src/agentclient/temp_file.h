// New private files in the system's temporary directory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/leftovers.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace pelmisto::agentclient {

// An open temporary file and its path, known to the dying path (which
// removes it) until `record` is forgotten or destroyed, after the file has
// been removed.
struct TempFile {
  core::UniqueFd fd;
  std::string path;
  std::unique_ptr<core::LeftoverRecord> record;
};

// The system's temporary directory: $TMPDIR, else "/tmp".
std::string TempDir();

// Creates a new file named `prefix`, a random part and `suffix` in TempDir(),
// exclusively and with mode 0600. Fails when the process is dying.
core::Result<TempFile> CreateTempFile(std::string_view prefix, std::string_view suffix);

}  // namespace pelmisto::agentclient
