// Runs the fake agent program the way the agent client does and checks that it
// speaks the protocol and records what tests compare.
#include "fake_claude.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// The test process's own environment, copied into each child run after the record-dir entry.
extern char** environ;

namespace pelmisto::testing {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; the fake's outputs may end without a newline.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits on '\n'. A last line without a newline still counts, and a trailing newline adds no empty
// line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Checks `ready` every 10 ms for up to 10 seconds (the fake is another process:
// there is nothing to wait on but its files).
template <typename F>
bool pollUntil(F ready) {
  // 1000 checks 10 ms apart make about 10 seconds, followed by one final check.
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    usleep(10000);
  }
  return ready();
}

// A scratch directory with a record directory inside; removed at the end.
class FakeClaudeTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so tmpl then holds the real path. The record dir inside
  // it is passed to every run as FAKE_CLAUDE_RECORD_DIR.
  void SetUp() override {
    char tmpl[] = "/tmp/fake-claude-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    record_ = dir_ / "record";
    fs::create_directory(record_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Run {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
  };

  // Starts the fake with `args` and extra environment entries; standard input
  // comes from `input`; returns its process id (output goes to files under `tag`).
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env_extra,
              const std::string& input = "", const std::string& tag = "run") {
    // Standard input is written to a file first because the child opens it as fd 0.
    std::ofstream(dir_ / (tag + ".in")) << input;
    // The record dir comes first, then the inherited environment, then the extras. Extras
    // therefore end the environ list, and a duplicate name such as FAKE_EXTRA keeps both entries
    // in order.
    std::vector<std::string> env_text = {"FAKE_CLAUDE_RECORD_DIR=" + record_.string()};
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    for (const auto& e : env_extra) env_text.push_back(e);
    std::vector<std::string> argv_text = {kFakeClaudePath};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // The argv and envp pointers point into argv_text and env_text, which must not change until
    // posix_spawn returns.
    for (auto& a : argv_text) argv.push_back(a.data());
    for (auto& e : env_text) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's fds 0, 1 and 2 are opened on files under `tag`. Output files are truncated, so
    // reusing a tag overwrites the earlier run.
    posix_spawn_file_actions_addopen(&fa, 0, (dir_ / (tag + ".in")).c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / (tag + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / (tag + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so kFakeClaudePath has to be a usable path.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // EXPECT rather than ASSERT because this helper returns a value; on failure the pid stays -1.
    EXPECT_EQ(rc, 0);
    return pid;
  }

  Run wait(pid_t pid, const std::string& tag = "run") {
    Run r;
    int st = 0;
    waitpid(pid, &st, 0);
    // A signalled child maps to 128 + signal: SIGKILL (9) gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = slurp(dir_ / (tag + ".out"));
    r.err = slurp(dir_ / (tag + ".err"));
    return r;
  }

  Run run(const std::vector<std::string>& args, const std::vector<std::string>& env_extra,
          const std::string& input = "") {
    return wait(start(args, env_extra, input));
  }

  static std::vector<std::string> printArgs(const std::string& prompt) {
    // The prompt follows --print, and --setting-sources gets an empty value.
    return {"--output-format", "stream-json", "--verbose", "--print", prompt, "--setting-sources", ""};
  }

  fs::path dir_;
  fs::path record_;
};

TEST_F(FakeClaudeTest, VersionProbeAnswersWithTheConfiguredVersion) {
  Run plain = run({"-v"}, {});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "2.1.0 (Claude Code)\n");
  // FAKE_CLAUDE_VERSION replaces the whole version line, and FAKE_CLAUDE_VERSION_EXIT_CODE sets
  // the exit status of the probe.
  Run old = run({"-v"}, {"FAKE_CLAUDE_VERSION=1.9.99", "FAKE_CLAUDE_VERSION_EXIT_CODE=4"});
  EXPECT_EQ(old.status, 4);
  EXPECT_EQ(old.out, "1.9.99\n");
}

TEST_F(FakeClaudeTest, AnswerWritesOneObjectPerLineAndRecordsTheRun) {
  // FAKE_EXTRA is given twice to check that the record keeps duplicate entries in order rather
  // than only the last one.
  Run r = run(printArgs("hello there"), {"FAKE_EXTRA=one", "FAKE_EXTRA=two"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::string> kinds;
  for (const auto& l : lines) kinds.push_back(nlohmann::json::parse(l).at("type"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"system", "assistant", "result"}));
  auto result = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(result["subtype"], "success");
  EXPECT_EQ(result["structured_output"]["violation"], false);

  auto records = ReadFakeClaudeInvocations(record_.string());
  ASSERT_EQ(records.size(), 1u);
  const auto& rec = records[0];
  std::vector<std::string> argv = rec["argv"];
  EXPECT_EQ(argv, [] {
    std::vector<std::string> v = {kFakeClaudePath};
    auto a = printArgs("hello there");
    v.insert(v.end(), a.begin(), a.end());
    return v;
  }());
  EXPECT_EQ(rec["prompt"], "hello there");
  // The child inherits the test's working directory because the spawn changes no directory.
  EXPECT_EQ(rec["cwd"], fs::current_path().string());
  std::vector<std::string> environ_list = rec["environ"];
  ASSERT_GE(environ_list.size(), 2u);
  EXPECT_EQ(environ_list[environ_list.size() - 2], "FAKE_EXTRA=one");
  EXPECT_EQ(environ_list.back(), "FAKE_EXTRA=two");
  // After the single run has exited, none are running, the peak was 1 and the total is 1.
  auto counts = ReadFakeClaudeCounts(record_.string());
  EXPECT_EQ(counts.running, 0);
  EXPECT_EQ(counts.peak, 1);
  EXPECT_EQ(counts.total, 1);
}

TEST_F(FakeClaudeTest, VerdictFollowsTheMarkerInThePrompt) {
  struct Case {
    std::string prompt;
    std::string marker;
    bool violation;
  };
  // The three cases are: marker present, marker absent, and an empty marker that never matches.
  for (const auto& c : std::vector<Case>{{"code with TODO-BAD inside", "TODO-BAD", true},
                                         {"clean code", "TODO-BAD", false},
                                         {"anything", "", false}}) {
    Run r = run(printArgs(c.prompt), {"FAKE_CLAUDE_SCENARIO=verdict", "FAKE_CLAUDE_VIOLATION_MARKER=" + c.marker});
    auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << c.prompt;
    auto result = nlohmann::json::parse(lines.back());
    EXPECT_EQ(result["structured_output"]["violation"], c.violation) << c.prompt;
    // The result text is itself the verdict JSON, so it parses to the same violation flag.
    EXPECT_EQ(nlohmann::json::parse(result["result"].get<std::string>())["violation"], c.violation);
  }
}

TEST_F(FakeClaudeTest, SizedLinesHaveTheExactLengthAndParse) {
  // One short size, plus sizes one byte under and exactly at 1 MiB.
  for (long bytes : {400L, 1048575L, 1048576L}) {
    Run r = run(printArgs("p"), {"FAKE_CLAUDE_SCENARIO=long_line", "FAKE_CLAUDE_LINE_BYTES=" + std::to_string(bytes)});
    auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(static_cast<long>(lines[1].size()), bytes);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["type"], "assistant");
  }
}

TEST_F(FakeClaudeTest, ShapedStreams) {
  Run no_newline = run(printArgs("p"), {"FAKE_CLAUDE_SCENARIO=no_newline"});
  ASSERT_FALSE(no_newline.out.empty());
  // no_newline ends without '\n', yet splitLines still returns its last result line.
  EXPECT_NE(no_newline.out.back(), '\n');
  EXPECT_EQ(nlohmann::json::parse(splitLines(no_newline.out).back())["type"], "result");

  Run bad = run(printArgs("p"), {"FAKE_CLAUDE_SCENARIO=parse_error"});
  auto lines = splitLines(bad.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], R"({"type":"fake_unknown"})");

  Run control = run(printArgs("p"), {"FAKE_CLAUDE_SCENARIO=control_request"});
  EXPECT_EQ(nlohmann::json::parse(splitLines(control.out)[1])["type"], "control_request");

  // A negative or unset exit code would give 1; here 7 is passed through.
  Run failed = run(printArgs("p"), {"FAKE_CLAUDE_SCENARIO=fail", "FAKE_CLAUDE_EXIT_CODE=7"});
  EXPECT_EQ(failed.status, 7);
  EXPECT_EQ(failed.err, "fake claude failure\n");

  // An unknown scenario name gives exit 2.
  Run unknown = run(printArgs("p"), {"FAKE_CLAUDE_SCENARIO=no_such"});
  EXPECT_EQ(unknown.status, 2);
}

TEST_F(FakeClaudeTest, ScriptDirectives) {
  // The script covers, in order: a plain JSON line, a stderr line, the @@ escape, a 300-byte line,
  // a raw tail without a newline, and exit 5. That gives four stdout lines, the last being "tail".
  std::ofstream(dir_ / "script.txt") << "{\"type\":\"x\"}\n@stderr oops\n@@literal\n@line 300\n@raw tail\n@exit 5\n";
  Run r = run(printArgs("p"), {"FAKE_CLAUDE_SCRIPT=" + (dir_ / "script.txt").string()});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "oops\n");
  auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"type":"x"})");
  EXPECT_EQ(lines[1], "@literal");
  EXPECT_EQ(lines[2].size(), 300u);
  EXPECT_EQ(lines[3], "tail");
}

