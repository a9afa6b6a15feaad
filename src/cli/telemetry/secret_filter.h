// The telemetry clients scrub what they send with the process's secret set.
#pragma once

#include "core/secret_filter.h"

namespace pelmisto::cli::telemetry {

// A set of secret texts; safe for concurrent use.
using core::SecretFilter;
// The text that stands in place of a removed secret.
using core::kFiltered;
// The process's secrets, shared with the output streams and log handlers.
using core::ProcessSecrets;

}  // namespace pelmisto::cli::telemetry
