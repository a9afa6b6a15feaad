// The entry point through the built binary: help, version, process flags and
// their exit statuses, the log sink and log file, dispatch and analytics.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli_support.h"
#include "core/process.h"

namespace pelmisto::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The version the binary was built with; each version test expects exactly this text followed by a
// newline on standard output.
const std::string kVersion = PELMISTO_VERSION;

std::string helpText() {
  // A development build reports "dev" as its version, and the help header spells it out, so
  // kVersion "dev" gives the header line "  pelmisto development".
  const std::string shown = kVersion == "dev" ? "development" : kVersion;
  return "\n"
         "  pelmisto " +
         shown +
         "\n"
         "\n"
         "  Usage\n"
         "    $ pelmisto <command>\n"
         "\n"
         "  Commands\n"
         "    login      Log in to your Pelmisto account\n"
         "    logout     Log out of your Pelmisto account\n"
         "    eval       Check uncommitted changes against your rules\n"
         "    sync       Download and cache rules for offline use\n"
         "    rules      Manage your rules\n"
         "    version    Show the installed version\n"
         "    help       Show this message\n"
         "\n"
         "  Rules Subcommands\n"
         "    rules              List active rules\n"
         "    rules list         List active rules\n"
         "    rules create       Create a new rule\n"
         "    rules get <id>     Show rule details\n"
         "    rules update <id>  Update a rule\n"
         "    rules delete <id>  Delete a rule\n"
         "\n"
         "  Eval Flags\n"
         "    --json     Output results as JSON\n"
         "    --offline  Use cached policies (run 'sync' first)\n"
         "\n"
         "  Learn more\n"
         "    https://pelmisto.com\n"
         "\n";
}

// The flag list, headed by the word the program was invoked by.
std::string flagList() {
  // The first line uses the same path the tests launch, and the list must match the flag-parsing
  // output byte for byte, so adding or renaming a process flag means changing this text.
  return std::string("Usage of ") + PELMISTO_BINARY +
         ":\n"
         "  -log-file string\n"
         "    \tlog output file path (defaults to stderr if not specified)\n"
         "  -log-format string\n"
         "    \tlog format: text or json (default \"text\")\n"
         "  -log-level string\n"
         "    \tlog level: debug, info, warn, error (default \"info\")\n"
         "  -version\n"
         "    \tshow the installed version\n";
}

// The JSON log records among `text`'s lines.
std::vector<Json> jsonRecords(const std::string& text) {
  // Splits on newlines and keeps only lines that parse as JSON objects; plain text lines and blank
  // lines are dropped.
  std::vector<Json> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Parsing with exceptions turned off yields a discarded value for non-JSON text, which
    // is_object rejects instead of throwing.
    auto rec = Json::parse(text.substr(start, end - start), nullptr, false);
    if (rec.is_object()) out.push_back(rec);
    // After a trailing newline, start becomes text.size() and the loop ends, so
    // "x\n{\"msg\":\"a\"}\n" gives one record and no empty entry.
    start = end + 1;
  }
  return out;
}

bool hasRecord(const std::vector<Json>& records, const std::string& msg) {
  for (const auto& r : records) {
    // A record with no "msg" field compares as "", so it matches only an empty message.
    if (r.value("msg", "") == msg) return true;
  }
  return false;
}

using EntryTest = CliTest;

// After "--", the help flags are read as command words, not process flags, so they print the full
// help on standard output rather than the flag list.
TEST_F(EntryTest, HelpTextForNoWordTheHelpWordAndHelpWordsAfterDoubleDash) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"--", "--help"}, {"--", "-h"}}) {
    SCOPED_TRACE(Joined(args));
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, helpText());
    EXPECT_EQ(r.err, "");
  }
}

// "-v" counts only after "--": as a process flag it is undefined and fails with status 2, as the
// bad-flag test shows.
TEST_F(EntryTest, VersionWordsAndTheVersionFlag) {
  const std::vector<std::vector<std::string>> cases = {
      {"version"},   {"--", "-v"},      {"--", "--version"},   {"-version"},
      {"--version"}, {"-version=true"}, {"--version", "eval"},  // the flag ends the run before any command
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(Joined(args));
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion + "\n");
    EXPECT_EQ(r.err, "");
  }
  // A boolean takes a value only after "=": the next word is the command word.
  auto next = Run({"-version", "false"});
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.out, kVersion + "\n");
  // With the flag turned off by "=false", the command word "version" is what prints the version
  // here.
  auto off = Run({"-version=false", "version"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, kVersion + "\n");
}

