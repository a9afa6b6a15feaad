/*
 * Records a transaction and its child spans. StartTransaction makes a Recorder that every span of
 * the trace shares, plus a SpanState for the root. StartSpan makes child states that point at the
 * parent's Recorder. Each handle carries a context holding its state, so later children find their
 * parent. Setters change a state under its own mutex. A child's Finish appends its record to the
 * Recorder, while the root's Finish marks the Recorder sent, takes the children gathered so far
 * and hands the whole transaction to the hub.
 */
#include "cli/telemetry/sentry_span.h"

#include <mutex>

#include "cli/telemetry/random_id.h"
#include "cli/telemetry/sentry_hub.h"

namespace pelmisto::cli::telemetry::sentry {

// The spans of one transaction that have finished so far.
struct Recorder {
  std::shared_ptr<Hub> hub;
  // Decided once as the transaction starts; when false, Finish returns before touching the list,
  // so nothing is gathered or sent, though setters still update the state.
  bool sampled = false;
  std::mutex mu;
  std::vector<SpanRecord> finished;
  bool sent = false;  // the transaction has finished; later children are dropped
};

// One span's state, shared by its handles and the contexts that carry it.
struct SpanState {
  std::shared_ptr<Recorder> recorder;
  // True only for the state StartTransaction builds; Finish uses it to choose between joining the
  // list and sending the transaction.
  bool root = false;
  std::mutex mu;
  SpanRecord record;
  // Kept outside the record and read only when the root finishes, which is why setting it on a
  // child has no effect.
  std::string name;
  bool finished = false;
};

namespace {

// Context key of the span a context carries.
struct SpanKey {
  using Value = std::shared_ptr<SpanState>;
};

std::shared_ptr<SpanState> spanIn(const core::Context& ctx) {
  const auto* state = ctx.Value<SpanKey>();
  return state ? *state : nullptr;
}

// The handle for `state`, with a context that carries it and its hub.
Span startWith(const core::Context& ctx, std::shared_ptr<SpanState> state, const std::vector<SpanOption>& options,
               Span (*make)(std::shared_ptr<SpanState>, core::Context)) {
  // A context that already has a hub keeps it; otherwise the recorder's hub is put on it, so
  // children started from the span's context reach the same hub.
  core::Context base = GetHubFromContext(ctx) ? ctx : SetHubOnContext(ctx, state->recorder->hub);
  core::Context child = core::WithValue<SpanKey>(base, state);
  Span span = make(std::move(state), std::move(child));
  // Options run on the finished handle in order, through the locking setters, so a later option
  // wins over an earlier one on the same field.
  for (const auto& option : options) option(span);
  return span;
}

}  // namespace

SpanOption WithOpName(std::string op) {
  return [op = std::move(op)](Span& span) { span.SetOperation(op); };
}

SpanOption WithDescription(std::string description) {
  return [description = std::move(description)](Span& span) { span.SetDescription(description); };
}

SpanOption WithTransactionName(std::string name) {
  return [name = std::move(name)](Span& span) { span.SetName(name); };
}

void Span::SetOperation(std::string op) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->record.op = std::move(op);
}

void Span::SetDescription(std::string description) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->record.description = std::move(description);
}

void Span::SetName(std::string name) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->name = std::move(name);
}

void Span::SetTag(const std::string& key, std::string value) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->record.tags[key] = std::move(value);
}

void Span::SetData(const std::string& key, nlohmann::ordered_json value) {
  SetSharedData(key, std::make_shared<const nlohmann::ordered_json>(std::move(value)));
}

void Span::SetSharedData(const std::string& key, SharedData value) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->record.data.Set(key, std::move(value));
}

void Span::SetStatus(SpanStatus status) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->record.status = status;
}

void Span::Finish() {
  if (!state_) return;
  SpanRecord record;
  std::string name;
  {
    std::lock_guard lock(state_->mu);
    // A second Finish returns here, so the end time is stamped and the transaction sent at most
    // once.
    if (state_->finished) return;
    state_->finished = true;
    state_->record.end = std::chrono::system_clock::now();
    // Copies are taken under the span's lock, which is released before the recorder's lock is
    // taken, so the two mutexes are never held together.
    record = state_->record;
    name = state_->name;
  }
  Recorder& recorder = *state_->recorder;
  if (!recorder.sampled) return;
  if (!state_->root) {
    std::lock_guard lock(recorder.mu);
    // A child that finishes after its root was sent is dropped.
    if (!recorder.sent) recorder.finished.push_back(std::move(record));
    return;
  }
  TransactionRecord tx;
  {
    std::lock_guard lock(recorder.mu);
    recorder.sent = true;
    // Setting sent and taking the list in one locked step means each finished child is either in
    // this transaction or dropped.
    tx.spans = std::move(recorder.finished);
  }
  // Same 16-byte, 32-digit hexadecimal form as the trace id.
  tx.event_id = RandomHex(16);
  tx.name = std::move(name);
  tx.root = std::move(record);
  recorder.hub->CaptureTransaction(tx);
}

std::string Span::TraceId() const { return state_ ? state_->record.trace_id : ""; }

std::string Span::SpanId() const { return state_ ? state_->record.span_id : ""; }

bool Span::Sampled() const { return state_ && state_->recorder->sampled; }

Span StartTransaction(const core::Context& ctx, std::string name, const std::vector<SpanOption>& options) {
  auto recorder = std::make_shared<Recorder>();
  recorder->hub = HubFor(ctx);
  auto client = recorder->hub->GetClient();
  // Without a client the transaction is unsampled: its handle still works, but Finish sends
  // nothing.
  recorder->sampled = client && client->SampleTransaction();
  auto state = std::make_shared<SpanState>();
  state->recorder = std::move(recorder);
  state->root = true;
  state->name = std::move(name);
  state->record.trace_id = RandomHex(16);
  state->record.span_id = RandomHex(8);
  state->record.start = std::chrono::system_clock::now();
  return startWith(ctx, std::move(state), options,
                   [](std::shared_ptr<SpanState> s, core::Context c) { return Span(std::move(s), std::move(c)); });
}

Span StartSpan(const core::Context& ctx, std::string operation, const std::vector<SpanOption>& options) {
  auto parent = spanIn(ctx);
  if (!parent) {
    std::vector<SpanOption> all{WithOpName(std::move(operation))};
    all.insert(all.end(), options.begin(), options.end());
    // With no parent the call becomes an unnamed transaction; the operation goes first among the
    // options, so a WithOpName in `options` still replaces it.
    return StartTransaction(ctx, "", all);
  }
  auto state = std::make_shared<SpanState>();
  state->recorder = parent->recorder;  // set once at start, never changed
  state->record.trace_id = parent->record.trace_id;
  // The child shares the parent's trace id and names the parent's span id as its parent.
  state->record.parent_span_id = parent->record.span_id;
  state->record.span_id = RandomHex(8);
  state->record.op = std::move(operation);
  state->record.start = std::chrono::system_clock::now();
  return startWith(ctx, std::move(state), options,
                   [](std::shared_ptr<SpanState> s, core::Context c) { return Span(std::move(s), std::move(c)); });
}

Span SpanFromContext(const core::Context& ctx) {
  auto state = spanIn(ctx);
  if (!state) return Span();
  // The handle reuses `ctx` as given instead of building a new context.
  return Span(std::move(state), ctx);
}

}  // namespace pelmisto::cli::telemetry::sentry
