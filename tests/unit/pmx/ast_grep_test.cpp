#include "pmx/ast_grep.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>

#include "chain_fakes.h"
#include "core/descriptors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/processors.h"
#include "core/thread_start.h"
#include "pmx/actions.h"
#include "pmx/ast_grep_batch.h"
#include "pmx/ast_grep_run.h"
#include "pmx/local_blocks.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace pelmisto::pmx {
namespace {

using testing::Describe;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordingStage;
using testing::RecordInto;
using testing::TempDir;

constexpr const char* kToolsBin = PELMISTO_SOURCE_DIR "/.tools/node_modules/.bin";

constexpr const char* kNoConsoleRule =
    "id: no-console\nlanguage: JavaScript\nseverity: error\nrule:\n  pattern: console.log($$$)\n";
constexpr const char* kNoPrintRule = "id: no-print\nlanguage: Python\nrule:\n  pattern: print($$$)\n";

// Sets PATH for one test and puts the old value back afterwards.
class PathOverride {
 public:
  explicit PathOverride(const std::string& path) {
    const char* old = ::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathOverride() {
    if (had_) {
      ::setenv("PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Empty when the project's ast-grep is installed, else what to tell the
// developer: the tests that run the real program cannot run without it.
std::string missingAstGrep() {
  const std::string program = std::string(kToolsBin) + "/ast-grep";
  if (::access(program.c_str(), X_OK) == 0) return {};
  return "ast-grep is not installed (no " + program +
         "): run scripts/setup, which installs @ast-grep/cli into .tools/node_modules";
}

// Skips a test that runs the real ast-grep when it is missing, saying why.
#define REQUIRE_REAL_AST_GREP()                             \
  do {                                                      \
    if (std::string why = missingAstGrep(); !why.empty()) { \
      GTEST_SKIP() << why;                                  \
    }                                                       \
  } while (false)

class AstGrepTest : public ::testing::Test {
 protected:
  // The changed blocks of `changes`, read from the temp working tree.
  std::vector<CodeBlockPtr> Blocks(std::vector<ChangedBlockInput> changes,
                                   core::Context ctx = core::Context::Background()) {
    LocalRepo repo(std::move(ctx), tree_.Path(), std::move(changes));
    auto blocks = repo.GetAddedOrUpdatedBlocks();
    EXPECT_TRUE(blocks.ok()) << blocks.error().Text();
    return blocks.ok() ? *blocks : std::vector<CodeBlockPtr>{};
  }

  // Runs an AstGrep stage with `rule`; returns the stage's error, and what
  // reached the next stage in `out`.
  core::Error Scan(const std::string& rule, const std::vector<CodeBlockPtr>& blocks, std::vector<CodeBlockPtr>& out) {
    AstGrep stage;
    stage.Rule = rule;
    RecordingStage* next = RecordInto(stage.Then);
    auto result = stage.processBlocks(blocks);
    if (!result.ok()) {
      EXPECT_TRUE(next->Calls().empty()) << "a failed stage does not call its next stage";
      return result.error();
    }
    EXPECT_EQ(next->Calls().size(), 1u);
    if (!next->Calls().empty()) out = next->Calls()[0];
    return {};
  }

  // Puts an executable `ast-grep` shell script into a folder and returns a
  // PATH value that finds it first.
  std::string FakeAstGrep(const std::string& body) {
    const std::string path = fakes_.Write("bin/ast-grep", "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return fakes_.Path() + "/bin:" + ::getenv("PATH");
  }

  // A fake ast-grep that runs the text it scans as shell commands, with
  // `mark NAME` to leave a marker and `await NAME` to wait for one (up to two
  // minutes, else exit status 9): the files' texts force an order on
  // children that run side by side.
  std::string ScriptedAstGrep() {
    const std::string markers = fakes_.Path() + "/markers";
    std::filesystem::create_directories(markers);
    return FakeAstGrep("m='" + markers +
                       "'\n"
                       "mark() { : > \"$m/$1\"; }\n"
                       "await() { n=0; while [ ! -e \"$m/$1\" ]; do n=$((n+1)); [ $n -gt 6000 ] && exit 9; "
                       "sleep 0.02; done; }\n"
                       "eval \"$(cat)\"\n");
  }

  // A stand-in that logs its arguments, each run's beginning with <scan>, and hands over
  // to the real ast-grep; returns the PATH value that finds it.
  std::string LoggingRealAstGrep(const std::string& log) {
    return FakeAstGrep("{ for a in \"$@\"; do printf '<%s>' \"$a\"; done; echo; } >> '" + log + "'\nexec '" +
                       kToolsBin + "/ast-grep' \"$@\"\n");
  }

  // A stand-in that notes "+" in `log` when a run begins and "-" when it
  // ends, running the real ast-grep in between; returns the PATH value.
  std::string CountingRealAstGrep(const std::string& log) {
    return FakeAstGrep("echo + >> '" + log + "'\n'" + kToolsBin + "/ast-grep' \"$@\"\nstatus=$?\necho - >> '" + log +
                       "'\nexit $status\n");
  }

  TempDir tree_;
  TempDir fakes_;
};

// What the scripted fake prints for a match on the first line.
constexpr const char* kMatchFirstLine = "echo '[{\"range\":{\"start\":{\"line\":0},\"end\":{\"line\":0}}}]'\n";

TEST_F(AstGrepTest, RealAstGrepKeepsWholeMatchesTouchingChangedBlocks) {
  REQUIRE_REAL_AST_GREP();
  PathOverride path(std::string(kToolsBin) + ":" + ::getenv("PATH"));
  tree_.Write("app.js",
              "const a = 1;\n"
              "console.log(a);\n"
              "function f() {\n"
              "  console.log(\n"
              "    \"multi\"\n"
              "  );\n"
              "}\n");
  // Line 5 lies inside the second call (lines 4 to 6); the first call on
  // line 2 touches no changed block.
  std::vector<CodeBlockPtr> out;
  ASSERT_FALSE(Scan(kNoConsoleRule, Blocks({{"app.js", 5, 5}, {"app.js", 7, 7}}), out));
  ASSERT_THAT(Describe(out), ElementsAre("app.js:4-6"));
  EXPECT_THAT(out[0]->Lines(), ElementsAre("  console.log(", "    \"multi\"", "  );"));
}

TEST_F(AstGrepTest, RealAstGrepOneRunPerFileInTwoLanguages) {
  REQUIRE_REAL_AST_GREP();
  PathOverride path(std::string(kToolsBin) + ":" + ::getenv("PATH"));
  tree_.Write("a.py", "x = 1\nprint(x)\n");
  tree_.Write("b.py", "def g():\n    pass\n\nprint('b')\nprint('c')\n");
  tree_.Write("c.js", "let y = 2;\n");
  std::vector<CodeBlockPtr> out;
  ASSERT_FALSE(Scan(kNoPrintRule, Blocks({{"a.py", 1, 2}, {"b.py", 4, 5}, {"b.py", 5, 5}, {"c.js", 1, 1}}), out));
  // Each match yields one block even when it touches two changed blocks.
  EXPECT_THAT(Describe(out), ElementsAre("a.py:2-2", "b.py:4-4", "b.py:5-5"));
  EXPECT_THAT(out[1]->Lines(), ElementsAre("print('b')"));
}

TEST_F(AstGrepTest, RealAstGrepWithoutMatchesGivesEmptyList) {
  REQUIRE_REAL_AST_GREP();
  PathOverride path(std::string(kToolsBin) + ":" + ::getenv("PATH"));
  tree_.Write("quiet.js", "let z = 3;\n");
  std::vector<CodeBlockPtr> out = Blocks({{"quiet.js", 1, 1}});
  ASSERT_FALSE(Scan(kNoConsoleRule, Blocks({{"quiet.js", 1, 1}}), out));
  EXPECT_THAT(out, IsEmpty());
}

TEST_F(AstGrepTest, InvokesWithFiveArgumentsAndTheWholeFileText) {
  // Runs may overlap: each writes a log of its own.
  const std::string logs = fakes_.Path() + "/logs";
  std::filesystem::create_directories(logs);
  PathOverride path(FakeAstGrep("log=$(mktemp '" + logs +
                                "/run.XXXXXX')\n"
                                "for a in \"$@\"; do printf '<%s>' \"$a\" >> \"$log\"; done\n"
                                "echo >> \"$log\"\ncat >> \"$log\"\necho '|' >> \"$log\"\n"));
  tree_.Write("one.txt", "a\r\nb\n");
  tree_.Write("two.txt", "c");
  std::vector<CodeBlockPtr> out;
  ASSERT_FALSE(Scan("id: r\nrule: x", Blocks({{"one.txt", 1, 1}, {"two.txt", 1, 1}, {"one.txt", 2, 2}}), out));
  EXPECT_THAT(out, IsEmpty());
  std::vector<std::string> runs;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    auto text = core::ReadFile(entry.path().string());
    ASSERT_TRUE(text.ok());
    runs.push_back(*text);
  }
  EXPECT_THAT(runs,
              ::testing::UnorderedElementsAre("<scan><--stdin><--json><--inline-rules><id: r\nrule: x>\na\r\nb\n|\n",
                                              "<scan><--stdin><--json><--inline-rules><id: r\nrule: x>\nc|\n"));
}

// A rule text that begins with "-" (a YAML document marker, say) would be
// read by ast-grep as an option; it travels inside the option's word.
TEST_F(AstGrepTest, RuleBeginningWithDashIsPassedInsideTheOptionWord) {
  const std::string rule = std::string("---\n") + kNoConsoleRule;
  tree_.Write("app.js", "let a = 1;\nconsole.log(a);\n");
  {
    PathOverride path(std::string(kToolsBin) + ":" + ::getenv("PATH"));
    std::vector<CodeBlockPtr> out;
    ASSERT_FALSE(Scan(rule, Blocks({{"app.js", 2, 2}}), out));
    EXPECT_THAT(Describe(out), ElementsAre("app.js:2-2"));
  }
  const std::string log = fakes_.Path() + "/log";
  PathOverride path(FakeAstGrep("for a in \"$@\"; do printf '<%s>' \"$a\" >> '" + log + "'; done\n"));
  std::vector<CodeBlockPtr> out;
  ASSERT_FALSE(Scan("-x", Blocks({{"app.js", 1, 1}}), out));
  auto text = core::ReadFile(log);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "<scan><--stdin><--json><--inline-rules=-x>");
}

TEST_F(AstGrepTest, MissingProgramIsAStartFailure) {
  PathOverride path(fakes_.Path());
  tree_.Write("f.js", "x\n");
  std::vector<CodeBlockPtr> out;
  core::Error err = Scan(kNoConsoleRule, Blocks({{"f.js", 1, 1}}), out);
  ASSERT_TRUE(err);
  ASSERT_TRUE(err.Cause());
  EXPECT_NE(core::ErrorAs<core::StartError>(err), nullptr);
  EXPECT_EQ(err.Text(), "ast-grep failed: " + err.Cause().Text() + ", stderr: ");
}

struct FakeCase {
  const char* name;
  std::string script;
  std::string want;  // the whole error text, or empty for success
};

TEST_F(AstGrepTest, ExitStatusesAndOutputs) {
  tree_.Write("f.js", "one\ntwo\nthree\n");
  const FakeCase cases[] = {
      {"exit_1_with_matches", "echo '[{\"range\":{\"start\":{\"line\":1},\"end\":{\"line\":2}}}]'\nexit 1\n", ""},
      {"empty_output", "exit 0\n", ""},
      {"null_output", "echo null\n", ""},
      {"exit_2", "echo oops >&2\nexit 2\n", "ast-grep failed: exit status 2, stderr: oops\n"},
      {"killed", "kill -TERM $$\n", "ast-grep failed: signal: terminated, stderr: "},
      {"not_json", "echo 'not json'\n",
       "failed to parse ast-grep output: " + core::json::Parse("not json\n").error().Text()},
      {"object_not_array", "echo '{\"range\":{}}'\n",
       "failed to parse ast-grep output: json: cannot unmarshal object into value of type []pmx.AstGrepResult"},
      {"blank_output", "echo\n", "failed to parse ast-grep output: unexpected end of JSON input"},
  };
  for (const FakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    PathOverride path(FakeAstGrep(c.script));
    std::vector<CodeBlockPtr> out;
    core::Error err = Scan("rule", Blocks({{"f.js", 2, 2}}), out);
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST_F(AstGrepTest, ExitOneMatchesAreUsed) {
  tree_.Write("f.js", "one\ntwo\nthree\n");
  PathOverride path(FakeAstGrep(
      "echo '[{\"RANGE\":{\"Start\":{\"LINE\":1,\"column\":4},\"end\":{\"line\":2}},\"ruleId\":\"r\",\"x\":1}]'\n"
      "exit 1\n"));
  std::vector<CodeBlockPtr> out;
  ASSERT_FALSE(Scan("rule", Blocks({{"f.js", 3, 3}}), out));
  ASSERT_THAT(Describe(out), ElementsAre("f.js:2-3"));
  EXPECT_THAT(out[0]->Lines(), ElementsAre("two", "three"));
}

TEST_F(AstGrepTest, UnreadableFileFailsBeforeRunning) {
  tree_.Write("f.js", "x\n");
  auto blocks = Blocks({{"f.js", 1, 1}});
  std::filesystem::remove(tree_.Path() + "/f.js");
  std::vector<CodeBlockPtr> out;
  core::Error err = Scan("rule", blocks, out);
  EXPECT_EQ(err.Text(), "failed to get full file content: " + core::ReadFile(tree_.Path() + "/f.js").error().Text());
  EXPECT_TRUE(core::IsNotExist(err));
}

TEST_F(AstGrepTest, CancelledContextStopsTheRun) {
  PathOverride path(FakeAstGrep("exec sleep 30\n"));
  tree_.Write("f.js", "x\n");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  std::vector<CodeBlockPtr> out;
  core::Error err = Scan("rule", Blocks({{"f.js", 1, 1}}, ctx), out);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::ErrorIs(err, core::Canceled()));
  EXPECT_THAT(err.Text(), ::testing::StartsWith("ast-grep failed: "));
}

// The later files' children finish first, which they can only do when the
// children run side by side; the output still follows the files' order.
TEST_F(AstGrepTest, FilesAreScannedSideBySideAndKeepTheirOrder) {
  if (core::UsableProcessors() < 3) GTEST_SKIP() << "needs three processors";
  PathOverride path(ScriptedAstGrep());
  tree_.Write("a.js", std::string("await b-done\n") + kMatchFirstLine);
  tree_.Write("b.js", std::string("await c-done\n") + kMatchFirstLine + "mark b-done\n");
  tree_.Write("c.js", std::string(kMatchFirstLine) + "mark c-done\n");
  std::vector<CodeBlockPtr> out;
  ASSERT_FALSE(Scan("rule", Blocks({{"a.js", 1, 1}, {"b.js", 1, 2}, {"c.js", 1, 1}, {"a.js", 2, 2}}), out));
  EXPECT_THAT(Describe(out), ElementsAre("a.js:1-1", "b.js:1-1", "c.js:1-1"));
}

// c.js fails first and stops d.js's child, but b.js, before it, fails too:
// the stage reports b.js's failure, and a.js, before both, runs to its end.
TEST_F(AstGrepTest, TheEarliestFailingFileInOrderIsTheError) {
  if (core::UsableProcessors() < 4) GTEST_SKIP() << "needs four processors";
  PathOverride path(ScriptedAstGrep());
  tree_.Write("a.js", std::string("await b-failed\n") + kMatchFirstLine);
  tree_.Write("b.js", "await c-failed\nmark b-failed\necho 'b broke' >&2\nexit 2\n");
  tree_.Write("c.js", "await d-started\nmark c-failed\necho 'c broke' >&2\nexit 3\n");
  tree_.Write("d.js", "mark d-started\nexec sleep 600\n");
  std::vector<CodeBlockPtr> out;
  core::Error err = Scan("rule", Blocks({{"a.js", 1, 1}, {"b.js", 1, 1}, {"c.js", 1, 1}, {"d.js", 1, 1}}), out);
  EXPECT_EQ(err.Text(), "ast-grep failed: exit status 2, stderr: b broke\n");
}

// With the first file failing, no file after it is started once that is
// known, and the stopped children do not replace its error.
TEST_F(AstGrepTest, AFailureStopsTheChildrenOfLaterFiles) {
  PathOverride path(ScriptedAstGrep());
  tree_.Write("a.js", "echo 'a broke' >&2\nexit 2\n");
  std::vector<ChangedBlockInput> changes = {{"a.js", 1, 1}};
  for (int i = 0; i < 8; ++i) {
    const std::string name = "later" + std::to_string(i) + ".js";
    tree_.Write(name, "exec sleep 600\n");
    changes.push_back({name, 1, 1});
  }
  std::vector<CodeBlockPtr> out;
  core::Error err = Scan("rule", Blocks(changes), out);
  EXPECT_EQ(err.Text(), "ast-grep failed: exit status 2, stderr: a broke\n");
}

// A failing ast-grep that floods its standard error: the stage's error
// quotes the beginning and the end of it, whether the files are scanned one
// by one or first all together.
TEST_F(AstGrepTest, AFloodOfErrorsIsQuotedAsAnExcerpt) {
  PathOverride path(FakeAstGrep(
      "echo 'first words' >&2\nhead -c 8000000 /dev/zero | tr '\\0' x >&2\necho >&2\necho 'final error' >&2\n"
      "exit 2\n"));
  tree_.Write("a.js", "x\n");
  tree_.Write("b.js", "y\n");
  const std::string want = "ast-grep failed: exit status 2, stderr: first words\n" + std::string(500, 'x') +
                           "... [7999001 bytes left out] ..." + std::string(499, 'x') + "\nfinal error\n";
  struct Case {
    std::string name;
    std::string rule;
    std::vector<ChangedBlockInput> changes;
  };
  const Case cases[] = {
      {"one file", "rule", {{"a.js", 1, 1}}},
      {"many files", kNoConsoleRule, {{"a.js", 1, 1}, {"b.js", 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CodeBlockPtr> out;
    core::Error err = Scan(c.rule, Blocks(c.changes), out);
    ASSERT_LT(err.Text().size(), 2048u) << err.Text().substr(0, 2048);
    EXPECT_EQ(err.Text(), want);
  }
}

// A child given up while it runs (its context ended, as when a file before
// it failed) has nothing of its output read back: nobody would use it.
TEST_F(AstGrepTest, AChildGivenUpHasNothingReadBack) {
  const std::string written = fakes_.Path() + "/written";
  PathOverride path(
      FakeAstGrep("head -c 4000000 /dev/zero | tr '\\0' x\nhead -c 4000000 /dev/zero | tr '\\0' y >&2\n"
                  ": > '" +
                  written + "'\nexec sleep 600\n"));
  auto folder = privateFolder::Make();
  ASSERT_TRUE(folder.ok()) << folder.error().Text();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  outputWatch watch(ctx);
  auto stopper = core::StartThread(ctx, [&written, cancel = cancel] {
    for (int i = 0; i < 6000 && !std::filesystem::exists(written); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cancel();
  });
  ASSERT_TRUE(stopper.ok());
  const scanOutput got = runAstGrep(ctx, {"scan"}, std::nullopt, folder->get(), "given-up", &watch);
  stopper->join();
  ASSERT_TRUE(std::filesystem::exists(written)) << "the child never wrote its output";
  EXPECT_TRUE(core::ErrorIs(got.error, core::Canceled())) << got.error.Text();
  EXPECT_FALSE(got.overLimit);
  EXPECT_EQ(got.out.size(), 0u);
  EXPECT_EQ(got.err.size(), 0u);
}

// The number of runs in a stand-in's log.
int runsIn(const std::string& log) {
  int runs = 0;
  for (size_t at = log.find("<scan>"); at != std::string::npos; at = log.find("<scan>", at + 1)) ++runs;
  return runs;
}

// Several files under one JavaScript rule, whatever their names: the
// matches of each go back to their own file, in the files' order, with the
// texts as the per-file runs read them (CRLF, no final line feed).
TEST_F(AstGrepTest, ManyFilesInOneRunKeepEachFilesMatches) {
  REQUIRE_REAL_AST_GREP();
  const std::string log = fakes_.Path() + "/log";
  PathOverride path(LoggingRealAstGrep(log));
  tree_.Write("b.ts", "let b = 1;\nconsole.log(b);\n");
  tree_.Write("clean.mjs", "export const x = 1;\n");
  tree_.Write("noext", "console.log(1)\nconsole.log(2)\n");
  tree_.Write("dir/my file \xc3\xa9.jsx", "let a = 1;\r\nconsole.log(a,\r\n  2);\r\nconsole.log(3)");
  std::vector<CodeBlockPtr> out;
  ASSERT_FALSE(Scan(
      kNoConsoleRule,
      Blocks(
          {{"b.ts", 2, 2}, {"dir/my file \xc3\xa9.jsx", 3, 4}, {"clean.mjs", 1, 1}, {"noext", 2, 2}, {"b.ts", 1, 1}}),
      out));
  EXPECT_THAT(Describe(out),
              ElementsAre("b.ts:2-2", "dir/my file \xc3\xa9.jsx:2-3", "dir/my file \xc3\xa9.jsx:4-4", "noext:2-2"));
  EXPECT_THAT(out[1]->Lines(), ElementsAre("console.log(a,\r", "  2);\r"));
  auto runs = core::ReadFile(log);
  ASSERT_TRUE(runs.ok());
  EXPECT_EQ(runsIn(*runs), 1) << *runs;
  EXPECT_EQ(runs->find("<--stdin>"), std::string::npos) << *runs;
}

// Where one run over many files could read the texts otherwise than one
// run per file, the stage keeps one run per file.
TEST_F(AstGrepTest, ProjectConfigurationsAndOtherRuleTextsKeepOneRunPerFile) {
  REQUIRE_REAL_AST_GREP();
  const std::string log = fakes_.Path() + "/log";
  PathOverride path(LoggingRealAstGrep(log));
  tree_.Write("a.js", "console.log(1)\n");
  tree_.Write("b.js", "console.log(2)\n");
  struct Case {
    const char* name;
    std::string rule;
    bool projectConfig;
  };
  const std::string python = "id: p\nlanguage: Python\nrule:\n  pattern: print($A)\n";
  for (const Case& c : {Case{"project configuration", kNoConsoleRule, true},
                        Case{"two languages", std::string(kNoConsoleRule) + "---\n" + python, false},
                        Case{"rule looks at file names", std::string(kNoConsoleRule) + "files:\n- '*.js'\n", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log);
    const auto cwd = std::filesystem::current_path();
    if (c.projectConfig) {
      tree_.Write("sgconfig.yml", "ruleDirs: []\n");
      std::filesystem::current_path(tree_.Path());
    }
    std::vector<CodeBlockPtr> out;
    core::Error err = Scan(c.rule, Blocks({{"a.js", 1, 1}, {"b.js", 1, 1}}), out);
    std::filesystem::current_path(cwd);
    std::filesystem::remove(tree_.Path() + "/sgconfig.yml");
    EXPECT_FALSE(err) << err.Text();
    auto runs = core::ReadFile(log);
    ASSERT_TRUE(runs.ok());
    EXPECT_EQ(runsIn(*runs), 2) << *runs;
    EXPECT_EQ(runs->find("<--config>"), std::string::npos) << *runs;
  }
}

// ast-grep passes over a large file when it walks a folder, though it scans
// it from standard input: such a file keeps the stage to per-file runs.
TEST_F(AstGrepTest, ALargeFileKeepsOneRunPerFile) {
  REQUIRE_REAL_AST_GREP();
  const std::string log = fakes_.Path() + "/log";
  PathOverride path(LoggingRealAstGrep(log));
  std::string large;
  while (large.size() < (size_t{3} << 20)) large += "let a = 1;\n";
  const int lines = static_cast<int>(std::count(large.begin(), large.end(), '\n'));
  tree_.Write("large.js", large + "console.log(a);\n");
  tree_.Write("small.js", "console.log(2);\n");
  std::vector<CodeBlockPtr> out;
  ASSERT_FALSE(Scan(kNoConsoleRule, Blocks({{"large.js", lines + 1, lines + 1}, {"small.js", 1, 1}}), out));
  EXPECT_THAT(Describe(out),
              ElementsAre("large.js:" + std::to_string(lines + 1) + "-" + std::to_string(lines + 1), "small.js:1-1"));
  auto runs = core::ReadFile(log);
  ASSERT_TRUE(runs.ok());
  EXPECT_EQ(runsIn(*runs), 2);
}

// What the stage must give: the outcome of one `ast-grep scan --stdin --json
// --inline-rules RULE` per file, run here directly on the real program in
// the current folder, under the same output limit: each match that touches
// a changed block of its file as "path:first-last", in the files' order, or
// the error of the first file that failed.
struct perFileOutcome {
  std::vector<std::string> blocks;
  std::string error;
};

// `text` with every line indented by two spaces.
std::string indented(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out += "  " + text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

perFileOutcome scanEachFileAlone(const std::string& rule, const std::vector<CodeBlockPtr>& blocks) {
  perFileOutcome want;
  std::vector<std::string> order;
  std::map<std::string, std::vector<CodeBlockPtr>> byFile;
  for (const CodeBlockPtr& block : blocks) {
    const std::string path = block->GetFileHandle()->PathInRepo();
    if (byFile[path].empty()) order.push_back(path);
    byFile[path].push_back(block);
  }
  for (const std::string& path : order) {
    auto whole = byFile[path].front()->GetFileHandle()->GetContent();
    if (!whole.ok()) return {{}, "failed to get full file content: " + whole.error().Text()};
    core::ProcessSpec launch;
    launch.program = std::string(kToolsBin) + "/ast-grep";
    launch.args = {"scan", "--stdin", "--json", "--inline-rules", rule};
    launch.stdin_mode = core::InputMode::kBytes;
    launch.stdin_data = std::string((*whole)->Lines().Joined());
    launch.stderr_keep = core::CaptureKeep::kExcerpt;
    const core::RunResult run = core::Run(core::Context::Background(), launch);
    if (run.out.size() > AstGrepOutputLimit() || run.err.size() > AstGrepOutputLimit()) {
      return {{},
              fmt::format("ast-grep failed: its output passed the limit of {} bytes, stderr: ", AstGrepOutputLimit())};
    }
    if (run.error && !(run.status.exited && run.status.code == 1)) {
      return {{}, "ast-grep failed: " + run.error.Text() + ", stderr: " + run.err};
    }
    if (run.out.empty()) continue;
    auto results = ParseAstGrepOutput(run.out);
    if (!results.ok()) return {{}, "failed to parse ast-grep output: " + results.error().Text()};
    for (const AstGrepResult& result : *results) {
      const int first = result.Range.Start.Line + 1;
      const int last = result.Range.End.Line + 1;
      for (const CodeBlockPtr& block : byFile[path]) {
        if (block->StartLine() <= last && block->EndLine() >= first) {
          want.blocks.push_back(path + ":" + std::to_string(first) + "-" + std::to_string(last));
          break;
        }
      }
    }
  }
  return want;
}

// The stage over many files gives exactly what one run per file gives, in
// every case where one run over many files could read the rule, the
// configuration or the output otherwise. Each row runs the stage (which
// takes the many-file path where it may) and the per-file runs over the
// same files in the same folder.
TEST_F(AstGrepTest, ManyFilesGiveWhatOneRunPerFileGives) {
  REQUIRE_REAL_AST_GREP();
  const std::string log = fakes_.Path() + "/log";
  PathOverride path(LoggingRealAstGrep(log));
  // Many matches in one file: its output alone is about 150 KB pretty-printed
  // and about 100 KB compact.
  std::string many;
  for (int i = 0; i < 200; ++i) many += "console.log(" + std::to_string(i) + ");\n";
  tree_.Write("many.js", many);
  tree_.Write("a.js", "let a = 1;\nconsole.log(a);\n");
  tree_.Write("b.mjs", "console.log('b')\n");
  tree_.Write("sub/c.jsx", "function f() {\n  console.log(\n    1);\n}\n");
  const std::vector<ChangedBlockInput> changes = {{"a.js", 2, 2}, {"b.mjs", 1, 1}, {"sub/c.jsx", 3, 3}};
  const std::vector<ChangedBlockInput> withMany = {{"a.js", 1, 2}, {"many.js", 1, 200}, {"b.mjs", 1, 1}};
  const std::string pattern = "rule:\n  pattern: console.log($$$)\n";
  const std::string js = "language: JavaScript\n";

  // The per-file output of many.js, pretty-printed as a run per file prints it.
  SetAstGrepOutputLimit(0);
  const size_t manyAlone = [&] {
    core::ProcessSpec launch;
    launch.program = std::string(kToolsBin) + "/ast-grep";
    launch.args = {"scan", "--stdin", "--json", "--inline-rules", "id: r\n" + js + pattern};
    launch.stdin_mode = core::InputMode::kBytes;
    launch.stdin_data = many.substr(0, many.size() - 1);
    return core::Run(core::Context::Background(), launch).out.size();
  }();
  ASSERT_GT(manyAlone, 100000u);

  struct Case {
    const char* name;
    std::string rule;
    std::vector<ChangedBlockInput> changes;
    std::string config;  // the name of an ast-grep project configuration in the tree, if any
    std::string configText;
    std::string cwd;    // below the tree; the stage and the per-file runs run there
    size_t limit = 0;   // the output limit; 0 for the default
    bool manyFilesRun;  // the stage scans the files in one run
  };
  const Case cases[] = {
      {"plain rule", "id: r\n" + js + pattern, changes, "", "", "", 0, true},
      {"a severity that is reported", "id: r\n" + js + "severity: hint\n" + pattern, changes, "", "", "", 0, true},
      {"severity off", "id: r\n" + js + "severity: off\n" + pattern, changes, "", "", "", 0, false},
      {"severity off quoted, with a comment", "id: r\n" + js + "severity: 'off' # quiet\n" + pattern, changes, "", "",
       "", 0, false},
      {"one document off", "id: r\n" + js + pattern + "---\nid: s\n" + js + "severity: off\n" + pattern, changes, "",
       "", "", 0, false},
      {"severity not a plain name", "id: r\n" + js + "severity:\n  off\n" + pattern, changes, "", "", "", 0, false},
      {"a second document indented as a whole, off",
       "id: r\n" + js + pattern + "---\n" + indented("id: s\n" + js + "severity: off\n" + pattern), changes, "", "", "",
       0, false},
      {"a second document indented as a whole, with files",
       "id: r\n" + js + pattern + "---\n" + indented("id: s\n" + js + "files:\n- nothing/**\n" + pattern), changes, "",
       "", "", 0, false},
      {"a first document indented as a whole, off",
       indented("id: s\n" + js + "severity: off\n" + pattern) + "---\nid: r\n" + js + pattern, changes, "", "", "", 0,
       false},
      {"invalid sgconfig.yaml", "id: r\n" + js + pattern, changes, "sgconfig.yaml", "ruleDirs: [\n", "", 0, false},
      {"sgconfig.yaml in a folder above", "id: r\n" + js + pattern, changes, "sgconfig.yaml", "ruleDirs: [\n", "sub", 0,
       false},
      {"valid sgconfig.yaml", "id: r\n" + js + pattern, changes, "sgconfig.yaml", "ruleDirs: []\n", "", 0, false},
      {"invalid sgconfig.yml", "id: r\n" + js + pattern, changes, "sgconfig.yml", "ruleDirs: [\n", "", 0, false},
      {"a file whose output alone passes the limit", "id: r\n" + js + pattern, withMany, "", "", "", manyAlone - 1,
       false},
      {"a file whose output alone is just within the limit", "id: r\n" + js + pattern, withMany, "", "", "", manyAlone,
       false},
  };
  const auto cwd = std::filesystem::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log);
    if (!c.config.empty()) tree_.Write(c.config, c.configText);
    std::filesystem::current_path(tree_.Path() + "/" + c.cwd);
    SetAstGrepOutputLimit(c.limit);
    const std::vector<CodeBlockPtr> blocks = Blocks(c.changes);
    const perFileOutcome want = scanEachFileAlone(c.rule, blocks);
    std::vector<CodeBlockPtr> out;
    const core::Error err = Scan(c.rule, blocks, out);
    SetAstGrepOutputLimit(0);
    std::filesystem::current_path(cwd);
    if (!c.config.empty()) std::filesystem::remove(tree_.Path() + "/" + c.config);
    EXPECT_EQ(err.Text(), want.error);
    EXPECT_EQ(Describe(out), want.blocks);
    auto runs = core::ReadFile(log);
    ASSERT_TRUE(runs.ok());
    if (c.manyFilesRun) {
      EXPECT_EQ(runsIn(*runs), 1) << *runs;
      EXPECT_EQ(runs->find("<--stdin>"), std::string::npos) << *runs;
    }
  }
}

TEST(BatchLanguageTest, OnlyPlainRulesOfOneLanguage) {
  struct Case {
    const char* rule;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"id: a\nlanguage: JavaScript\nrule:\n  pattern: x\n", "JavaScript"},
      {"---\nid: a\nlanguage: 'ts' # typed\nrule:\n  any:\n  - pattern: x\n", "ts"},
      {"id: a\nlanguage: js\nrule: {pattern: x}\n---\nid: b\nlanguage: js\nrule:\n  pattern: y\n", "js"},
      {"id: a\nlanguage: js\nmessage: |\n  text\n---\n\n", "js"},
      {"id: a\nlanguage: js\n---\nid: b\nlanguage: py\n", std::nullopt},
      {"id: a\nlanguage: js\n---\nid: b\n", std::nullopt},
      {"id: a\nlanguage: js\nfiles:\n- src/**\n", std::nullopt},
      {"id: a\nlanguage: js\nignores: [x]\n", std::nullopt},
      {"{id: a, language: js, rule: {pattern: x}}", std::nullopt},
      {"id: a\r\nlanguage: js\r\n", std::nullopt},
      {"id: a\nlanguage: js\nlanguage: py\n", std::nullopt},
      {"id: a\nlanguage: [js]\n", std::nullopt},
      {"--- {id: a}\n", std::nullopt},
      {"id: a\nlanguage: js\n---\n  id: b\n  language: js\n  severity: off\n", std::nullopt},
      {"  id: a\n  language: js\n---\nid: b\nlanguage: js\n", std::nullopt},
      {"# rules\n  # indented comment\nid: a\nlanguage: js\nrule:\n  # nested comment\n  pattern: x\n", "js"},
      {"rule", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(BatchLanguage(c.rule), c.want) << c.rule;
}

// A child that prints without end is stopped once its output passes the
// limit, whether it scans many files or one.
TEST_F(AstGrepTest, OutputPastTheLimitEndsTheStage) {
  SetAstGrepOutputLimit(size_t{1} << 20);
  PathOverride path(FakeAstGrep("exec yes 'a line of output that never ends'\n"));
  tree_.Write("a.js", "x\n");
  tree_.Write("b.js", "y\n");
  std::vector<CodeBlockPtr> out;
  core::Error err = Scan(kNoConsoleRule, Blocks({{"a.js", 1, 1}, {"b.js", 1, 1}}), out);
  SetAstGrepOutputLimit(0);
  EXPECT_EQ(err.Text(), "ast-grep failed: its output passed the limit of 1048576 bytes, stderr: ");
}

// The most runs at once in the log of CountingRealAstGrep.
int mostAtOnce(const std::string& log) {
  int now = 0;
  int most = 0;
  for (char c : log) {
    if (c == '+') most = std::max(most, ++now);
    if (c == '-') --now;
  }
  return most;
}

// A rule text that keeps the stage to one run per file.
constexpr const char* kPerFileRule = "id: a\r\nlanguage: JavaScript\r\nrule:\r\n  pattern: console.log($$$)\r\n";

// With no thread to spare, and with few descriptors left, the stage still
// scans every file: on fewer children at once, down to one.
TEST_F(AstGrepTest, NoSpareThreadOrFewDescriptorsMeanFewerChildren) {
  REQUIRE_REAL_AST_GREP();
  const std::string log = fakes_.Path() + "/log";
  PathOverride path(CountingRealAstGrep(log));
  std::vector<ChangedBlockInput> changes;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i) + ".js";
    tree_.Write(name, "console.log(" + std::to_string(i) + ")\n");
    changes.push_back({name, 1, 1});
  }
  auto scanned = [&](const char* rule, core::Context ctx) {
    std::filesystem::remove(log);
    std::vector<CodeBlockPtr> out;
    core::Error err = Scan(rule, Blocks(changes, std::move(ctx)), out);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(out.size(), 40u);
    auto runs = core::ReadFile(log);
    return runs.ok() ? mostAtOnce(*runs) : 0;
  };
  // Otherwise the runs overlap, which the checks below would see.
  if (core::UsableProcessors() >= 2) {
    EXPECT_GT(scanned(kPerFileRule, core::Context::Background()), 1);
  }

  const core::ThreadStarter none = [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  for (const char* rule : {kNoConsoleRule, kPerFileRule}) {
    SCOPED_TRACE(rule);
    EXPECT_EQ(scanned(rule, core::WithThreadStarter(core::Context::Background(), none)), 1);
  }
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  for (const char* rule : {kNoConsoleRule, kPerFileRule}) {
    SCOPED_TRACE(rule);
    std::filesystem::remove(log);
    const std::vector<CodeBlockPtr> blocks = Blocks(changes);
    // Room for one child and not two, counted from what is open now (the
    // descriptors a test inherits differ from one runner to another): the
    // 16 the budget leaves to the rest of the process, 10 for one child and
    // a few spare, where a second child needs 10 more.
    const size_t free = core::FreeDescriptors();
    ASSERT_LE(free, old.rlim_cur);
    const rlim_t open = old.rlim_cur - free;
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, open + 16 + 10 + 5);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<CodeBlockPtr> out;
    core::Error err = Scan(rule, blocks, out);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(out.size(), 40u);
    auto runs = core::ReadFile(log);
    ASSERT_TRUE(runs.ok());
    EXPECT_EQ(mostAtOnce(*runs), 1) << *runs;
  }
}

// The private folders the stage has made under `tmp` and not removed.
std::vector<std::string> leftBehind(const std::string& tmp) {
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp)) {
    if (entry.path().string().find("pelmisto-ast-grep-") != std::string::npos) left.push_back(entry.path());
  }
  return left;
}

// Policies are evaluated side by side, each with its AstGrep stage. Under a
// tight open-file limit their children share the descriptors and wait for
// room: every stage gives its result. At lower limits a stage may fail, but
// whatever failed, no private folder or copy of a file is left behind.
TEST_F(AstGrepTest, StagesSideBySideShareTheOpenFileLimit) {
  REQUIRE_REAL_AST_GREP();
  PathOverride path(std::string(kToolsBin) + ":" + ::getenv("PATH"));
  const std::string tmp = fakes_.Path() + "/tmp";
  std::filesystem::create_directories(tmp);
  testing::ScopedEnv env("TMPDIR", tmp);
  std::vector<ChangedBlockInput> changes;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "dir" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".js";
    tree_.Write(name, "let a = " + std::to_string(i) + ";\nconsole.log(a);\n");
    changes.push_back({name, 2, 2});
  }
  constexpr size_t kStages = 20;
  constexpr size_t kWorkers = 8;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  for (rlim_t limit : {64, 48, 32, 24}) {
    SCOPED_TRACE(limit);
    // The last two stages scan file by file, over a part of the files.
    auto perFile = [](size_t stage) { return stage + 2 >= kStages; };
    const std::vector<ChangedBlockInput> part(changes.begin(), changes.begin() + 30);
    std::vector<std::vector<CodeBlockPtr>> blocks;
    for (size_t i = 0; i < kStages; ++i) blocks.push_back(Blocks(perFile(i) ? part : changes));
    std::vector<core::Result<std::vector<Violation>>> results(kStages, core::Error::New("not run"));
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i = next++; i < kStages; i = next++) {
        AstGrep stage;
        stage.Rule = perFile(i) ? kPerFileRule : kNoConsoleRule;
        stage.Then = std::make_unique<ReportViolation>();
        results[i] = stage.processBlocks(blocks[i]);
      }
    };
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < kWorkers; ++i) {
      auto thread = core::StartThread(core::Context::Background(), work);
      if (thread.ok()) workers.push_back(std::move(*thread));
    }
    for (std::thread& t : workers) t.join();
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_FALSE(workers.empty());
    for (size_t i = 0; i < kStages; ++i) {
      SCOPED_TRACE(i);
      if (limit >= 32) {
        ASSERT_TRUE(results[i].ok()) << results[i].error().Text();
      }
      if (results[i].ok()) {
        EXPECT_EQ(results[i]->size(), blocks[i].size());
      }
    }
    EXPECT_THAT(leftBehind(tmp), IsEmpty());
  }
}

TEST(ParseAstGrepOutputTest, ReadsRangesWithoutRegardToCase) {
  auto results = ParseAstGrepOutput(
      R"([{"text":"t","Range":{"text":"r","start":{"line":3,"column":1},"END":{"Line":8,"column":2}},)"
      R"("file":"STDIN","language":"Go","ruleid":"id-1","labels":[]}, null])");
  ASSERT_TRUE(results.ok()) << results.error().Text();
  ASSERT_EQ(results->size(), 2u);
  const AstGrepResult& r = (*results)[0];
  EXPECT_EQ(r.Text, "t");
  EXPECT_EQ(r.Range.Text, "r");
  EXPECT_EQ(r.Range.Start.Line, 3);
  EXPECT_EQ(r.Range.Start.Column, 1);
  EXPECT_EQ(r.Range.End.Line, 8);
  EXPECT_EQ(r.File, "STDIN");
  EXPECT_EQ(r.Language, "Go");
  EXPECT_EQ(r.RuleID, "id-1");
  EXPECT_FALSE(ParseAstGrepOutput(R"([{"range":{"start":{"line":"3"}}}])").ok());
}

}  // namespace
}  // namespace pelmisto::pmx
