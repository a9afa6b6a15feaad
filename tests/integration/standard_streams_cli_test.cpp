// The standard streams in every state a parent hands them over in: closed
// at start, on a full disk, pipes left non-blocking, and standard error on a
// pipe whose reader has gone; and a log file that is a pipe whose reader has
// gone.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_policy_cache.h"
#include "cli_support.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "fake_claude.h"
#include "support/process_table.h"

namespace pelmisto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The built pelmisto started by the test itself, so that a descriptor it
// hands over keeps the flags the test set on it (a pipe end set non-blocking
// stays so only when that very open pipe is handed over).
class HandedOverRun {
 public:
  // Starts pelmisto with `args` in `cwd`: standard input the null device,
  // standard output `out`, standard error `err`.
  HandedOverRun(const std::vector<std::string>& args, const Env& env, const fs::path& cwd, int out, int err) {
    std::vector<std::string> argv = {PELMISTO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> envp = env.Entries();
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : envp) ev.push_back(const_cast<char*>(e.c_str()));
    av.push_back(nullptr);
    ev.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, out, 1);
    posix_spawn_file_actions_adddup2(&files, err, 2);
    posix_spawn_file_actions_addchdir_np(&files, cwd.c_str());
    // The signals a parent of a run would leave at their defaults, none blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawn(&pid_, PELMISTO_BINARY, &files, &attr, av.data(), ev.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    if (rc != 0) pid_ = -1;
  }
  ~HandedOverRun() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  HandedOverRun(const HandedOverRun&) = delete;
  HandedOverRun& operator=(const HandedOverRun&) = delete;

  // Sends `sig` to the run.
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // How the run ended, waiting at most `limit` (then it is killed and the
  // test fails).
  core::ExitStatus Wait(std::chrono::seconds limit) {
    core::ExitStatus status;
    if (pid_ <= 0) return status;
    int raw = 0;
    pid_t got = 0;
    for (const auto until = std::chrono::steady_clock::now() + limit;
         (got = ::waitpid(pid_, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    if (got == 0) {
      ADD_FAILURE() << "pelmisto did not end within " << limit.count() << "s";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &raw, 0);
    }
    pid_ = -1;
    status.exited = WIFEXITED(raw);
    status.code = status.exited ? WEXITSTATUS(raw) : -1;
    status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// Reads `fd` to its end, waiting at most two minutes: as fast as it can, or
// (`slowly`) 4 KiB at a time with 2 ms between reads.
std::string readToEnd(int fd, bool slowly) {
  std::string text;
  char buf[65536];
  for (const auto until = std::chrono::steady_clock::now() + 2min; std::chrono::steady_clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, slowly ? 4096 : sizeof buf);
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
    if (slowly) std::this_thread::sleep_for(2ms);
  }
  ADD_FAILURE() << "the pipe was still open after two minutes";
  return text;
}

// The lines of a log, each with its line end (the last one may lack it) and
// without the time that starts it.
std::vector<std::string> linesWithoutTimes(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    size_t from = start;
    if (text.compare(start, 5, "time=") == 0) from = std::min(text.find(' ', start) + 1, end);
    lines.emplace_back(text, from, end - from);
    start = end;
  }
  return lines;
}

// True for a line of the self-update check, which runs on a thread of its
// own beside the start: where it falls among the other lines is not fixed.
bool fromTheUpdateCheck(const std::string& line) {
  return line.find(" msg=\"Detected package manager\"") != std::string::npos ||
         line.find(" msg=\"Unknown package manager, skipping auto-update\"") != std::string::npos;
}

// `lines` without those of the self-update check.
std::vector<std::string> withoutUpdateCheck(std::vector<std::string> lines) {
  lines.erase(std::remove_if(lines.begin(), lines.end(), fromTheUpdateCheck), lines.end());
  return lines;
}

// `lines` sorted, to compare as a multiset.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Where two lists of lines first part, for a failure's message: the place
// and the start of each line there.
std::string firstDifference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  auto at = [i](const std::vector<std::string>& lines) {
    return i < lines.size() ? lines[i].substr(0, 120) : std::string("(no more lines)");
  };
  return "line " + std::to_string(i + 1) + " of " + std::to_string(got.size()) + " (want " +
         std::to_string(want.size()) + "): got " + at(got) + ", want " + at(want);
}

