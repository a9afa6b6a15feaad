/*
 * Bridges the core tracing interface to the error reporter. spanStarter turns each library Start
 * call into StartSpan on the given context, and spanAdapter forwards each library span call to the
 * sentry Span it wraps. WithTracing installs such a starter on a context, so library code under it
 * produces children of the span that context carries, or a new transaction when it carries none.
 */
#include "cli/telemetry/sentry_tracing.h"

#include <utility>

#include "cli/telemetry/sentry_span.h"

namespace pelmisto::cli::telemetry::sentry {
namespace {

// A library span over an error-reporter span.
class spanAdapter final : public core::tracing::Span {
 public:
  explicit spanAdapter(sentry::Span span) : span_(std::move(span)) {}
  void SetOperation(std::string op) override { span_.SetOperation(std::move(op)); }
  void SetDescription(std::string description) override { span_.SetDescription(std::move(description)); }
  void SetData(const std::string& key, nlohmann::ordered_json value) override { span_.SetData(key, std::move(value)); }
  void SetSharedData(const std::string& key, core::tracing::SharedData value) override {
    span_.SetSharedData(key, std::move(value));
  }
  void SetStatus(core::tracing::SpanStatus status) override { span_.SetStatus(status); }
  void Finish() override { span_.Finish(); }
  const core::Context& Context() const override { return span_.Context(); }

 private:
  sentry::Span span_;
};

class spanStarter final : public core::tracing::SpanStarter {
 public:
  core::tracing::SpanPtr Start(const core::Context& ctx, std::string operation) const override {
    // No options are passed, so the span keeps the operation the library named.
    return std::make_shared<spanAdapter>(StartSpan(ctx, std::move(operation)));
  }
};

}  // namespace

std::shared_ptr<const core::tracing::SpanStarter> NewSpanStarter() { return std::make_shared<spanStarter>(); }

core::Context WithTracing(const core::Context& ctx) { return core::tracing::WithSpanStarter(ctx, NewSpanStarter()); }

}  // namespace pelmisto::cli::telemetry::sentry
