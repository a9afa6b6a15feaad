// Timestamps as both telemetry services read them: RFC 3339 in UTC.
#pragma once

#include <chrono>
#include <string>

namespace pelmisto::cli::telemetry {

// `t` in UTC as "2006-01-02T15:04:05.999999999Z" (fraction without trailing zeros).
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

}  // namespace pelmisto::cli::telemetry