// Kills, when it ends, every process whose id is in a file that fake agents
// note their ids in: a test that stops early leaves none behind.
class AgentsKilledAtEnd {
 public:
  explicit AgentsKilledAtEnd(fs::path started) : started_(std::move(started)) {}
  ~AgentsKilledAtEnd() {
    std::ifstream in(started_);
    for (long pid; in >> pid;) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  AgentsKilledAtEnd(const AgentsKilledAtEnd&) = delete;
  AgentsKilledAtEnd& operator=(const AgentsKilledAtEnd&) = delete;

 private:
  fs::path started_;
};

class StandardStreamsTest : public CliTest {
 protected:
  void SetUp() override { WriteCache({Rule("r1", "Todo", RegexConfig("TODO", "Leftover TODO"))}); }

  // Runs pelmisto with `args` through sh, which applies `redirections` to
  // descriptors 0, 1 and 2 as it becomes pelmisto; what is left open of
  // standard output and standard error goes to the files "out" and "err",
  // read back into the result.
  CliRun runRedirected(const std::vector<std::string>& args, const std::string& redirections) {
    fs::remove(tmp_ / "out");
    fs::remove(tmp_ / "err");
    std::vector<std::string> shArgs = {"-c", "exec \"$0\" \"$@\" " + redirections, PELMISTO_BINARY};
    shArgs.insert(shArgs.end(), args.begin(), args.end());
    CliRun r = RunLaunch(launchToFiles("sh", shArgs));
    r.out = ReadFile(tmp_ / "out");
    r.err = ReadFile(tmp_ / "err");
    return r;
  }

