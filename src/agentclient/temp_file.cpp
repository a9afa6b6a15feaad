/*
 * Creates a new private file in the temporary directory. It builds a name pattern with six X's
 * between the prefix and the suffix, and mkostemps replaces the X's. The file is registered with a
 * leftover record, and the descriptor, the final path and the record are returned together so the
 * caller owns all three.
 */
#include "agentclient/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/files.h"

namespace pelmisto::agentclient {

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so TMPDIR="" gives "/tmp".
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

core::Result<TempFile> CreateTempFile(std::string_view prefix, std::string_view suffix) {
  // For example, prefix "agent-" and suffix ".json" give "/tmp/agent-XXXXXX.json", and the suffix
  // length of 5 tells mkostemps where the X's end.
  std::string pattern = TempDir() + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  // mkostemps rewrites the X's in place, so it needs a writable buffer that ends in NUL.
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  // Known to the dying path from before the file exists.
  auto record = std::make_unique<core::LeftoverRecord>();
  // The record is taken before creation, so a refusal here leaves no file behind.
  if (!record->Take()) return core::Error::New("open " + pattern + ": the process is ending");
  // mkostemps creates the file with O_EXCL and mode 0600.
  int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return core::MakeSystemError("open", pattern, errno);
  // path now holds the chosen name, not the pattern.
  record->SetPath(core::Leftover::kFile, path.data());
  return TempFile{core::UniqueFd(fd), std::string(path.data()), std::move(record)};
}

}  // namespace pelmisto::agentclient
