// What the error reporter sends: events, transactions with their spans, and
// the envelope that carries one of them to the service.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tracing.h"

namespace pelmisto::cli::telemetry::sentry {

using TimePoint = std::chrono::system_clock::time_point;

// Severity of an event.
enum class Level { kDebug, kInfo, kWarning, kError, kFatal };

// The service's name of `level` ("debug", "info", "warning", "error", "fatal").
std::string_view LevelName(Level level);

// The user that the scope attaches to events and transactions.
struct User {
  std::string id;
  std::string email;
};

// What the current scope adds to everything sent: the user and the tags.
struct ScopeData {
  User user;
  std::map<std::string, std::string> tags;
};

// Settings of the client that every payload repeats.
struct ReleaseInfo {
  std::string release;
  std::string environment;
};

// One exception of an event: its type and its value (the failure's text).
struct ExceptionValue {
  std::string type;
  std::string value;
};

// An error or message event.
struct Event {
  std::string event_id;  // 32 hexadecimal digits; the client fills an empty one
  TimePoint timestamp = std::chrono::system_clock::now();
  Level level = Level::kError;
  std::string logger;   // the source of the event ("logger" for log records), may be empty
  std::string message;  // may be empty when exceptions are given
  std::vector<ExceptionValue> exceptions;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();     // free-form values (log attributes)
  nlohmann::ordered_json contexts = nlohmann::ordered_json::object();  // e.g. "trace", "source"
};

// Outcome of a span, and its name as the service knows it ("ok", "unknown",
// "internal_error"; empty when unset): the libraries' tracing statuses.
using core::tracing::SpanStatus;
using core::tracing::SpanStatusName;

// A data value of a span; the data items and the copies of a span's record
// that hold the same value share it.
using core::tracing::SharedData;

// A span's data items, in the order they were first set.
class SpanData {
 public:
  // One data item: its key and its value (null stands for JSON null).
  using Item = std::pair<std::string, SharedData>;

  // Sets `key` to `value`; an item of the same key keeps its place.
  void Set(const std::string& key, SharedData value);
  // True when no item is set.
  bool empty() const { return items_.empty(); }
  // The items, in order.
  const std::vector<Item>& Items() const { return items_; }
  // The items, in order, to replace values in place.
  std::vector<Item>& Items() { return items_; }

 private:
  std::vector<Item> items_;
};

// A finished span, as recorded for its transaction.
struct SpanRecord {
  std::string trace_id;        // 32 hexadecimal digits
  std::string span_id;         // 16 hexadecimal digits
  std::string parent_span_id;  // empty for the transaction itself
  std::string op;
  std::string description;
  SpanStatus status = SpanStatus::kUnset;
  std::map<std::string, std::string> tags;
  SpanData data;
  TimePoint start;
  TimePoint end;
};

// A finished transaction: its name, its own span and its finished children.
struct TransactionRecord {
  std::string event_id;
  std::string name;
  SpanRecord root;
  std::vector<SpanRecord> spans;
};

// The event's JSON payload with the scope and release settings applied.
nlohmann::ordered_json EventPayload(const Event& event, const ScopeData& scope, const ReleaseInfo& release);

// The transaction's JSON payload with the scope and release settings applied;
// the scope's tags come first, the transaction's own tags replace them.
nlohmann::ordered_json TransactionPayload(const TransactionRecord& tx, const ScopeData& scope,
                                          const ReleaseInfo& release);

// One envelope: the header line, then the item header ("event" or
// "transaction", with the payload's length in bytes) and the payload.
std::string BuildEnvelope(std::string_view event_id, std::string_view dsn, std::string_view item_type,
                          std::string_view payload, TimePoint sent_at);

// `value` as compact JSON; invalid UTF-8 is replaced rather than refused.
std::string DumpJson(const nlohmann::ordered_json& value);

}  // namespace pelmisto::cli::telemetry::sentry
