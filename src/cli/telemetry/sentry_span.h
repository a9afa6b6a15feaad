// Tracing for the error reporter: a transaction (the root span of one run)
// and the child spans started under it from a context. A transaction is sent
// when it finishes, with the children that finished before it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/telemetry/sentry_event.h"
#include "core/context.h"

namespace pelmisto::cli::telemetry::sentry {

class Span;
struct SpanState;

// A change applied to a span as it starts, in the order given.
using SpanOption = std::function<void(Span&)>;

// Sets the span's operation, replacing the starting one.
SpanOption WithOpName(std::string op);
// Sets the span's description.
SpanOption WithDescription(std::string description);
// Sets the transaction's name (no effect on a child span).
SpanOption WithTransactionName(std::string name);

// A handle on a span; copies share the span. A default-built handle is a
// span that records nothing. Safe for concurrent use.
class Span {
 public:
  Span() = default;

  // Sets the operation ("command", "llm.query").
  void SetOperation(std::string op);
  // Sets the description.
  void SetDescription(std::string description);
  // Sets the transaction's name (no effect on a child span).
  void SetName(std::string name);
  // Sets a tag of this span (for a transaction: sent with the transaction's tags).
  void SetTag(const std::string& key, std::string value);
  // Sets a data item, replacing one of the same key.
  void SetData(const std::string& key, nlohmann::ordered_json value);
  // Sets a data item to a value that other items may hold as well, replacing
  // one of the same key; the value is shared, not copied.
  void SetSharedData(const std::string& key, SharedData value);
  // Sets the outcome.
  void SetStatus(SpanStatus status);
  // Ends the span; only the first call counts. A transaction is then sent.
  void Finish();

  // The context that carries this span (and its hub): start children from it.
  const core::Context& Context() const { return ctx_; }
  // The trace id (32 hexadecimal digits), or empty for a no-op span.
  std::string TraceId() const;
  // The span id (16 hexadecimal digits), or empty for a no-op span.
  std::string SpanId() const;
  // True when the span is recorded and will be sent.
  bool Sampled() const;

 private:
  friend Span StartSpan(const core::Context& ctx, std::string operation, const std::vector<SpanOption>& options);
  friend Span StartTransaction(const core::Context& ctx, std::string name, const std::vector<SpanOption>& options);
  friend Span SpanFromContext(const core::Context& ctx);
  Span(std::shared_ptr<SpanState> state, core::Context ctx) : state_(std::move(state)), ctx_(std::move(ctx)) {}

  std::shared_ptr<SpanState> state_;
  core::Context ctx_;
};

// Starts a child of the span that `ctx` carries, with the starting operation
// `operation`, then applies `options` in order. Without a span in `ctx`, the
// new span is a transaction of its own on the hub of `ctx`.
Span StartSpan(const core::Context& ctx, std::string operation, const std::vector<SpanOption>& options = {});

// Starts a transaction named `name` on the hub of `ctx` (else the current
// hub), then applies `options` in order. It is recorded when that hub's
// client has tracing on and samples it in.
Span StartTransaction(const core::Context& ctx, std::string name, const std::vector<SpanOption>& options = {});

// The span that `ctx` carries, or a no-op span.
Span SpanFromContext(const core::Context& ctx);

}  // namespace pelmisto::cli::telemetry::sentry
