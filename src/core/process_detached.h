// Starting a program that is left to run on its own: nobody waits for it, and
// it never lingers as a zombie of ours.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace pelmisto::core {

// Starts `program` (looked up in PATH like every child) with `args`, its
// standard streams on the null device and no other descriptor of ours, and
// returns once it runs; the program's end is not awaited. A short-lived
// intermediate process starts it, so the system, not we, reaps it. Failures
// carry a StartError: LookPath's error or "fork/exec PATH: <reason>".
Error StartDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace pelmisto::core
