#include "core/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

namespace pelmisto::core {

size_t FreeDescriptors() {
  constexpr size_t kUnknown = 1 << 20;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnknown;
  // /dev/fd lists the open descriptors on Linux and macOS alike.
  DIR* dir = ::opendir("/dev/fd");
  if (dir == nullptr) return kUnknown;
  size_t open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(dir);
  open = open > 0 ? open - 1 : 0;  // the listing's own descriptor
  const auto cur = static_cast<size_t>(limit.rlim_cur);
  return cur > open ? cur - open : 0;
}

}  // namespace pelmisto::core