TEST_F(FakeClaudeTest, PromptOverStandardInputAndStreamingInput) {
  std::string user = R"({"type":"user","message":{"role":"user","content":"from stdin"}})";
  // Without a prompt argument, the prompt is taken from the user line on stdin, and stdin is
  // recorded line by line, unchanged.
  Run oneshot =
      run({"--output-format", "stream-json", "--verbose", "--print", "--setting-sources", ""}, {}, user + "\n");
  EXPECT_EQ(splitLines(oneshot.out).size(), 3u);
  auto records = ReadFakeClaudeInvocations(record_.string());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["prompt"], "from stdin");
  EXPECT_EQ(records[0]["stdin"][0], user);

  std::string control = R"({"type":"control_request","request_id":"r1","request":{"subtype":"initialize"}})";
  // In streaming mode the initialize request is answered first, echoing request_id r1. The user
  // line then adds the three answer lines, four in all.
  Run streaming = run({"--output-format", "stream-json", "--verbose", "--input-format", "stream-json"}, {},
                      control + "\n" + user + "\n");
  auto lines = splitLines(streaming.out);
  ASSERT_EQ(lines.size(), 4u);
  auto reply = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(reply["type"], "control_response");
  EXPECT_EQ(reply["response"]["request_id"], "r1");
  EXPECT_EQ(reply["response"]["subtype"], "success");
}

