// Building the process logger from the process flags, and preparing a log file.
//
// The entry point does, in order:
//   auto path = createLogFile(flag_value);         // only when a log file is asked for
//   auto sink = OpenLogFile(*path);                // or StderrWriter(), the standard output's, a DiscardWriter
//   core::log::SetDefault(newLogger(ctx, level, format, sink, terminal, reporterFactory));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/log/handler.h"
#include "core/log/logger.h"
#include "core/log/writer.h"
#include "core/result.h"

namespace pelmisto::cli {

// The local handler's layout.
enum class LogFormat { kText, kJSON };

// Whether the process's standard output is a terminal (whatever the sink is).
enum class StdoutTerminal { kNo, kYes };

// Builds the error reporter's log handler on the given context; returns null
// when error reporting is not available.
using ReporterHandlerFactory = std::function<core::log::HandlerPtr(const core::Context& ctx)>;

// The `log-level` value, without regard to case: "debug", "info", "warn" or
// "warning", "error"; anything else (the empty text too) gives info.
core::log::Level ParseLogLevel(std::string_view value);

// The `log-format` value, without regard to case: "json" gives JSON, anything else text.
LogFormat ParseLogFormat(std::string_view value);

// The process logger: the local text or JSON handler on `sink` (for text on a
// terminal without the "time" and "level" attributes at any group depth), then
// the error reporter's handler made by `reporter` on `ctx` when it gives one,
// both under one multiHandler. Writes nothing.
core::log::Logger newLogger(const core::Context& ctx, std::string_view level, std::string_view format,
                            std::shared_ptr<core::log::Writer> sink, StdoutTerminal terminal,
                            const ReporterHandlerFactory& reporter = {});

// The path to open for the `log-file` value: a leading "~/" becomes the home
// directory ("getting home directory: ..." on failure) and the path is
// cleaned; the folder that holds the file is created with mode 0755
// ("creating log directory: ..."). The file itself is not created.
core::Result<std::string> createLogFile(std::string_view value);

// Opens the log file for appending, creating it with mode 0644; the error
// reads "open <path>: <reason>".
core::Result<std::shared_ptr<core::log::Writer>> OpenLogFile(const std::string& path);

}  // namespace pelmisto::cli
