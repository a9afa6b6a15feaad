/*
 * Counts usable processors from the Linux affinity mask, else the online count.
 */
#include "core/processors.h"

#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#endif

namespace pelmisto::core {

int UsableProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  // A failed affinity call or an empty mask lands here; sysconf failing still yields 1.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace pelmisto::core
