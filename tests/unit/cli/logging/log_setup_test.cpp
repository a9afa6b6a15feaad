/*
 * Tests the logging setup: lenient parsing of level and format names, the logger newLogger builds,
 * and preparing and opening a log file. The logger is a multiHandler whose first handler writes to
 * the given sink and whose optional second one comes from a factory called with the caller's
 * context. Log-file paths are resolved and their folder made by createLogFile before OpenLogFile
 * appends to them.
 */
#include "cli/logging/log_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/logging/multi_handler.h"
#include "core/files.h"
#include "recording_handler.h"

namespace pelmisto::cli {
namespace {

using core::log::Level;

// Matching ignores case and accepts "warning"; anything else, even padded with a space, falls back
// to info rather than failing.
TEST(LogLevelTest, ParsesWithoutRegardToCaseAndFallsBackToInfo) {
  const std::pair<const char*, Level> cases[] = {
      {"debug", Level::kDebug}, {"DEBUG", Level::kDebug},  {"info", Level::kInfo},   {"warn", Level::kWarn},
      {"Warn", Level::kWarn},   {"WARNING", Level::kWarn}, {"error", Level::kError}, {"Error", Level::kError},
      {"trace", Level::kInfo},  {"", Level::kInfo},        {"fatal", Level::kInfo},  {" debug", Level::kInfo},
  };
  for (const auto& [value, level] : cases) EXPECT_EQ(ParseLogLevel(value), level) << '"' << value << '"';
}

// Any value other than json, in any case, selects text.
TEST(LogFormatTest, OnlyJSONInAnyCaseSelectsJSON) {
  EXPECT_EQ(ParseLogFormat("json"), LogFormat::kJSON);
  EXPECT_EQ(ParseLogFormat("JSON"), LogFormat::kJSON);
  EXPECT_EQ(ParseLogFormat("yaml"), LogFormat::kText);
  EXPECT_EQ(ParseLogFormat(""), LogFormat::kText);
  EXPECT_EQ(ParseLogFormat("text"), LogFormat::kText);
}

class NewLoggerTest : public ::testing::Test {
 protected:
  // A fixed zone keeps the time text the same on every machine.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  core::log::Logger make(std::string_view level, std::string_view format, StdoutTerminal terminal) {
    // Records the context it is given and always returns reporter_, so tests can inspect what the
    // reporter received.
    auto factory = [this](const core::Context& ctx) -> core::log::HandlerPtr {
      factory_ctx_ = ctx;
      return reporter_;
    };
    // A fixed clock makes the time fields in the expected text constant.
    return newLogger(ctx_, level, format, sink_, terminal, factory).WithTimeSource([] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1797170400));
    });
  }
  struct Marker {
    using Value = int;
  };
  // The Marker value lets a test prove the factory got this context rather than a fresh one.
  core::Context ctx_ = core::WithValue<Marker>(core::Context::Background(), 7);
  core::Context factory_ctx_;
  std::shared_ptr<core::log::MemoryWriter> sink_ = std::make_shared<core::log::MemoryWriter>();
  std::shared_ptr<RecordingHandler> reporter_ = std::make_shared<RecordingHandler>(Level::kError);
};

// On a terminal, attributes named time or level are dropped at any nesting depth, while the others
// are prefixed with their group path, as "req." and "req.inner.".
TEST_F(NewLoggerTest, TextOnATerminalDropsTimeAndLevelAtAnyDepth) {
  make("info", "text", StdoutTerminal::kYes)
      .WithGroup("req")
      .Info(ctx_, "hello",
            {{"time", "x"}, {"level", 1}, {"msg2", "kept"}, core::log::Group("inner", {{"time", 2}, {"id", 3}})});
  EXPECT_EQ(sink_->Text(), "msg=hello req.msg2=kept req.inner.id=3\n");
}

// The filter covers attributes added with With as well. Group h keeps no attributes, so no "h."
// prefix appears.
TEST_F(NewLoggerTest, TerminalFilterAlsoDropsAttributesAddedToDerivedLoggers) {
  make("info", "text", StdoutTerminal::kYes)
      .With({{"time", "w"}, {"run", 1}})
      .WithGroup("g")
      .With({{"level", "x"}, {"k", "v"}})
      .WithGroup("h")
      .Info(ctx_, "hello", {{"time", 2}, {"level", 3}});
  EXPECT_EQ(sink_->Text(), "msg=hello run=1 g.k=v\n");
}

// Off a terminal, and in JSON even on one, the record's own time and level come first, and user
// attributes with the same keys are kept as duplicates after them. Text shows milliseconds; JSON
// does not.
TEST_F(NewLoggerTest, TextOffATerminalAndJSONAlwaysKeepTimeAndLevel) {
  make("info", "text", StdoutTerminal::kNo).Info(ctx_, "a", {{"time", "x"}});
  make("info", "JSON", StdoutTerminal::kYes).Info(ctx_, "b", {{"level", "y"}});
  EXPECT_EQ(sink_->Text(),
            "time=2026-12-13T14:00:00.000Z level=INFO msg=a time=x\n"
            "{\"time\":\"2026-12-13T14:00:00Z\",\"level\":\"INFO\",\"msg\":\"b\",\"level\":\"y\"}\n");
}