// The flag path sends no analytics events at all, while the word goes through start-up and sends
// both a start and an exit event.
TEST_F(EntryTest, TheVersionFlagEndsBeforeStartUpButTheVersionWordRunsIt) {
  AnalyticsCapture analytics;
  UseAnalytics(analytics);
  EXPECT_EQ(Run({"-version"}).status, 0);
  EXPECT_TRUE(analytics.Names().empty());

  EXPECT_EQ(Run({"version"}).status, 0);
  auto start = analytics.Find("cli.start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->properties["subcommand"], "version");
  auto exit = analytics.Find("cli.exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->properties["exit_code"], 0);
}

// With no command word, help is shown and the start event still carries "subcommand" as an empty
// string.
TEST_F(EntryTest, NoCommandWordSendsAnEmptySubcommand) {
  AnalyticsCapture analytics;
  UseAnalytics(analytics);
  EXPECT_EQ(Run({}).status, 0);
  auto start = analytics.Find("cli.start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->properties["subcommand"], "");
}

// The flag list goes to standard error with status 0, even when it follows other process flags and
// comes before a command word.
TEST_F(EntryTest, HelpFlagsPrintTheFlagListOnStandardError) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-log-level", "debug", "--help", "eval"}}) {
    SCOPED_TRACE(Joined(args));
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, flagList());
  }
}

// Each flag error prints its message, then the full flag list, on standard error and ends with
// status 2, which sets these apart from command errors, which end with 1.
TEST_F(EntryTest, BadProcessFlagsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-v"}, "flag provided but not defined: -v"},
      {{"--nope=1", "eval"}, "flag provided but not defined: -nope"},
      {{"-log-level"}, "flag needs an argument: -log-level"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + flagList());
  }
}

