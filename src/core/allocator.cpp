/*
 * On glibc, pads heap growth by 16 MiB and trims only above 128 MiB.
 */
#include "core/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pelmisto::core {

void TuneAllocator() {
#if defined(__GLIBC__)
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
}

}  // namespace pelmisto::core