  // A pipe whose ends are closed on exec, its write end set non-blocking.
  static std::pair<core::UniqueFd, core::UniqueFd> nonBlockingPipe() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::pipe(ends), 0) << std::strerror(errno);
    core::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    for (int fd : ends) EXPECT_EQ(::fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
    EXPECT_EQ(::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
    return {std::move(readEnd), std::move(writeEnd)};
  }

  // A 3,000-line change that the rule flags on every line: its reports far
  // outgrow what a pipe holds.
  void largeChange() {
    std::string before, after;
    for (int i = 1; i <= 3000; ++i) {
      before += "let a" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
      after += "let a" + std::to_string(i) + " = " + std::to_string(i) + "; // TODO\n";
    }
    repo_.Write("src/big.js", before);
    repo_.CommitAll("big");
    repo_.Write("src/big.js", after);
  }

  // What came through a pipe handed over non-blocking, and the rest of a run.
  struct PipedRun {
    std::string piped;  // what the test read from the pipe
    std::string other;  // the other stream, written to a file
    core::ExitStatus status;
  };

  // Runs pelmisto with `args`, its standard output (`fd` 1) or standard
  // error (`fd` 2) the write end of a pipe set non-blocking, which the test
  // reads (slowly when asked); the other stream goes to a file.
  PipedRun runNonBlocking(const std::vector<std::string>& args, int fd, bool slowly) {
    auto [readEnd, writeEnd] = nonBlockingPipe();
    const fs::path otherPath = tmp_ / "other";
    core::UniqueFd other(::open(otherPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    HandedOverRun run(args, env_, repo_.Dir(), fd == 1 ? writeEnd.Get() : other.Get(),
                      fd == 2 ? writeEnd.Get() : other.Get());
    writeEnd.Reset();
    PipedRun r;
    r.piped = readToEnd(readEnd.Get(), slowly);
    r.status = run.Wait(120s);
    r.other = ReadFile(otherPath);
    return r;
  }

  // Writes bin/claude in the test's folder (the test puts that folder first
  // on PATH): it notes its process id in `state`/started and waits (a minute
  // at most) for the file `state`/go; then the first to get there answers at
  // once, the others after FAKE_CLAUDE_LATENCY_MS.
  void agentsHeldUntilGo(const fs::path& state) {
    fs::create_directories(state);
    fs::create_directories(tmp_ / "bin");
    const fs::path claude = tmp_ / "bin" / "claude";
    std::ofstream(claude) << "#!/bin/sh\necho $$ >> '" << (state / "started").string() << "'\nn=0\nwhile [ ! -e '"
                          << (state / "go").string() << "' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n + 1)); done\n"
                          << "if mkdir '" << (state / "first").string() << "' 2>/dev/null; then\n"
                          << "  FAKE_CLAUDE_LATENCY_MS=0; export FAKE_CLAUDE_LATENCY_MS\nfi\nexec '" << kFakeClaudePath
                          << "' \"$@\"\n";
    fs::permissions(claude, fs::perms::owner_all);
  }

  // A policy that the agent judges, and five changed files: one agent each,
  // bin/claude of the test's folder (see agentsHeldUntilGo).
  void fiveChangesForAgents() {
    WritePolicyCache(home_, AgentPolicyCache("No logs.", "found"));
    for (int i = 0; i < 5; ++i) repo_.Write("src/f" + std::to_string(i) + ".js", "let a = 1;\n");
    repo_.CommitAll("files");
    for (int i = 0; i < 5; ++i) repo_.Write("src/f" + std::to_string(i) + ".js", "console.log(1);\n");
    env_.PrependPath((tmp_ / "bin").string()).Set("AGENT_CLIENT_SKIP_VERSION_CHECK", "1");
  }

  // A run of `args` whose agents all answer at once.
  CliRun plainRunOfAgents(const std::vector<std::string>& args) {
    agentsHeldUntilGo(tmp_ / "plain");
    std::ofstream(tmp_ / "plain" / "go") << "go\n";
    env_.Set("FAKE_CLAUDE_LATENCY_MS", "0");
    return Run(args);
  }
};

// A stream closed at start stays closed to pelmisto: what it writes there
// fails as a write to a closed descriptor does, and the run ends with 1.
// No rule matches the change, so without the failed write every run ends
// with 0.
TEST_F(StandardStreamsTest, AStandardOutputClosedAtStartFailsTheWriteOfTheReport) {
  repo_.Write("src/app.js", "console.log(2);\n");
  const std::vector<std::vector<std::string>> commands = {
      {"version"}, {"--version"}, {"eval", "--offline"}, {"eval", "--offline", "--json"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(Joined(args));
    ASSERT_EQ(runRedirected(args, "").status, 0);
    for (const std::string redirections : {">&- 2>&-", ">/dev/full 2>&- <&-", "<&- >&-", ">&-"}) {
      SCOPED_TRACE(redirections);
      if (redirections.find("/dev/full") != std::string::npos && !fs::exists("/dev/full")) continue;
      const bool errOpen = redirections.find("2>&-") == std::string::npos;
      auto r = runRedirected(args, redirections);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, errOpen ? "Error: write standard output: Bad file descriptor\n" : "");
    }
  }
}

// Standard input or standard error closed at start leaves an open standard
// output alone: the report is the one a plain run writes, and so is the
// status. With debug records, standard error has lines to take.
TEST_F(StandardStreamsTest, StreamsClosedAtStartLeaveTheReportOnAnOpenStandardOutputWhole) {
  repo_.Write("src/app.js", "console.log(2); // TODO\n");
  const std::vector<std::vector<std::string>> commands = {{"eval", "--offline", "--json"},
                                                          {"-log-level=debug", "eval", "--offline", "--json"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(Joined(args));
    const CliRun plain = runRedirected(args, "");
    ASSERT_EQ(plain.status, 1);
    ASSERT_NE(plain.out.find("Leftover TODO"), std::string::npos) << plain.out;
    for (const char* redirections : {"<&- 2>&-", "<&-", "2>&-"}) {
      SCOPED_TRACE(redirections);
      auto r = runRedirected(args, redirections);
      EXPECT_EQ(r.status, plain.status);
      EXPECT_EQ(r.out, plain.out);
    }
  }
}

// A pipe handed over as standard output with O_NONBLOCK set takes a report
// far larger than the pipe holds, whether its reader keeps up or lags.
TEST_F(StandardStreamsTest, ANonBlockingStandardOutputGetsTheWholeReport) {
  largeChange();
  const std::vector<std::vector<std::string>> commands = {{"eval", "--offline"}, {"eval", "--offline", "--json"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(Joined(args));
    const CliRun plain = runRedirected(args, "");
    ASSERT_EQ(plain.status, 1);
    ASSERT_GT(plain.out.size(), 2u * 65536) << "the report must outgrow what a pipe holds";
    for (bool slowly : {false, true}) {
      SCOPED_TRACE(slowly ? "slow reader" : "fast reader");
      const PipedRun r = runNonBlocking(args, 1, slowly);
      EXPECT_EQ(r.other, plain.err);
      EXPECT_TRUE(r.piped == plain.out) << r.piped.size() << " bytes came of " << plain.out.size();
      EXPECT_TRUE(r.status.exited) << r.status.Text();
      EXPECT_EQ(r.status.code, plain.status) << r.status.Text();
    }
  }
}

// A pipe handed over non-blocking whose reader never reads: the report waits
// for room until an ending signal ends the wait, and then the run winds down
// as after any such signal, its exit reported and no write named as failed,
// before pelmisto dies of that signal.
TEST_F(StandardStreamsTest, AnEndingSignalEndsTheWaitForRoomOnANonBlockingStandardOutput) {
  AnalyticsCapture analytics;
  UseAnalytics(analytics);
  largeChange();
  auto [readEnd, writeEnd] = nonBlockingPipe();
  const fs::path errPath = tmp_ / "err";
  core::UniqueFd err(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  HandedOverRun run({"eval", "--offline", "--json"}, env_, repo_.Dir(), writeEnd.Get(), err.Get());
  writeEnd.Reset();
  // The report fills the pipe; then pelmisto can only wait.
  int queued = 0;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       queued < 16384 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    ASSERT_EQ(::ioctl(readEnd.Get(), FIONREAD, &queued), 0) << std::strerror(errno);
  }
  ASSERT_GE(queued, 16384) << "the report never filled the pipe; stderr: " << ReadFile(errPath);
  std::this_thread::sleep_for(200ms);
  run.Signal(SIGTERM);
  const core::ExitStatus status = run.Wait(60s);
  EXPECT_FALSE(status.exited) << status.Text();
  EXPECT_EQ(status.signal, SIGTERM) << status.Text();
  EXPECT_EQ(ReadFile(errPath), "");
  EXPECT_TRUE(analytics.Find("cli.exit").has_value()) << ::testing::PrintToString(analytics.Names());
}

// A pipe handed over as standard error with O_NONBLOCK set, read slowly,
// takes every log line, one of them far larger than the pipe holds.
TEST_F(StandardStreamsTest, ANonBlockingStandardErrorGetsEveryLogLine) {
  WritePolicyCache(home_, AgentPolicyCache("No logs.", "found"));
  repo_.Write("src/app.js", "console.log(1);\n");
  // The agent's explanation goes into a debug line.
  env_.PrependPath(kFakeClaudeDir)
      .Set("AGENT_CLIENT_SKIP_VERSION_CHECK", "1")
      .Set("FAKE_CLAUDE_STRUCTURED_OUTPUT",
           nlohmann::json{{"violation", true}, {"explanation", std::string(100000, 'e')}}.dump());
  const std::vector<std::string> args = {"-log-level=debug", "eval", "--offline"};
  const CliRun plain = runRedirected(args, "");
  ASSERT_EQ(plain.status, 1) << plain.err;
  ASSERT_NE(plain.err.find(std::string(100000, 'e')), std::string::npos);
  const PipedRun r = runNonBlocking(args, 2, true);
  EXPECT_EQ(r.other, plain.out);
  const std::vector<std::string> piped = linesWithoutTimes(r.piped), want = linesWithoutTimes(plain.err);
  // Every line came whole and once; the lines of the update check, written
  // beside the start, may fall anywhere among the others, which keep the
  // order their threads wrote them in.
  EXPECT_TRUE(sorted(piped) == sorted(want))
      << r.piped.size() << " bytes came of " << plain.err.size() << "; " << firstDifference(sorted(piped), sorted(want));
  EXPECT_TRUE(withoutUpdateCheck(piped) == withoutUpdateCheck(want))
      << firstDifference(withoutUpdateCheck(piped), withoutUpdateCheck(want));
  EXPECT_NE(r.piped.find(std::string(100000, 'e') + "\n"), std::string::npos) << "the long line came cut";
  EXPECT_TRUE(r.status.exited) << r.status.Text();
  EXPECT_EQ(r.status.code, plain.status) << r.status.Text();
}

// Standard error on a pipe whose reader has gone, met by a log line while
// agents run: with SIGPIPE at its default the run ends through the dying
// path (no agent left, no temporary file) and pelmisto dies of SIGPIPE;
// with SIGPIPE ignored the failed write is passed over and the run ends as
// a plain one does. With the log file naming standard error, the log lines
// that meet the closed pipe are dropped, and it is the report, on the same
// pipe, that ends the run through the dying path.
TEST_F(StandardStreamsTest, AClosedPipeOnStandardErrorMeetsTheRunsDyingPathOrIsPassedOver) {
  fiveChangesForAgents();
  const std::vector<std::string> args = {"-log-level=debug", "eval", "--offline"};
  const CliRun plain = plainRunOfAgents(args);
  ASSERT_EQ(plain.status, 0) << plain.err;

  const std::string out = (tmp_ / "report").string();
  struct Case {
    const char* name;
    std::string shell;         // run by sh, which becomes pelmisto
    std::string processFlags;  // before `args`
    const char* latency;       // of every agent but the first
    bool diesOfSigpipe;
  };
  const Case cases[] = {
      {"sigpipe-default", "exec \"$0\" \"$@\" 2>&1", "", "300000", true},
      {"sigpipe-ignored", "trap '' PIPE; exec \"$0\" \"$@\" 2>&1 >'" + out + "'", "", "0", false},
      {"log-file-on-standard-error", "exec \"$0\" \"$@\" 2>&1", "-log-file=/dev/stderr", "3000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = tmp_ / c.name;
    const fs::path runTmp = tmp_ / (std::string("tmp-") + c.name);
    fs::create_directories(runTmp);
    agentsHeldUntilGo(state);
    AgentsKilledAtEnd killer(state / "started");
    env_.Set("TMPDIR", runTmp.string()).Set("FAKE_CLAUDE_LATENCY_MS", c.latency);
    std::vector<std::string> shArgs = {"-c", c.shell, PELMISTO_BINARY};
    if (!c.processFlags.empty()) shArgs.push_back(c.processFlags);
    shArgs.insert(shArgs.end(), args.begin(), args.end());
    auto pelmisto = startReadOut("sh", shArgs);
    ASSERT_NE(pelmisto, nullptr);
    // The line that starts the agents' policy; the agents start after it
    // and wait, while the pipe is still open.
    const std::string read = readOutTo(*pelmisto, "msg=\"Evaluating policy\"");
    ASSERT_NE(read.find("msg=\"Evaluating policy\""), std::string::npos) << read;
    const std::vector<long> agents = awaitAgents(state / "started", 5, *pelmisto, 10ms);
    ASSERT_GE(agents.size(), 5u) << read;
    closeOut(*pelmisto);
    // The first agent's answer is logged, into the closed pipe.
    std::ofstream(state / "go") << "go\n";
    const core::ExitStatus status = awaitEnd(*pelmisto, 120s);
    if (c.diesOfSigpipe) {
      EXPECT_FALSE(status.exited) << status.Text();
      EXPECT_EQ(status.signal, SIGPIPE) << status.Text();
    } else {
      EXPECT_TRUE(status.exited) << status.Text();
      EXPECT_EQ(status.code, plain.status) << status.Text();
      EXPECT_EQ(ReadFile(out), plain.out);
    }
    for (long pid : agents)
      EXPECT_TRUE(test_support::ProcessGoneWithin(pid)) << "agent " << pid << " outlived pelmisto";
    EXPECT_TRUE(LeftIn(runTmp).empty()) << ::testing::PrintToString(LeftIn(runTmp));
  }
}

// A log file on a FIFO whose reader quits after the first line, while
// slow agents run: the lines that meet the closed pipe are dropped, and the
// run goes on to the report and status of a plain run, leaving no agent and
// no temporary file.
TEST_F(StandardStreamsTest, ALogFileOnAPipeWhoseReaderHasGoneDropsItsLinesAndTheRunGoesOn) {
  fiveChangesForAgents();
  env_.Set("FAKE_CLAUDE_STRUCTURED_OUTPUT", R"({"violation": true, "explanation": "logs input"})");
  const CliRun plain = plainRunOfAgents({"-log-level=debug", "-log-file=" + (tmp_ / "plain.log").string(), "eval",
                                         "--offline"});
  ASSERT_EQ(plain.status, 1) << plain.err;
  ASSERT_NE(plain.out.find("Found 5 violation(s)"), std::string::npos) << plain.out;

  const fs::path fifo = tmp_ / "log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // Open before pelmisto opens its end, so that its open does not wait.
  core::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader) << std::strerror(errno);
  const fs::path state = tmp_ / "fifo-run";
  const fs::path runTmp = tmp_ / "fifo-run-tmp";
  fs::create_directories(runTmp);
  agentsHeldUntilGo(state);
  AgentsKilledAtEnd killer(state / "started");
  env_.Set("TMPDIR", runTmp.string()).Set("FAKE_CLAUDE_LATENCY_MS", "2000");
  fs::remove(tmp_ / "out");
  fs::remove(tmp_ / "err");
  auto started = core::Child::Start(
      launchToFiles(PELMISTO_BINARY, {"-log-level=debug", "-log-file=" + fifo.string(), "eval", "--offline"}));
  ASSERT_TRUE(started.ok()) << started.error().Text();
  core::Child& pelmisto = **started;

  // The reader takes the first line and quits.
  std::string read;
  char buf[4096];
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       read.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until;) {
    pollfd p{reader.Get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(reader.Get(), buf, sizeof buf);
    if (n > 0) read.append(buf, static_cast<size_t>(n));
    if (n == 0) std::this_thread::sleep_for(10ms);  // no writer yet: the FIFO reads as ended
  }
  ASSERT_NE(read.find("level=DEBUG"), std::string::npos) << read << ReadFile(tmp_ / "err");
  reader.Reset();

  // The agents start and wait while the run logs into the closed pipe.
  const std::vector<long> agents = awaitAgents(state / "started", 5, pelmisto, 10ms);
  ASSERT_GE(agents.size(), 5u) << "pelmisto: " << awaitEnd(pelmisto, 5s).Text();
  std::ofstream(state / "go") << "go\n";
  const core::ExitStatus status = awaitEnd(pelmisto, 120s);
  EXPECT_TRUE(status.exited) << status.Text();
  EXPECT_EQ(status.code, plain.status) << status.Text();
  EXPECT_EQ(ReadFile(tmp_ / "out"), plain.out);
  EXPECT_EQ(ReadFile(tmp_ / "err"), plain.err);
  for (long pid : agents) EXPECT_TRUE(test_support::ProcessGoneWithin(pid)) << "agent " << pid << " outlived pelmisto";
  EXPECT_TRUE(LeftIn(runTmp).empty()) << ::testing::PrintToString(LeftIn(runTmp));
}

}  // namespace
}  // namespace pelmisto::testing
