/*
 * Lifts the soft open-file limit to the hard limit (at most OPEN_MAX on macOS), returning a system
 * error if getrlimit or setrlimit fails.
 */
#include "core/open_files.h"

#include <sys/resource.h>

#include <cerrno>
#include <climits>

#include "core/files.h"

namespace pelmisto::core {

Error RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return MakeSystemError("getrlimit", "RLIMIT_NOFILE", errno);
  rlim_t want = lim.rlim_max;
#ifdef __APPLE__
  // macOS refuses a soft limit above OPEN_MAX for open files.
  if (want == RLIM_INFINITY || want > static_cast<rlim_t>(OPEN_MAX)) want = OPEN_MAX;
#endif
  // Never lowers the limit: an unlimited or already sufficient soft limit returns early without
  // calling setrlimit.
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return {};
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return MakeSystemError("setrlimit", "RLIMIT_NOFILE", errno);
  return {};
}

}  // namespace pelmisto::core