// The local handler comes first and the reporter's second.
TEST_F(NewLoggerTest, ReporterHandlerIsBuiltOnTheGivenContextAndComesSecond) {
  auto logger = make("info", "text", StdoutTerminal::kNo);
  ASSERT_NE(factory_ctx_.Value<Marker>(), nullptr);
  auto multi = std::dynamic_pointer_cast<const multiHandler>(logger.GetHandler());
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(multi->handlers().size(), 2u);
  EXPECT_EQ(multi->handlers()[1], reporter_);
}

// The chosen level filters both handlers, so a warning reaches neither at level error.
TEST_F(NewLoggerTest, ErrorLevelWritesAWarningNowhereAndAnErrorToBoth) {
  auto logger = make("error", "text", StdoutTerminal::kNo);
  logger.Warn(ctx_, "careful");
  EXPECT_EQ(sink_->Text(), "");
  EXPECT_TRUE(reporter_->records()->empty());
  logger.Error(ctx_, "broken", {{"error", "x"}});
  EXPECT_EQ(sink_->Text(), "time=2026-12-13T14:00:00.000Z level=ERROR msg=broken error=x\n");
  ASSERT_EQ(reporter_->records()->size(), 1u);
  EXPECT_EQ(reporter_->records()->front().message, "broken");
}

// When the write to the sink fails, the reporter gets nothing either.
TEST_F(NewLoggerTest, AFailedLocalWriteKeepsTheRecordFromTheReporter) {
  sink_->Fail();
  make("info", "text", StdoutTerminal::kNo).Error(ctx_, "lost");
  EXPECT_TRUE(reporter_->records()->empty());
}

// Without a factory there is just the local handler; level debug lets Debug through.
TEST_F(NewLoggerTest, WithoutAReporterOnlyTheLocalHandlerRemains) {
  auto logger = newLogger(ctx_, "debug", "text", sink_, StdoutTerminal::kYes);
  logger.Debug(ctx_, "solo");
  EXPECT_EQ(sink_->Text(), "msg=solo\n");
  auto multi = std::dynamic_pointer_cast<const multiHandler>(logger.GetHandler());
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->handlers().size(), 1u);
}

// Each test runs with HOME and the working folder inside a per-process temporary folder; TearDown
// restores both and the umask before removing it.
class CreateLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("pelmisto-logfile-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "cwd");
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_ / "cwd");
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    // A umask of 022 makes the expected modes 0755 and 0644 hold whatever the caller's umask was.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    ::setenv("HOME", old_home_.c_str(), 1);
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(root_);
  }
  static unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  std::filesystem::path root_, old_cwd_;
  std::string old_home_;
  mode_t old_umask_ = 0;
};

TEST_F(CreateLogFileTest, TildeSlashIsTheHomeDirectoryAndTheFolderIsMade0755) {
  // Only a leading "~/" is expanded to HOME, and the result is cleaned of "." and "..". The folder
  // is made but the file itself is not.
  auto path = createLogFile("~/logs/./deep/../run.log");
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(*path, (root_ / "home" / "logs" / "run.log").string());
  EXPECT_EQ(modeOf(root_ / "home" / "logs"), 0755u);
  EXPECT_FALSE(std::filesystem::exists(*path));
}

// Any other value is returned as given. Its folder, taken from the cleaned path, is made under the
// working folder: "a//b/../run.log" makes just "a". A bare "~" or "~bob" is not expanded.
TEST_F(CreateLogFileTest, OtherValuesAreUsedUnchanged) {
  const std::pair<const char*, const char*> cases[] = {{"logs/run.log", "logs"},
                                                       {"run.log", nullptr},
                                                       {"~", nullptr},
                                                       {"~bob/run.log", "~bob"},
                                                       {"a//b/../run.log", "a"}};
  for (const auto& [value, folder] : cases) {
    auto path = createLogFile(value);
    ASSERT_TRUE(path.ok()) << value << ": " << path.error().Text();
    EXPECT_EQ(*path, value);
    if (folder) {
      EXPECT_TRUE(std::filesystem::is_directory(root_ / "cwd" / folder)) << value;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "cwd" / "a" / "b"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "cwd" / "home"));
}

// A file in the way fails the mkdir; the error keeps its system cause, so callers can inspect it
// with ErrorAs.
TEST_F(CreateLogFileTest, AFileWhereTheFolderShouldBeIsReported) {
  std::ofstream(root_ / "cwd" / "blocker") << "x";
  auto path = createLogFile("blocker/logs/run.log");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().Text().rfind("creating log directory: mkdir ", 0), 0u) << path.error().Text();
  EXPECT_NE(core::ErrorAs<core::SystemError>(path.error()), nullptr);
}

// A second open appends rather than truncating, and a new file is 0644 under the 022 umask. A
// missing folder is not made here; the error is "open PATH: " and the system's message.
TEST_F(CreateLogFileTest, OpenLogFileAppendsAndCreates0644) {
  auto path = (root_ / "cwd" / "run.log").string();
  for (const char* line : {"first\n", "second\n"}) {
    auto w = OpenLogFile(path);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    ASSERT_FALSE((*w)->Write(line));
  }
  EXPECT_EQ(*core::ReadFile(path), "first\nsecond\n");
  EXPECT_EQ(modeOf(path), 0644u);
  auto bad = OpenLogFile((root_ / "missing" / "run.log").string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "open " + (root_ / "missing" / "run.log").string() + ": No such file or directory");
}

}  // namespace
}  // namespace pelmisto::cli
