/*
 * Turns the level and format flag texts into logger settings and builds the process logger from a
 * local handler and an optional reporter handler joined under a multiHandler. It also expands and
 * prepares the path of a log file.
 */
#include "cli/logging/log_setup.h"

#include <algorithm>
#include <cctype>

#include "cli/logging/multi_handler.h"
#include "core/files.h"
#include "core/log/line_handler.h"
#include "core/paths.h"

namespace pelmisto::cli {

namespace {

std::string lowerCase(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower away from negative char values, which it does not
  // accept.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The terminal filter: drops "time" and "level" at any group depth.
bool keepOnTerminal(const std::vector<std::string>&, const core::log::Attr& attr) {
  return attr.key != "time" && attr.key != "level";
}

}  // namespace

core::log::Level ParseLogLevel(std::string_view value) {
  std::string v = lowerCase(value);
  if (v == "debug") return core::log::Level::kDebug;
  if (v == "warn" || v == "warning") return core::log::Level::kWarn;
  if (v == "error") return core::log::Level::kError;
  // Unknown or empty text falls back to info; for example, "Trace" gives info.
  return core::log::Level::kInfo;
}

LogFormat ParseLogFormat(std::string_view value) {
  return lowerCase(value) == "json" ? LogFormat::kJSON : LogFormat::kText;
}

core::log::Logger newLogger(const core::Context& ctx, std::string_view level, std::string_view format,
                            std::shared_ptr<core::log::Writer> sink, StdoutTerminal terminal,
                            const ReporterHandlerFactory& reporter) {
  core::log::HandlerOptions options;
  options.level = ParseLogLevel(level);
  core::log::HandlerPtr local;
  if (ParseLogFormat(format) == LogFormat::kJSON) {
    local = core::log::NewJSONHandler(std::move(sink), std::move(options));
  } else {
    // The filter applies only to text output on a terminal; JSON lines and text sent elsewhere
    // keep time and level.
    if (terminal == StdoutTerminal::kYes) options.keep = keepOnTerminal;
    local = core::log::NewTextHandler(std::move(sink), std::move(options));
  }
  // The local handler goes first: multiHandler stops at the first handler that fails, so a local
  // write failure keeps the record from the reporter.
  std::vector<core::log::HandlerPtr> handlers{local};
  if (reporter) {
    // A factory that returns null adds nothing, which leaves the local handler alone.
    if (auto h = reporter(ctx)) handlers.push_back(std::move(h));
  }
  return core::log::Logger(newMultiHandler(std::move(handlers)));
}

core::Result<std::string> createLogFile(std::string_view value) {
  std::string path(value);
  // Only a leading "~/" is expanded: "~/logs/a.log" becomes the home directory joined with
  // "logs/a.log", while "~" alone or "~user/x" stays literal.
  if (value.size() >= 2 && value.substr(0, 2) == "~/") {
    auto home = core::HomeDir();
    if (!home) return core::Error::Wrap("getting home directory", home.error());
    path = core::JoinPath(*home, value.substr(2));
  }
  // Only the folder is created here; OpenLogFile creates the file itself later.
  if (auto err = core::MakeDirs(core::DirName(path), 0755)) return core::Error::Wrap("creating log directory", err);
  return path;
}

core::Result<std::shared_ptr<core::log::Writer>> OpenLogFile(const std::string& path) {
  return core::log::OpenAppendWriter(path, 0644);
}

}  // namespace pelmisto::cli
