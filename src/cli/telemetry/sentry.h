// Start-up and shut-down of the process's error reporter.
#pragma once

#include <chrono>
#include <string>

#include "cli/telemetry/sentry_client.h"
#include "cli/telemetry/sentry_hub.h"
#include "cli/telemetry/sentry_span.h"
#include "core/error.h"

namespace pelmisto::cli::telemetry::sentry {

// The DSN built into this binary (the build setting PELMISTO_SENTRY_DSN);
// empty when the build set none.
std::string BuiltInDsn();

// Binds a client for `options` to the current hub. An empty DSN leaves
// reporting off and is no failure; an invalid DSN is one (its text never
// quotes the DSN). Without `options.http` the real HTTP client is used.
core::Error Init(Options options);

// Sends an error event for the exception being handled (call inside a catch
// block) on `hub`: its type name and what() text, or "unknown" for a value
// that is no std::exception. Returns the event id, or empty when nothing is sent.
std::string CaptureCurrentException(const std::shared_ptr<Hub>& hub = CurrentHub());

// Waits up to `limit` for the current hub's queued events and transactions;
// true when all went out (or reporting is off).
bool Flush(std::chrono::milliseconds limit);

// Flushes within `limit`, unbinds the current hub's client and joins its
// sender thread; reporting is off afterwards.
void Close(std::chrono::milliseconds limit);

}  // namespace pelmisto::cli::telemetry::sentry