TEST_F(FakeClaudeTest, CountsCopiesRunningAtOnce) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    // An 800 ms latency per run keeps all three alive at once, so peak reaches 3.
    pids.push_back(start(printArgs("p"), {"FAKE_CLAUDE_LATENCY_MS=800"}, "", "run" + std::to_string(i)));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wait(pids[i], "run" + std::to_string(i)).status, 0);
  auto counts = ReadFakeClaudeCounts(record_.string());
  EXPECT_EQ(counts.peak, 3);
  EXPECT_EQ(counts.running, 0);
  EXPECT_EQ(counts.total, 3);
}

TEST_F(FakeClaudeTest, RecordsSignalsAndCanIgnoreSigterm) {
  pid_t pid = start(printArgs("p"), {"FAKE_CLAUDE_SCENARIO=silent", "FAKE_CLAUDE_IGNORE_SIGTERM=1"});
  // The run records its prompt after its signal handlers are in place.
  ASSERT_TRUE(pollUntil([&] {
    auto recs = ReadFakeClaudeInvocations(record_.string());
    return !recs.empty() && recs[0].contains("prompt");
  }));
  // SIGTERM is sent only after the prompt is recorded, once handlers are in place.
  kill(pid, SIGTERM);
  ASSERT_TRUE(pollUntil([&] { return !ReadFakeClaudeSignals(record_.string(), pid).empty(); }));
  // WNOHANG returns 0 while the child is still running.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);  // still running
  kill(pid, SIGKILL);
  Run r = wait(pid);
  // SIGKILL cannot be ignored, so the run ends with 128 + SIGKILL, and only the SIGTERM was
  // recorded.
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_EQ(ReadFakeClaudeSignals(record_.string(), pid), std::vector<std::string>{"SIGTERM"});
}

}  // namespace
}  // namespace pelmisto::testing