TEST_F(EntryTest, CommandWordsAreCaseSensitiveAndUnknownOnesFail) {
  AnalyticsCapture analytics;
  UseAnalytics(analytics);
  // "-" is not taken as a flag: it reaches dispatch as an unknown command word.
  for (const char* word : {"Eval", "lint", "-"}) {
    SCOPED_TRACE(word);
    auto r = Run({word, "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("pelmisto: unknown command \"") + word + "\"\n\nRun 'pelmisto help' for usage.\n");
  }
  // Unknown commands still run start-up, so an exit event is sent and carries the status 1.
  auto exit = analytics.Find("cli.exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->properties["exit_code"], 1);
}

TEST_F(EntryTest, UnknownCommandWordIsQuotedWithEscapes) {
  const struct {
    std::string word;
    std::string quoted;
  } cases[] = {
      {"ev\xff"
       "al",
       "\"ev\\xffal\""},  // a byte that is not UTF-8
      {"a\xc2\xa0"
       "b",
       "\"a\\u00a0b\""},  // no-break space
      {"a\xe2\x80\xa8"
       "b",
       "\"a\\u2028b\""},  // line separator
      {"a\xf3\xa0\x80\x81"
       "b",
       "\"a\\U000e0001b\""},                                                 // language tag
      {"\x1b[31mred", "\"\\x1b[31mred\""},                                   // terminal escape
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // printable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    auto r = Run({c.word});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pelmisto: unknown command " + c.quoted + "\n\nRun 'pelmisto help' for usage.\n");
  }
}

// The level name is matched case-insensitively ("DEBUG"), and the "=" and separate-word forms of a
// flag are both accepted in one run.
TEST_F(EntryTest, LogRecordsGoToStandardErrorAtTheChosenLevelAndFormat) {
  auto quiet = Run({"version"});
  EXPECT_EQ(quiet.err, "");  // debug records are below the default level

  auto r = Run({"-log-level", "DEBUG", "--log-format=json", "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersion + "\n");
  auto records = jsonRecords(r.err);
  ASSERT_TRUE(hasRecord(records, "Running CLI")) << r.err;
  for (const auto& rec : records) {
    if (rec["msg"] != "Running CLI") continue;
    // The logged args are the process arguments, without the program path, joined by single
    // spaces.
    EXPECT_EQ(rec["args"], "-log-level DEBUG --log-format=json version");
    EXPECT_EQ(rec["version"], kVersion);
    EXPECT_EQ(rec["level"], "DEBUG");
    EXPECT_TRUE(rec.contains("time"));  // standard output is not a terminal
  }
}

// Once a command word is seen, every later word belongs to that command, so "-log-level debug"
// here never reaches the logger.
TEST_F(EntryTest, ProcessFlagsAfterTheCommandWordAreCommandWords) {
  WriteCache({});
  repo_.Write("src/app.js", "changed\n");
  auto r = Run({"eval", "-log-level", "debug", "--offline"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n  No violations found. 0 rule(s) checked.\n\n");
  EXPECT_EQ(r.err, "");  // no debug records: the level stayed info
}

// Two runs against the same path check both that the missing parent folders are created and that
// the second run appends instead of truncating.
TEST_F(EntryTest, ALogFileInANewFolderIsCreatedAndAppendedAcrossRuns) {
  const fs::path file = tmp_ / "logs" / "deep" / "run.log";
  for (int i = 0; i < 2; ++i) {
    auto r = Run({"-log-file", file.string(), "-log-level", "debug", "-log-format", "json", "version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion + "\n");
    EXPECT_EQ(r.err, "");  // records go to the file only
  }
  // The expected modes are 0755 for each created folder and 0644 for the log file.
  EXPECT_EQ(ModeOf(tmp_ / "logs"), 0755u);
  EXPECT_EQ(ModeOf(tmp_ / "logs" / "deep"), 0755u);
  EXPECT_EQ(ModeOf(file), 0644u);
  int running = 0;
  // Each bool comparison adds 0 or 1, so two appended runs give exactly two "Running CLI" records.
  for (const auto& rec : jsonRecords(ReadFile(file))) running += rec["msg"] == "Running CLI";
  EXPECT_EQ(running, 2);
}

TEST_F(EntryTest, ALogFileUnderTheHomeFolder) {
  // "~" at the start of the path is expanded to the test's home folder.
  auto r = Run({"--log-file=~/logs/run.log", "-log-level=debug", "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(ReadFile(home_ / "logs" / "run.log").find("Running CLI"), std::string::npos);
}

// A regular file where a folder should be makes folder creation fail, and a path that names a
// folder makes opening fail; both end with status 1 before start-up, so no analytics are sent.
TEST_F(EntryTest, LogFileFailuresEndTheRunBeforeStartUp) {
  AnalyticsCapture analytics;
  UseAnalytics(analytics);
  std::ofstream(tmp_ / "blocker") << "a file, not a folder";
  auto folder = Run({"-log-file", (tmp_ / "blocker" / "run.log").string(), "version"});
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.out, "");
  EXPECT_EQ(folder.err.rfind("Error setting up logging: creating log directory: ", 0), 0u) << folder.err;
  EXPECT_EQ(folder.err.back(), '\n');

  fs::create_directories(tmp_ / "a-folder");
  auto open = Run({"-log-file", (tmp_ / "a-folder").string(), "version"});
  EXPECT_EQ(open.status, 1);
  EXPECT_EQ(open.out, "");
  EXPECT_EQ(open.err.rfind("Error opening log file: ", 0), 0u) << open.err;
  EXPECT_TRUE(analytics.Names().empty());
}

// The failure's text names the path and the system's reason; control
// characters in it are shown escaped.
TEST_F(EntryTest, LogFileFailuresShowControlCharactersEscaped) {
  // The file name mixes a terminal escape sequence, a C1 control byte in UTF-8 and on its own, and
  // a newline, which must all appear escaped in the error.
  const std::string odd = "blo\x1b[2J\xc2\x9b\x9b\ncker";
  const std::string shown = "blo\\x1b[2J\\xc2\\x9b\\x9b\\x0acker";
  std::ofstream(tmp_ / odd) << "a file, not a folder";
  auto folder = Run({"-log-file", (tmp_ / odd / "run.log").string(), "version"});
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err.rfind("Error setting up logging: creating log directory: ", 0), 0u) << folder.err;
  EXPECT_NE(folder.err.find(shown), std::string::npos) << folder.err;

  // Dropping the first character gives a folder name that differs from the blocker file, and
  // shown.substr(1) is its escaped form.
  fs::create_directories(tmp_ / odd.substr(1));
  auto open = Run({"-log-file", (tmp_ / odd.substr(1)).string(), "version"});
  EXPECT_EQ(open.status, 1);
  EXPECT_EQ(open.err.rfind("Error opening log file: ", 0), 0u) << open.err;
  EXPECT_NE(open.err.find(shown.substr(1)), std::string::npos) << open.err;

  // No raw escape byte survives in either message, and its only newline is the final one.
  for (const auto& err : {folder.err, open.err}) {
    EXPECT_EQ(err.find_first_of("\x1b\x9b"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
}

TEST_F(EntryTest, UnderAParentNamedClaudeLogRecordsGoToStandardOutput) {
  // A script named claude that stays the parent of the run.
  const fs::path claude = tmp_ / "claude";
  // The script runs its arguments as a child instead of using exec, so the shell named claude
  // stays the binary's parent for the whole run.
  std::ofstream(claude) << "#!/bin/sh\n\"$@\"\nstatus=$?\nexit $status\n";
  fs::permissions(claude, fs::perms::owner_all);
  core::ProcessSpec launch;
  launch.program = claude.string();
  launch.args = {PELMISTO_BINARY, "-log-level", "debug", "version"};
  launch.env = env_.Entries();
  launch.dir = repo_.Dir().string();
  // The binary is launched through the script, so it sees that parent rather than the test
  // process.
  auto r = core::Run(core::Context::Background(), launch);
  ASSERT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_NE(r.out.find("Running CLI"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(kVersion + "\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST_F(EntryTest, AReportThatCannotBeWrittenOnAFullDiskEndsTheRunWithStatusOne) {
  // Every write to /dev/full fails with "No space left on device", which lets a failed report
  // write be triggered on demand.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  AnalyticsCapture analytics;
  UseAnalytics(analytics);
  // A change that no rule matches: without the failed write, each run ends with 0.
  WriteCache({Rule("r1", "No secrets", RegexConfig("NEVER_MATCHES", "found"))});
  repo_.Write("src/app.js", "console.log(2);\n");
  struct Case {
    std::vector<std::string> args;
    bool starts_up;  // runs past start-up, so it sends "cli.exit"
  };
  // Even "--version", which ends before start-up, must turn the failed write into status 1.
  const Case cases[] = {{{"version"}, true},
                        {{"--version"}, false},
                        {{"eval", "--offline"}, true},
                        {{"eval", "--offline", "--json"}, true}};
  size_t exits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    core::ProcessSpec launch;
    launch.program = PELMISTO_BINARY;
    launch.args = c.args;
    launch.env = env_.Entries();
    launch.dir = repo_.Dir().string();
    launch.stdout_mode = core::OutputMode::kFile;
    launch.stdout_path = "/dev/full";
    auto r = RunLaunch(launch);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: write standard output: No space left on device\n");
    if (c.starts_up) ++exits;
  }
  // The rest of the exit path still runs, and reports the failed run.
  std::vector<Json> codes;
  for (const auto& e : analytics.Events()) {
    if (e.event == "cli.exit") codes.push_back(e.properties["exit_code"]);
  }
  EXPECT_EQ(codes, std::vector<Json>(exits, Json(1)));
}

// The test binary is not under any package manager, so the update is skipped with an event that
// carries the binary's resolved path, and no update event is sent.
TEST_F(EntryTest, ACopyFromASourceBuildSkipsTheSelfUpdate) {
  AnalyticsCapture analytics;
  UseAnalytics(analytics);
  EXPECT_EQ(Run({"version"}).status, 0);
  auto skipped = analytics.Find("cli.auto_update.unknown_package_manager");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->properties["binary_path"], fs::canonical(PELMISTO_BINARY).string());
  EXPECT_FALSE(analytics.Find("cli.auto_update"));
}

}  // namespace
}  // namespace pelmisto::testing
