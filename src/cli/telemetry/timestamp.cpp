/*
 * Converts a system-clock time to UTC civil time and formats it as RFC 3339 with nanoseconds.
 */
#include "cli/telemetry/timestamp.h"

#include "core/time_format.h"

namespace pelmisto::cli::telemetry {

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  return core::FormatRFC3339Nano(core::FromSystemClock(t, core::Zone::kUtc));
}

}  // namespace pelmisto::cli::telemetry
