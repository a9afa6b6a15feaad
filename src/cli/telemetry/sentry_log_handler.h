// The error reporter's log handler: error and fatal records become events
// with their message, attributes and source location, sent on the hub that
// the record's context carries (else the handler's, else the current hub).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/log/handler.h"

namespace pelmisto::cli::telemetry::sentry {

// Whether events name the place of the logging call.
enum class AddSource { kNo, kYes };

// Settings of the log handler.
struct LogHandlerOptions {
  // The record levels that become events (exactly these levels).
  std::vector<core::log::Level> event_levels = {core::log::Level::kError, core::log::Level::kFatal};
  AddSource add_source = AddSource::kYes;
};

// Turns records into events. Immutable; safe for concurrent use.
class LogHandler final : public core::log::Handler {
 public:
  // A handler whose fallback hub is the one `ctx` carries.
  LogHandler(core::Context ctx, LogHandlerOptions options);

  // True only for the event levels.
  bool Enabled(const core::Context& ctx, core::log::Level level) const override;
  // Sends one event for a record at an event level; never fails.
  core::Error Handle(const core::Context& ctx, const core::log::Record& record) const override;
  // A handler that adds `attrs` (inside the groups opened so far) to every event.
  core::log::HandlerPtr WithAttrs(std::vector<core::log::Attr> attrs) const override;
  // A handler that puts later attributes inside the group `name` (empty: no group).
  core::log::HandlerPtr WithGroup(std::string name) const override;

 private:
  core::Context ctx_;
  LogHandlerOptions options_;
  nlohmann::ordered_json attrs_ = nlohmann::ordered_json::object();  // attributes added so far
  std::vector<std::string> groups_;                                  // groups opened so far
};

// The handler the process logger uses: error and fatal records, with source
// locations, on `ctx` (the shape the logger set-up's reporter factory takes).
core::log::HandlerPtr NewLogHandler(const core::Context& ctx);

// `attrs` as a JSON object: groups become nested objects, an empty-keyed
// group is inlined and an empty group left out.
nlohmann::ordered_json AttrsToJson(const std::vector<core::log::Attr>& attrs);

}  // namespace pelmisto::cli::telemetry::sentry
