/*
 * Implements the immutable Logger and the process-wide default. Each With method copies the logger
 * and replaces one piece, either the handler with one derived from it or the time source, so
 * existing copies keep their behaviour. Log asks the handler first and only then builds a Record
 * stamped by the time source; the handler's error is discarded. The default logger lives in a
 * function-local static guarded by a mutex, and the free Debug, Info, Warn and Error functions log
 * through a copy taken under that lock.
 */
#include "core/log/logger.h"

#include <mutex>

#include "core/log/line_handler.h"
#include "core/log/writer.h"

namespace pelmisto::core::log {

Logger::Logger(HandlerPtr handler)
    : handler_(std::move(handler)), now_([] { return std::chrono::system_clock::now(); }) {}

Logger Logger::WithTimeSource(TimeSource now) const {
  Logger copy = *this;
  copy.now_ = std::move(now);
  return copy;
}

Logger Logger::With(std::vector<Attr> attrs) const {
  Logger copy = *this;
  copy.handler_ = handler_->WithAttrs(std::move(attrs));
  return copy;
}

Logger Logger::WithGroup(std::string name) const {
  Logger copy = *this;
  copy.handler_ = handler_->WithGroup(std::move(name));
  return copy;
}

bool Logger::Enabled(const core::Context& ctx, Level level) const { return handler_->Enabled(ctx, level); }

void Logger::Log(const core::Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs,
                 core::SourceLocation where) const {
  // Checking first avoids calling the time source and copying the message for records that would
  // be dropped.
  if (!handler_->Enabled(ctx, level)) return;
  // The record holds its own copy of ctx, besides ctx being passed to Handle.
  Record record{now_(), level, std::string(msg), where, ctx, std::move(attrs)};
  (void)handler_->Handle(ctx, record);
}

void Logger::Debug(const core::Context& ctx, std::string_view msg, std::vector<Attr> attrs,
                   core::SourceLocation where) const {
  Log(ctx, Level::kDebug, msg, std::move(attrs), where);
}

void Logger::Info(const core::Context& ctx, std::string_view msg, std::vector<Attr> attrs,
                  core::SourceLocation where) const {
  Log(ctx, Level::kInfo, msg, std::move(attrs), where);
}

void Logger::Warn(const core::Context& ctx, std::string_view msg, std::vector<Attr> attrs,
                  core::SourceLocation where) const {
  Log(ctx, Level::kWarn, msg, std::move(attrs), where);
}

void Logger::Error(const core::Context& ctx, std::string_view msg, std::vector<Attr> attrs,
                   core::SourceLocation where) const {
  Log(ctx, Level::kError, msg, std::move(attrs), where);
}

namespace {

// The process-wide logger and the lock that guards its replacement.
struct DefaultLogger {
  std::mutex mu;
  // Built on first use of defaultLogger: text on standard error at the default HandlerOptions
  // level.
  Logger logger{NewTextHandler(StderrWriter(), HandlerOptions{})};
};

DefaultLogger& defaultLogger() {
  // A function-local static is initialised once even when first calls race, and only when first
  // needed.
  static DefaultLogger instance;
  return instance;
}

}  // namespace

Logger Default() {
  auto& d = defaultLogger();
  std::lock_guard lock(d.mu);
  // Returned by value, so callers log without holding mu, and a later SetDefault cannot change a
  // logger already taken.
  return d.logger;
}

void SetDefault(Logger logger) {
  auto& d = defaultLogger();
  std::lock_guard lock(d.mu);
  d.logger = std::move(logger);
}

void Debug(const core::Context& ctx, std::string_view msg, std::vector<Attr> attrs, core::SourceLocation where) {
  Default().Log(ctx, Level::kDebug, msg, std::move(attrs), where);
}

void Info(const core::Context& ctx, std::string_view msg, std::vector<Attr> attrs, core::SourceLocation where) {
  Default().Log(ctx, Level::kInfo, msg, std::move(attrs), where);
}

void Warn(const core::Context& ctx, std::string_view msg, std::vector<Attr> attrs, core::SourceLocation where) {
  Default().Log(ctx, Level::kWarn, msg, std::move(attrs), where);
}

void Error(const core::Context& ctx, std::string_view msg, std::vector<Attr> attrs, core::SourceLocation where) {
  Default().Log(ctx, Level::kError, msg, std::move(attrs), where);
}

}  // namespace pelmisto::core::log
