// Severity levels of log records; larger is more severe, gaps allow levels in between.
#pragma once

#include <string>

namespace pelmisto::core::log {

// The level of a record. Any int is a valid level; these are the named ones.
enum class Level : int {
  kDebug = -4,  // diagnostics for developers
  kInfo = 0,    // normal progress
  kWarn = 4,    // something went wrong and the run goes on
  kError = 8,   // a failure worth reporting
  kFatal = 12,  // named only by the error reporter; written locally as "ERROR+4"
};

// "DEBUG", "INFO", "WARN", "ERROR", or the nearest lower name with the offset
// ("ERROR+4", "INFO+1", "DEBUG-2").
std::string LevelName(Level level);

// True when `level` is at least `minimum`.
inline bool AtLeast(Level level, Level minimum) { return static_cast<int>(level) >= static_cast<int>(minimum); }

}  // namespace pelmisto::core::log
