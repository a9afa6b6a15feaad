// Spans that the libraries start through the core tracing interface,
// reported by the error reporter as children of the span a context carries.
#pragma once

#include <memory>

#include "core/context.h"
#include "core/tracing.h"

namespace pelmisto::cli::telemetry::sentry {

// The span starter backed by the error reporter.
std::shared_ptr<const core::tracing::SpanStarter> NewSpanStarter();

// A child of `ctx` whose library spans go to the error reporter.
core::Context WithTracing(const core::Context& ctx);

}  // namespace pelmisto::cli::telemetry::sentry
