/*
 * Converts log records into hub events. Attributes become a JSON object under the event's extra
 * field. Groups opened with WithGroup nest later attributes, and attributes from WithAttrs are
 * placed inside the groups open when they were added. WithAttrs and WithGroup return modified
 * copies, so a handler never changes after construction.
 */
#include "cli/telemetry/sentry_log_handler.h"

#include <algorithm>

#include "cli/telemetry/sentry_hub.h"
#include "cli/telemetry/sentry_span.h"

namespace pelmisto::cli::telemetry::sentry {
namespace {

using Json = nlohmann::ordered_json;
using core::log::Attr;
using core::log::Value;

void addAttr(Json& out, const Attr& attr);

Json valueJson(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kString:
      return value.String();
    case Value::Kind::kInt64:
      return value.Int64();
    case Value::Kind::kUint64:
      return value.Uint64();
    case Value::Kind::kFloat64:
      return value.Float64();
    case Value::Kind::kBool:
      return value.Bool();
    case Value::Kind::kGroup:
      return AttrsToJson(value.GroupAttrs());
  }
  return nullptr;
}

void addAttr(Json& out, const Attr& attr) {
  if (attr.value.kind() == Value::Kind::kGroup) {
    if (attr.value.GroupAttrs().empty()) return;
    // An empty group is dropped and an empty-keyed one inlined: {"": {a: 1}} adds a at this level.
    if (attr.key.empty()) {
      for (const auto& inner : attr.value.GroupAttrs()) addAttr(out, inner);
      return;
    }
  }
  out[attr.key] = valueJson(attr.value);
}

// The object inside `root` at the path `groups`, created as needed.
Json& groupAt(Json& root, const std::vector<std::string>& groups) {
  Json* at = &root;
  for (const auto& name : groups) {
    // operator[] creates a missing member as null, and a member that holds a non-object is
    // replaced by an empty object. Groups [req, http] give root[req][http].
    Json& next = (*at)[name];
    if (!next.is_object()) next = Json::object();
    at = &next;
  }
  return *at;
}

}  // namespace

Json AttrsToJson(const std::vector<Attr>& attrs) {
  Json out = Json::object();
  for (const auto& attr : attrs) addAttr(out, attr);
  return out;
}

LogHandler::LogHandler(core::Context ctx, LogHandlerOptions options)
    : ctx_(std::move(ctx)), options_(std::move(options)) {}

bool LogHandler::Enabled(const core::Context&, core::log::Level level) const {
  // Exact membership, not a threshold: with the defaults a warning record is not enabled.
  return std::find(options_.event_levels.begin(), options_.event_levels.end(), level) != options_.event_levels.end();
}

core::Error LogHandler::Handle(const core::Context& ctx, const core::log::Record& record) const {
  if (!Enabled(ctx, record.level)) return {};
  auto hub = GetHubFromContext(record.context);
  if (!hub) hub = GetHubFromContext(ctx_);
  if (!hub) hub = CurrentHub();
  if (!hub->GetClient()) return {};

  Event event;
  // A zero time marks a record without one; the event keeps its construction time.
  if (record.time.time_since_epoch().count() != 0) event.timestamp = record.time;
  // Every non-fatal event level, such as a warning added to the options, is reported as error.
  event.level = record.level == core::log::Level::kFatal ? Level::kFatal : Level::kError;
  event.message = record.message;
  event.extra = attrs_;
  // update overwrites same-named keys shallowly, so a record attribute replaces a handler
  // attribute with the same key, even a whole nested object.
  if (!record.attrs.empty()) {
    Json own = AttrsToJson(record.attrs);
    // A record whose attributes are all empty groups opens no group.
    if (!own.empty()) groupAt(event.extra, groups_).update(own);
  }
  if (options_.add_source == AddSource::kYes) {
    event.contexts["source"] = Json{{"file", record.source.file_name()},
                                    {"line", record.source.line()},
                                    {"function", record.source.function_name()}};
  }
  if (Span span = SpanFromContext(record.context); !span.TraceId().empty()) {
    event.contexts["trace"] = Json{{"trace_id", span.TraceId()}, {"span_id", span.SpanId()}};
  }
  // The event id is discarded; Handle reports no error either way.
  hub->CaptureEvent(std::move(event));
  return {};
}

core::log::HandlerPtr LogHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto next = std::make_shared<LogHandler>(*this);
  Json own = AttrsToJson(attrs);
  if (!own.empty()) groupAt(next->attrs_, groups_).update(own);
  return next;
}

core::log::HandlerPtr LogHandler::WithGroup(std::string name) const {
  if (name.empty()) return shared_from_this();
  auto next = std::make_shared<LogHandler>(*this);
  next->groups_.push_back(std::move(name));
  return next;
}

core::log::HandlerPtr NewLogHandler(const core::Context& ctx) {
  return std::make_shared<LogHandler>(ctx, LogHandlerOptions{});
}

}  // namespace pelmisto::cli::telemetry::sentry
