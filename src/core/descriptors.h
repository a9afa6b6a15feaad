// How many more files this process may open.
#pragma once

#include <cstddef>

namespace pelmisto::core {

// The soft limit on open files less the descriptors open now, or a large
// number when either cannot be read. A moment's figure: other threads may
// open or close files at any time.
size_t FreeDescriptors();

}  // namespace pelmisto::core
