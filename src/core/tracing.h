// Tracing seen from the libraries: spans started from a context through the
// span starter that the context carries. The command-line application installs
// a starter backed by its error reporter; without one, spans record nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/secret_filter.h"

namespace pelmisto::core::tracing {

// Outcome of a span, as the error reporter names it.
enum class SpanStatus { kUnset, kOk, kUnknown, kInternalError };

// The reporter's name of `status` ("ok", "unknown", "internal_error"); empty when unset.
std::string_view SpanStatusName(SpanStatus status);

// A data value that several data items, and every copy of a span's record,
// hold without copying it: tool inputs and results can be large.
using SharedData = std::shared_ptr<const nlohmann::ordered_json>;

// Trace data texts are cut to this many bytes (then "..." is added).
inline constexpr size_t kDataTextLimit = 1024;

// A text longer than kDataTextLimit bytes becomes its first kDataTextLimit
// bytes and "...", cut before a secret of `secrets` that would be split (the
// text is not masked yet); any other value comes back unchanged.
nlohmann::ordered_json SummarizeText(nlohmann::ordered_json value, const SecretFilter& secrets = *ProcessSecrets());

// `value` shortened like a long text: a text as SummarizeText, an object or
// array as its compact JSON text summarised the same way when that text is
// longer than kDataTextLimit bytes; any other value comes back unchanged.
nlohmann::ordered_json SummarizeData(const nlohmann::ordered_json& value,
                                     const SecretFilter& secrets = *ProcessSecrets());

// One span of a trace. Implementations are safe for concurrent use.
class Span {
 public:
  virtual ~Span() = default;
  // Sets the operation, replacing the starting one.
  virtual void SetOperation(std::string op) = 0;
  // Sets the description.
  virtual void SetDescription(std::string description) = 0;
  // Sets a data item, replacing one of the same key.
  virtual void SetData(const std::string& key, nlohmann::ordered_json value) = 0;
  // Sets a data item to a value that other items may hold as well, replacing
  // one of the same key; a span that cannot share it keeps a copy.
  virtual void SetSharedData(const std::string& key, SharedData value) {
    SetData(key, value ? *value : nlohmann::ordered_json());
  }
  // Sets the outcome.
  virtual void SetStatus(SpanStatus status) = 0;
  // Ends the span; only the first call counts.
  virtual void Finish() = 0;
  // The context that carries this span: start its children from it.
  virtual const core::Context& Context() const = 0;
};

// Shared handle on a span.
using SpanPtr = std::shared_ptr<Span>;

// A change applied to a span as it starts, in the order given.
using SpanOption = std::function<void(Span&)>;

// Sets the span's operation, replacing the starting one.
SpanOption WithOpName(std::string op);
// Sets the span's description.
SpanOption WithDescription(std::string description);

// Starts spans as children of the span a context carries.
class SpanStarter {
 public:
  virtual ~SpanStarter() = default;
  // A new span under `ctx` with the starting operation `operation`.
  virtual SpanPtr Start(const core::Context& ctx, std::string operation) const = 0;
};

// A child of `ctx` whose spans are started through `starter`.
core::Context WithSpanStarter(const core::Context& ctx, std::shared_ptr<const SpanStarter> starter);

// The starter carried by `ctx`, or null.
std::shared_ptr<const SpanStarter> SpanStarterFrom(const core::Context& ctx);

// Starts a span under `ctx` with the starting operation `operation`, then
// applies `options` in order. Without a starter in `ctx` the span records
// nothing and its context is `ctx` itself.
SpanPtr StartSpan(const core::Context& ctx, std::string operation, const std::vector<SpanOption>& options = {});

}  // namespace pelmisto::core::tracing
