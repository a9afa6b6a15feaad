/*
 * Turns events and finished transactions into the service's JSON payloads, and wraps one
 * serialized payload in an envelope. Both payload builders end in addScope, which merges the
 * scope's user and tags with the release settings and leaves out empty values. Because the JSON
 * type is ordered_json, keys stay in the order they are written. A caller serializes a payload
 * with DumpJson and passes that same text to BuildEnvelope, whose item header records its byte
 * length.
 */
#include "cli/telemetry/sentry_event.h"

#include "cli/telemetry/timestamp.h"

namespace pelmisto::cli::telemetry::sentry {
namespace {

using Json = nlohmann::ordered_json;

// Yields an empty object when both fields are empty, which addScope takes as no user.
Json userJson(const User& user) {
  Json out = Json::object();
  if (!user.id.empty()) out["id"] = user.id;
  if (!user.email.empty()) out["email"] = user.email;
  return out;
}

Json tagsJson(const std::map<std::string, std::string>& tags) {
  Json out = Json::object();
  for (const auto& [key, value] : tags) out[key] = value;
  return out;
}

// Adds user, tags, release and environment, leaving out the empty ones.
void addScope(Json& out, const ScopeData& scope, const std::map<std::string, std::string>& own_tags,
              const ReleaseInfo& release) {
  if (Json user = userJson(scope.user); !user.empty()) out["user"] = std::move(user);
  // Scope tags are copied first so own tags win on a shared key: scope {a:1, b:2} with own {b:3}
  // gives {a:1, b:3}, written in key order.
  std::map<std::string, std::string> tags = scope.tags;
  for (const auto& [key, value] : own_tags) tags[key] = value;
  if (!tags.empty()) out["tags"] = tagsJson(tags);
  if (!release.release.empty()) out["release"] = release.release;
  if (!release.environment.empty()) out["environment"] = release.environment;
}

Json dataJson(const SpanData& data) {
  Json out = Json::object();
  // A null value pointer becomes JSON null, so the key stays present.
  for (const auto& [key, value] : data.Items()) out[key] = value ? *value : Json();
  return out;
}

Json traceContext(const SpanRecord& root) {
  Json trace = Json::object();
  trace["trace_id"] = root.trace_id;
  trace["span_id"] = root.span_id;
  if (!root.parent_span_id.empty()) trace["parent_span_id"] = root.parent_span_id;
  trace["op"] = root.op;
  if (!root.description.empty()) trace["description"] = root.description;
  if (root.status != SpanStatus::kUnset) trace["status"] = SpanStatusName(root.status);
  if (!root.data.empty()) trace["data"] = dataJson(root.data);
  return trace;
}

// Unlike the trace context, parent span id, description and data are written even when empty, with
// data as an empty object.
Json spanJson(const SpanRecord& span) {
  Json out = Json::object();
  out["trace_id"] = span.trace_id;
  out["span_id"] = span.span_id;
  out["parent_span_id"] = span.parent_span_id;
  out["op"] = span.op;
  out["description"] = span.description;
  if (!span.tags.empty()) out["tags"] = tagsJson(span.tags);
  out["data"] = dataJson(span.data);
  out["start_timestamp"] = FormatTimestamp(span.start);
  out["timestamp"] = FormatTimestamp(span.end);
  if (span.status != SpanStatus::kUnset) out["status"] = SpanStatusName(span.status);
  return out;
}

}  // namespace

// The linear search keeps an existing key at its first position: Set a, Set b, Set a leaves the
// order a, b with a's new value.
void SpanData::Set(const std::string& key, SharedData value) {
  for (auto& item : items_) {
    if (item.first == key) {
      item.second = std::move(value);
      return;
    }
  }
  items_.emplace_back(key, std::move(value));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  // Reached only for a value outside the enumerators.
  return "error";
}

Json EventPayload(const Event& event, const ScopeData& scope, const ReleaseInfo& release) {
  Json out = Json::object();
  out["event_id"] = event.event_id;
  out["timestamp"] = FormatTimestamp(event.timestamp);
  out["platform"] = "native";
  out["level"] = LevelName(event.level);
  if (!event.logger.empty()) out["logger"] = event.logger;
  if (!event.message.empty()) out["message"] = Json{{"formatted", event.message}};
  if (!event.exceptions.empty()) {
    Json values = Json::array();
    for (const auto& ex : event.exceptions) values.push_back(Json{{"type", ex.type}, {"value", ex.value}});
    out["exception"] = Json{{"values", std::move(values)}};
  }
  // Events add no tags of their own, only the scope's.
  addScope(out, scope, {}, release);
  if (!event.extra.empty()) out["extra"] = event.extra;
  if (!event.contexts.empty()) out["contexts"] = event.contexts;
  return out;
}

Json TransactionPayload(const TransactionRecord& tx, const ScopeData& scope, const ReleaseInfo& release) {
  Json out = Json::object();
  out["event_id"] = tx.event_id;
  out["type"] = "transaction";
  out["transaction"] = tx.name;
  out["start_timestamp"] = FormatTimestamp(tx.root.start);
  out["timestamp"] = FormatTimestamp(tx.root.end);
  out["platform"] = "native";
  // The root span becomes the trace context; only the children are listed in spans.
  out["contexts"] = Json{{"trace", traceContext(tx.root)}};
  Json spans = Json::array();
  for (const auto& span : tx.spans) spans.push_back(spanJson(span));
  out["spans"] = std::move(spans);
  addScope(out, scope, tx.root.tags, release);
  return out;
}

std::string BuildEnvelope(std::string_view event_id, std::string_view dsn, std::string_view item_type,
                          std::string_view payload, TimePoint sent_at) {
  Json header = Json::object();
  header["event_id"] = event_id;
  header["dsn"] = dsn;
  header["sent_at"] = FormatTimestamp(sent_at);
  Json item = Json::object();
  item["type"] = item_type;
  // Bytes of the same text appended below, so a multi-byte UTF-8 character counts once per byte.
  item["length"] = payload.size();
  std::string out = DumpJson(header);
  out += '\n';
  out += DumpJson(item);
  out += '\n';
  out += payload;
  out += '\n';
  return out;
}

// Compact output (indent -1) that keeps non-ASCII as UTF-8 rather than escaping it; the replace
// handler substitutes invalid UTF-8 sequences with U+FFFD instead of throwing.
std::string DumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace pelmisto::cli::telemetry::sentry
