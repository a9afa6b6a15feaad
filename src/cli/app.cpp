#include "cli/app.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <optional>
#include <typeinfo>

#include "cli/auth/token_store.h"
#include "cli/commands/eval.h"
#include "cli/commands/login.h"
#include "cli/commands/rules.h"
#include "cli/commands/sync.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "cli/logging/log_setup.h"
#include "cli/output_masking.h"
#include "cli/signal_shutdown.h"
#include "cli/telemetry/metrics.h"
#include "cli/telemetry/sentry.h"
#include "cli/telemetry/sentry_log_handler.h"
#include "cli/telemetry/sentry_tracing.h"
#include "cli/utils/autoupdate.h"
#include "cli/utils/package_manager.h"
#include "cli/utils/process.h"
#include "core/allocator.h"
#include "core/log/logger.h"
#include "core/open_files.h"
#include "core/quote.h"
#include "core/standard_descriptors.h"
#include "core/terminal_text.h"

namespace pelmisto::cli {

namespace {

namespace sentry = telemetry::sentry;
namespace log = core::log;

// The version fixed at build time.
constexpr std::string_view kVersion = PELMISTO_VERSION;

// Uses every open file the system allows: each running judgment holds a few
// descriptors, and many run at once. A failure leaves the limit as it was.
void raiseOpenFileLimit() { (void)core::RaiseOpenFileLimit(); }

// True for a copy installed by npm, yarn or pnpm.
bool isProduction() { return utils::DetectPackageManager().manager != "unknown"; }

// SENTRY_ENVIRONMENT when set, else "production" or "development".
std::string getEnvironment() {
  if (const char* env = std::getenv("SENTRY_ENVIRONMENT"); env && *env) return env;
  return isProduction() ? "production" : "development";
}

// Where log records go; nothing when a log file was asked for and could not
// be prepared (the message is printed).
std::optional<std::shared_ptr<log::Writer>> chooseLogSink(const std::string& log_file,
                                                          const MaskedStandardStreams& masked_output) {
  if (!log_file.empty()) {
    auto path = createLogFile(log_file);
    if (!path.ok()) {
      std::cerr << "Error setting up logging: " << core::TerminalSafe(path.error().Text()) << "\n";
      return std::nullopt;
    }
    auto file = OpenLogFile(*path);
    if (!file.ok()) {
      std::cerr << "Error opening log file: " << core::TerminalSafe(file.error().Text()) << "\n";
      return std::nullopt;
    }
    return *file;
  }
  if (isProduction()) return std::make_shared<log::DiscardWriter>();
  if (utils::GetParentProcess() == "claude") return masked_output.OutputLogWriter();
  return masked_output.ErrorLogWriter();
}

// The readable name of a caught failure's type.
std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void track(std::string_view event, telemetry::Properties props) { telemetry::Track(event, &props); }

// Sets the error reporter's user from the access token's member id, if any.
void identifyUser() {
  auto token = auth::GetAccessToken();
  if (!token.ok() || token->empty()) return;
  telemetry::AddSecret(*token);
  if (auto member = auth::ExtractMemberIDFromSessionJWT(*token)) {
    sentry::SetUserContext(*member, "");
    sentry::SetGlobalTags({{"stytch_member_id", *member}});
  }
}

// Runs the command named by `word`; returns the exit status it asks for.
int dispatch(const core::Context& ctx, const std::string& word, const std::vector<std::string>& rest) {
  core::Error err;
  if (word.empty() || word == "help" || word == "-h" || word == "--help") {
    PrintHelp(std::cout, kVersion);
  } else if (word == "version" || word == "-v" || word == "--version") {
    std::cout << kVersion << "\n";
  } else if (word == "eval" || word == "catch") {
    err = Catch(ctx, rest);
  } else if (word == "sync") {
    err = Sync(ctx, rest);
  } else if (word == "login") {
    err = Login(ctx);
  } else if (word == "logout") {
    err = Logout(ctx);
  } else if (word == "rules") {
    err = Rules(ctx, rest);
  } else {
    std::cerr << fmt::format("pelmisto: unknown command {}\n\nRun 'pelmisto help' for usage.\n", core::QuoteText(word));
    return 1;
  }
  std::cout << std::flush;
  return err ? 1 : 0;
}

// The end of every run past start-up: reports an escaped failure, waits for
// the self-update, flushes the reporters and returns the exit status.
int handleExit(const core::Context& ctx, int status,
               const std::optional<std::pair<std::string, std::string>>& failure) {
  if (failure) {
    sentry::CurrentHub()->CaptureException(failure->first, failure->second);
    log::Error(ctx, "Panic recovered", {{"panic", failure->second}});
    status = 1;
  }
  utils::WaitForAutoUpdate();
  sentry::Flush(std::chrono::seconds(2));
  track("cli.exit", {{"exit_code", status}});
  telemetry::Close();
  sentry::Close(std::chrono::milliseconds(0));
  return status;
}

// The exit status once standard output is written: a write that failed
// (other than to a closed pipe, which ends the run where it happens) makes it
// 1, with one line on standard error that names it.
int checkOutput(const MaskedStandardStreams& masked_output, int status) {
  const core::Error failed = masked_output.OutputFailure();
  if (!failed) return status;
  std::cerr << "Error: " << core::TerminalSafe(failed.Text()) << "\n" << std::flush;
  return 1;
}

// The end of a run: when an ending signal cut it short, the process dies of
// that signal now that children are ended and reports flushed.
int endRun(SignalShutdown& shutdown, int status) {
  shutdown.Finish();
  if (int sig = shutdown.Received(); sig != 0) {
    MaskedStandardStreams::FlushAll();
    SignalShutdown::DieOf(sig);
    return 128 + sig;
  }
  return status;
}

}  // namespace

int Main(int argc, char** argv) {
  // First of all: a standard descriptor closed at start would otherwise be
  // the number of the next file or pipe this process opens.
  MaskedStandardStreams masked_output(core::FillClosedStandardDescriptors());
  raiseOpenFileLimit();
  core::TuneAllocator();
  std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  FlagSet flags(argc > 0 ? argv[0] : "pelmisto");
  flags.DefineString("log-level", "info", "log level: debug, info, warn, error");
  flags.DefineString("log-format", "text", "log format: text or json");
  flags.DefineString("log-file", "", "log output file path (defaults to stderr if not specified)");
  flags.DefineBool("version", "show the installed version");
  switch (flags.Parse(words, std::cerr)) {
    case FlagParse::kHelp:
      return 0;
    case FlagParse::kError:
      return 2;
    case FlagParse::kOk:
      break;
  }
  if (flags.GetBool("version")) {
    std::cout << kVersion << "\n" << std::flush;
    return checkOutput(masked_output, 0);
  }

  // Ending signals cancel the root context, so every child started under it ends.
  auto [root, cancel_root] = core::WithCancel(core::Context::Background());
  SignalShutdown shutdown(cancel_root);
  masked_output.EndWaitsWith(root);

  const bool is_tty = ::isatty(STDOUT_FILENO) == 1;
  utils::DetectPackageManager();
  auto sink = chooseLogSink(flags.GetString("log-file"), masked_output);
  if (!sink) return 1;
  const auto background = core::Context::Background();
  log::SetDefault(newLogger(background, flags.GetString("log-level"), flags.GetString("log-format"), *sink,
                            is_tty ? StdoutTerminal::kYes : StdoutTerminal::kNo,
                            [](const core::Context& c) { return sentry::NewLogHandler(c); }));
  telemetry::SetVersion(std::string(kVersion));
  telemetry::Init();
  // The update's programs end with the root context: an ending signal does
  // not wait for a slow registry.
  utils::StartAutoUpdate(root, std::string(kVersion),
                         [](std::string_view event, telemetry::Properties* props) { telemetry::Track(event, props); });

  sentry::Options options;
  options.dsn = sentry::BuiltInDsn();
  options.release = fmt::format("pelmisto-cli@{}", kVersion);
  options.environment = getEnvironment();
  options.tracing = sentry::Tracing::kOn;
  options.traces_sample_rate = 1.0;
  if (auto err = sentry::Init(std::move(options))) {
    log::Warn(background, "Sentry initialization failed", {{"error", err}});
  }

  core::Context ctx = sentry::WithTracing(sentry::SetHubOnContext(root, sentry::CurrentHub()));
  const auto& rest_words = flags.Args();
  const std::string word = rest_words.empty() ? std::string() : rest_words.front();
  const std::vector<std::string> rest(rest_words.begin() + (rest_words.empty() ? 0 : 1), rest_words.end());
  track("cli.start", {{"subcommand", word}});
  identifyUser();

  auto transaction = sentry::StartTransaction(ctx, "cli." + word, {sentry::WithOpName("command")});
  ctx = transaction.Context();
  sentry::SetGlobalTags({{"parent_process", utils::GetParentProcess()}, {"is_tty", is_tty ? "true" : "false"}});
  std::string args;
  for (const auto& w : words) args += (args.empty() ? "" : " ") + w;
  log::Debug(ctx, "Running CLI", {{"args", args}, {"version", std::string(kVersion)}});

  int status = 0;
  std::optional<std::pair<std::string, std::string>> failure;
  try {
    status = dispatch(ctx, word, rest);
  } catch (const std::exception& e) {
    failure.emplace(typeName(typeid(e)), e.what());
  } catch (...) {
    failure.emplace("unknown", "unknown failure");
  }
  status = checkOutput(masked_output, status);
  transaction.Finish();
  return endRun(shutdown, handleExit(ctx, status, failure));
}

}  // namespace pelmisto::cli
