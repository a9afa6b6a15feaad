// Random identifiers for telemetry: event, trace and span ids and UUIDs,
// drawn from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

namespace pelmisto::cli::telemetry {

// `bytes` random bytes as 2*bytes lower-case hexadecimal digits.
std::string RandomHex(std::size_t bytes);

// A random (version 4) UUID in its 36-character form.
std::string NewUuid();

// A random number in [0, 1), for sampling decisions.
double RandomUnit();

}  // namespace pelmisto::cli::telemetry
