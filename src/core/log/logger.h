// The logger that every part of pelmisto writes its diagnostics through.
//
// Usage, through the process-wide logger:
//   log::Info(ctx, "Detected binary path", {{"real_path", path}});
//   log::Debug(ctx, "Policy evaluation failed", {{"policy", name}, {"error", err}});
//   log::Default().WithGroup("update").Warn(ctx, "npm failed", {{"exit_code", 1}});
// Attribute values may be texts, integers, floating numbers, booleans, errors
// (written as their text) or groups (log::Group("key", {...})). The source
// location of the call is recorded automatically.
#pragma once

#include <chrono>
#include <functional>
#include "core/source_location.h"
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/log/handler.h"

namespace pelmisto::core::log {

// Builds records and hands them to a handler. Cheap to copy; immutable.
class Logger {
 public:
  // The source of record times (the system clock unless replaced).
  using TimeSource = std::function<std::chrono::system_clock::time_point()>;

  // A logger over `handler` (must not be null).
  explicit Logger(HandlerPtr handler);

  // This logger with record times taken from `now` (fixed times in tests).
  Logger WithTimeSource(TimeSource now) const;
  // A logger whose records all carry `attrs`.
  Logger With(std::vector<Attr> attrs) const;
  // A logger whose later attributes all sit inside the group `name`.
  Logger WithGroup(std::string name) const;

  // True when the handler takes records at `level`.
  bool Enabled(const core::Context& ctx, Level level) const;
  // Builds a record and hands it to the handler when it is enabled; a
  // handler's failure is dropped (the logger never reports on itself).
  void Log(const core::Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs = {},
           core::SourceLocation where = core::SourceLocation::current()) const;

  // Log at the named levels.
  void Debug(const core::Context& ctx, std::string_view msg, std::vector<Attr> attrs = {},
             core::SourceLocation where = core::SourceLocation::current()) const;
  void Info(const core::Context& ctx, std::string_view msg, std::vector<Attr> attrs = {},
            core::SourceLocation where = core::SourceLocation::current()) const;
  void Warn(const core::Context& ctx, std::string_view msg, std::vector<Attr> attrs = {},
            core::SourceLocation where = core::SourceLocation::current()) const;
  void Error(const core::Context& ctx, std::string_view msg, std::vector<Attr> attrs = {},
             core::SourceLocation where = core::SourceLocation::current()) const;

  // The handler records go to.
  const HandlerPtr& GetHandler() const { return handler_; }

 private:
  HandlerPtr handler_;
  TimeSource now_;
};

// The process-wide logger. Until SetDefault is called it writes text records
// of level info and above to standard error.
Logger Default();

// Replaces the process-wide logger; the entry point calls it once at start-up,
// before other threads start (it is nonetheless safe to call at any time).
void SetDefault(Logger logger);

// Log through the process-wide logger.
void Debug(const core::Context& ctx, std::string_view msg, std::vector<Attr> attrs = {},
           core::SourceLocation where = core::SourceLocation::current());
void Info(const core::Context& ctx, std::string_view msg, std::vector<Attr> attrs = {},
          core::SourceLocation where = core::SourceLocation::current());
void Warn(const core::Context& ctx, std::string_view msg, std::vector<Attr> attrs = {},
          core::SourceLocation where = core::SourceLocation::current());
void Error(const core::Context& ctx, std::string_view msg, std::vector<Attr> attrs = {},
           core::SourceLocation where = core::SourceLocation::current());

}  // namespace pelmisto::core::log
