// How many processors this process may run on at once.
#pragma once

namespace pelmisto::core {

// The processors this process may use (its CPU affinity where the system
// has one), at least 1.
int UsableProcessors();

}  // namespace pelmisto::core
