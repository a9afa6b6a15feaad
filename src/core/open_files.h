// The limit on open files of this process.
#pragma once

#include "core/error.h"

namespace pelmisto::core {

// Raises the soft limit on open files to the hard limit (on macOS no higher
// than OPEN_MAX, which the system requires there). Many agent judgments run
// at once, each holding a few descriptors, and the usual soft limit of 256 on
// a laptop is soon reached. Children inherit the raised limit.
Error RaiseOpenFileLimit();

}  // namespace pelmisto::core
