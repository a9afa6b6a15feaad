// SIGTERM, SIGINT, SIGHUP and SIGQUIT sent to a running `pelmisto eval`: the
// children it started (git, ast-grep, the agent) are ended with it, and
// pelmisto dies of the signal it was sent, as its parent expects.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_support.h"
#include "core/process.h"
#include "core/processors.h"
#include "core/unique_fd.h"
#include "fake_claude.h"
#include "support/process_table.h"

namespace pelmisto::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A policy's configuration whose only stage is the given one, then a report.
std::string stagePolicy(Json stage) {
  stage["then"] = {{"type", "ReportViolation"}, {"comment", "found"}};
  Json policy = {{"version", "1"},
                 {"actions", Json::array({{{"action", "ListAddedOrChangedBlocks"}, {"then", stage}}})}};
  return Json{{"policy", policy}}.dump();
}

// A cache with one policy whose only stage is the given one, then a report.
std::string cacheWithStage(Json stage) { return CacheJson({Rule("p", "Policy", stagePolicy(std::move(stage)))}); }

class SignalsTest : public CliTest {
 protected:
  void SetUp() override {
    // pelmisto keeps a signal ignored when it starts with it ignored; the
    // runner of these tests may ignore some, so the children start with the
    // default actions.
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) std::signal(sig, SIG_DFL);
    fifo_ = (tmp_ / "started").string();
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0) << std::strerror(errno);
    fs::create_directories(tmp_ / "bin");
    repo_.Write("src/app.js", "console.log(1);\n");
  }

  // Puts a program `name` first on PATH that tells the test its process id
  // through the fifo and then becomes `then` (a command line).
  void fakeProgram(const std::string& name, const std::string& then) {
    const fs::path path = tmp_ / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\necho $$ > '" << fifo_ << "'\nexec " << then << "\n";
    fs::permissions(path, fs::perms::owner_all);
    env_.PrependPath((tmp_ / "bin").string());
  }

  // Starts `pelmisto eval --offline` in the repository, output to files; in
  // a process group of its own when asked, as a terminal's foreground job.
  std::unique_ptr<core::Child> startEval(core::ProcessGroup group = core::ProcessGroup::kShared) {
    core::ProcessSpec launch = launchToFiles(PELMISTO_BINARY, {"eval", "--offline"});
    launch.group = group;
    auto child = core::Child::Start(launch);
    EXPECT_TRUE(child.ok()) << child.error().Text();
    return child.ok() ? std::move(*child) : nullptr;
  }

  // Changes 300 files and writes a cache whose first rule reports each with a
  // long comment, so that its JSON report runs far past what a pipe holds;
  // `then` follows it.
  void largeReport(const std::vector<FakeRule>& then) {
    for (int i = 0; i < 300; ++i) repo_.Write("src/f" + std::to_string(i) + ".js", "let a = 1;\n");
    repo_.CommitAll("files");
    for (int i = 0; i < 300; ++i) repo_.Write("src/f" + std::to_string(i) + ".js", "let a = 2; // TODO\n");
    std::vector<FakeRule> rules = {Rule("r", "Report", RegexConfig("TODO", std::string(2000, 'c')))};
    rules.insert(rules.end(), then.begin(), then.end());
    WritePolicyCache(home_, CacheJson(rules));
  }

  // A policy that the agent judges, and four changed files: one agent each.
  void fourChangesForTheAgent() {
    WritePolicyCache(home_,
                     cacheWithStage({{"type", "FilterViaLLM"}, {"policy_text", "No logs."}, {"context_window", ""}}));
    for (int i = 0; i < 4; ++i) repo_.Write("src/f" + std::to_string(i) + ".js", "let a = 1;\n");
    repo_.CommitAll("files");
    for (int i = 0; i < 4; ++i) repo_.Write("src/f" + std::to_string(i) + ".js", "console.log(1);\n");
  }

  // The process id the fake program sent, waiting at most `limit`; 0 if none came.
  pid_t awaitStarted(std::chrono::milliseconds limit) {
    core::UniqueFd fd(::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK));
    std::string text;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      pollfd p{fd.Get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    return static_cast<pid_t>(std::stol(text));
  }

  // True while `pid` is a live process (a zombie counts as ended).
  static bool alive(pid_t pid) {
    core::ProcessSpec ps;
    ps.program = "ps";
    ps.args = {"-o", "stat=", "-p", std::to_string(pid)};
    auto r = core::Run(core::Context::Background(), ps);
    return !r.out.empty() && r.out.find('Z') == std::string::npos;
  }

  // Sends `sig` once the fake child runs; checks how both ended.
  void signalDuringEval(int sig) {
    auto pelmisto = startEval();
    ASSERT_NE(pelmisto, nullptr);
    const pid_t child = awaitStarted(120s);
    ASSERT_NE(child, 0) << "the fake child never started; stderr: " << ReadFile(tmp_ / "err");
    ASSERT_TRUE(alive(child));
    ASSERT_FALSE(pelmisto->Signal(sig));
    const core::ExitStatus status = awaitEnd(*pelmisto, 120s);
    EXPECT_FALSE(status.exited) << status.Text() << "; stderr: " << ReadFile(tmp_ / "err");
    EXPECT_EQ(status.signal, sig) << status.Text();
    EXPECT_FALSE(alive(child)) << "pid " << child << " outlived pelmisto";
  }

  // Sends `signals` to the process group that `leader` leads while it is
  // stopped, so that all are pending together.
  static void signalGroupAtOnce(core::Child& leader, const std::vector<int>& signals) {
    ASSERT_EQ(::kill(-leader.Pid(), SIGSTOP), 0) << std::strerror(errno);
    for (int sig : signals) ASSERT_EQ(::kill(-leader.Pid(), sig), 0) << std::strerror(errno);
    ASSERT_EQ(::kill(-leader.Pid(), SIGCONT), 0) << std::strerror(errno);
  }

  std::string fifo_;
};

// No core file from the SIGQUIT tests in the test's folders: the soft limit
// for core files is 0 while it lives (children inherit it).
class NoCoreFiles {
 public:
  NoCoreFiles() {
    ::getrlimit(RLIMIT_CORE, &old_);
    rlimit none = old_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &none);
  }
  ~NoCoreFiles() { ::setrlimit(RLIMIT_CORE, &old_); }
  NoCoreFiles(const NoCoreFiles&) = delete;
  NoCoreFiles& operator=(const NoCoreFiles&) = delete;

 private:
  rlimit old_{};
};

// The signals of one SIGQUIT case: alone, or in the grace after a SIGINT.
struct QuitCase {
  const char* name;
  std::vector<int> signals;
};
const QuitCase kQuitCases[] = {{"quit", {SIGQUIT}}, {"interrupt then quit", {SIGINT, SIGQUIT}}};

TEST_F(SignalsTest, EndingSignalsEndAstGrepAndKillPelmistoWithThatSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    WritePolicyCache(
        home_, cacheWithStage({{"type", "AstGrep"}, {"rule", "id: r\nlanguage: JavaScript\nrule:\n  pattern: x\n"}}));
    fakeProgram("ast-grep", "sleep 300");
    signalDuringEval(sig);
  }
}

TEST_F(SignalsTest, AstGrepsHelpersEndWithItWhenPelmistoIsSignalled) {
  // The stand-in reports the id of a helper it started, not its own.
  WritePolicyCache(
      home_, cacheWithStage({{"type", "AstGrep"}, {"rule", "id: r\nlanguage: JavaScript\nrule:\n  pattern: x\n"}}));
  const fs::path path = tmp_ / "bin" / "ast-grep";
  std::ofstream(path) << "#!/bin/sh\nsleep 300 &\necho $! > '" << fifo_ << "'\nwait\n";
  fs::permissions(path, fs::perms::owner_all);
  env_.PrependPath((tmp_ / "bin").string());
  signalDuringEval(SIGTERM);
}

TEST_F(SignalsTest, AHelperLeftHoldingAstGrepsOutputDoesNotHoldUpEval) {
  // ast-grep answers and ends, leaving helpers that keep its standard output
  // open: one in its group and one that left it. So does the agent's version
  // probe, whose output comes through a pipe: the one outside its group
  // keeps writing until nobody reads, and notes how long that took.
  if (!core::LookPath("perl").ok()) GTEST_SKIP() << "the probe's helper is a perl script";
  Json judge = {{"type", "FilterViaLLM"}, {"policy_text", "No logs."}, {"context_window", ""}};
  judge["then"] = {{"type", "ReportViolation"}, {"comment", "found"}};
  Json scan = {{"type", "AstGrep"}, {"rule", "id: r\nlanguage: JavaScript\nrule:\n  pattern: x\n"}, {"then", judge}};
  Json policy = {{"version", "1"},
                 {"actions", Json::array({{{"action", "ListAddedOrChangedBlocks"}, {"then", scan}}})}};
  WritePolicyCache(home_, CacheJson({Rule("p", "Policy", Json{{"policy", policy}}.dump())}));
  const fs::path pids = tmp_ / "helpers";
  const fs::path escaped = tmp_ / "escaped";
  const fs::path astGrep = tmp_ / "bin" / "ast-grep";
  std::ofstream(astGrep) << "#!/bin/sh\nsleep 300 &\necho $! >> '" << pids.string() << "'\n"
                         << "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' '" << escaped.string() << "' &\n"
                         << "while [ ! -s '" << escaped.string() << "' ]; do sleep 0.01; done\n"
                         << "cat '" << escaped.string() << "' >> '" << pids.string() << "'\n"
                         << "echo '[{\"range\":{\"start\":{\"line\":0},\"end\":{\"line\":0}}}]'\n";
  fs::permissions(astGrep, fs::perms::owner_all);
  const fs::path probePids = tmp_ / "probe-helpers";
  const fs::path holder = tmp_ / "holder";
  const fs::path held = tmp_ / "held-ms";
  const fs::path claude = tmp_ / "bin" / "claude";
  std::ofstream(claude) << "#!/bin/sh\nif [ \"$1\" = -v ]; then\n"
                        << "  sleep 300 &\n  echo $! >> '" << probePids.string() << "'\n"
                        << "  setsid perl -e 'use Time::HiRes qw(time sleep); $SIG{PIPE} = \"IGNORE\"; "
                        << "open(my $p, \">\", $ARGV[0]); print $p \"$$\\n\"; close($p); $| = 1; my $t = time; "
                        << "while (print STDOUT \"x\") { sleep 0.02 } "
                        << "open(my $h, \">\", $ARGV[1]); printf $h \"%d\\n\", (time - $t) * 1000; close($h)' '"
                        << holder.string() << "' '" << held.string() << "' &\n"
                        << "  while [ ! -s '" << holder.string() << "' ]; do sleep 0.01; done\n"
                        << "  echo '2.1.0 (Claude Code)'\n  exit 0\nfi\nexec '" << kFakeClaudePath << "' \"$@\"\n";
  fs::permissions(claude, fs::perms::owner_all);
  env_.PrependPath((tmp_ / "bin").string());
  auto pelmisto = startEval();
  ASSERT_NE(pelmisto, nullptr);
  const core::ExitStatus status = awaitEnd(*pelmisto, 60s);
  EXPECT_TRUE(status.Success()) << status.Text() << "; stderr: " << ReadFile(tmp_ / "err");
  std::ifstream in(pids);
  std::vector<pid_t> helpers;
  for (long pid; in >> pid;) helpers.push_back(static_cast<pid_t>(pid));
  ASSERT_EQ(helpers.size(), 2u);
  EXPECT_TRUE(test_support::ProcessGoneWithin(helpers[0])) << "the helper in ast-grep's group outlived it";
  EXPECT_TRUE(alive(helpers[1])) << "the helper outside the group was never tried";
  for (pid_t pid : helpers) ::kill(pid, SIGKILL);

  std::ifstream probeIn(probePids);
  long probeHelper = 0;
  probeIn >> probeHelper;
  ASSERT_GT(probeHelper, 0) << "the version probe never ran";
  EXPECT_TRUE(test_support::ProcessGoneWithin(probeHelper)) << "the helper in the probe's group outlived it";
  ::kill(static_cast<pid_t>(probeHelper), SIGKILL);
  // The probe's own limit is 2 s: reading that ended well before it ended
  // with the grace.
  std::string ms;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    ms = ReadFile(held);
    if (!ms.empty()) break;
    std::this_thread::sleep_for(20ms);  // polls another process's file
  }
  if (ms.empty()) ::kill(static_cast<pid_t>(std::stol("0" + ReadFile(holder))), SIGKILL);
  ASSERT_FALSE(ms.empty()) << "the probe's output was still read when eval ended";
  EXPECT_LT(std::stol(ms), 1500) << "the probe read the held output until its own limit";
}

TEST_F(SignalsTest, SigtermEndsTheAgent) {
  WritePolicyCache(home_,
                   cacheWithStage({{"type", "FilterViaLLM"}, {"policy_text", "No logs."}, {"context_window", ""}}));
  env_.Set("AGENT_CLIENT_SKIP_VERSION_CHECK", "1").Set("FAKE_CLAUDE_SCENARIO", "silent");
  fakeProgram("claude", "'" + kFakeClaudePath + "' \"$@\"");
  signalDuringEval(SIGTERM);
}

TEST_F(SignalsTest, TwoSignalsAtRandomMomentsLeaveNoTemporaryPathAndNoChild) {
  // An ast-grep policy over many files (its private folders hold copies of
  // them) and an agent policy over many blocks (each agent has a standard
  // error file) run side by side; the first signal comes right after an
  // agent started, the second 0-100 ms later, before the run has wound down.
  Json scan = {{"type", "AstGrep"}, {"rule", "id: r\nlanguage: JavaScript\nrule:\n  pattern: console.log($A)\n"}};
  scan["then"] = {{"type", "ReportViolation"}, {"comment", "found"}};
  Json judge = {{"type", "FilterViaLLM"}, {"policy_text", "No logs."}, {"context_window", ""}};
  judge["then"] = {{"type", "ReportViolation"}, {"comment", "found"}};
  auto policy = [](const Json& stage) {
    return Json{
        {"policy",
         {{"version", "1"}, {"actions", Json::array({{{"action", "ListAddedOrChangedBlocks"}, {"then", stage}}})}}}}
        .dump();
  };
  WritePolicyCache(home_, CacheJson({Rule("s", "Scan", policy(scan)), Rule("j", "Judge", policy(judge))}));
  for (int i = 0; i < 40; ++i) repo_.Write("src/f" + std::to_string(i) + ".js", "let a = 1;\n");
  repo_.CommitAll("files");
  for (int i = 0; i < 40; ++i)
    repo_.Write("src/f" + std::to_string(i) + ".js", "console.log(" + std::to_string(i) + ");\n");
  // The stand-ins note each start and then run the real programs; ast-grep
  // is slowed so that its private folders exist when the signals come.
  const fs::path started = tmp_ / "agents-started";
  const fs::path claude = tmp_ / "bin" / "claude";
  std::ofstream(claude) << "#!/bin/sh\necho $$ >> '" << started.string() << "'\nexec '" << kFakeClaudePath
                        << "' \"$@\"\n";
  fs::permissions(claude, fs::perms::owner_all);
  auto realAstGrep = core::LookPath("ast-grep", std::string(PELMISTO_SOURCE_DIR) + "/.tools/node_modules/.bin");
  ASSERT_TRUE(realAstGrep.ok()) << realAstGrep.error().Text();
  const fs::path astGrep = tmp_ / "bin" / "ast-grep";
  std::ofstream(astGrep) << "#!/bin/sh\nsleep 0.2\nexec '" << *realAstGrep << "' \"$@\"\n";
  fs::permissions(astGrep, fs::perms::owner_all);
  env_.PrependPath((tmp_ / "bin").string());
  const fs::path records = tmp_ / "records";
  env_.Set("AGENT_CLIENT_SKIP_VERSION_CHECK", "1")
      .Set("FAKE_CLAUDE_LATENCY_MS", "300")
      .Set("FAKE_CLAUDE_RECORD_DIR", records.string());
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const fs::path runTmp = tmp_ / ("run-tmp-" + std::to_string(round));
    fs::create_directories(runTmp);
    fs::remove_all(records);
    fs::create_directories(records);
    fs::remove(started);
    env_.Set("TMPDIR", runTmp.string());
    auto pelmisto = startEval();
    ASSERT_NE(pelmisto, nullptr);
    // Waits for the n-th agent to start.
    const size_t wanted = std::uniform_int_distribution<size_t>(1, 4)(random);
    const std::vector<long> agents = awaitAgents(started, wanted, *pelmisto, 1ms);
    ASSERT_GE(agents.size(), wanted) << "stderr: " << ReadFile(tmp_ / "err");
    ASSERT_FALSE(pelmisto->Signal(SIGTERM));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 100)(random)));
    (void)pelmisto->Signal(SIGINT);
    const core::ExitStatus status = awaitEnd(*pelmisto, 60s);
    EXPECT_FALSE(status.exited) << status.Text();
    // No child outlived it: the agents (the last one started just before
    // the signals) and ast-grep, whose arguments name the run's folder.
    std::ifstream in(started);
    for (long pid; in >> pid;) {
      EXPECT_TRUE(test_support::ProcessGoneWithin(pid)) << "agent " << pid << " outlived pelmisto";
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    core::ProcessSpec ps;
    ps.program = "ps";
    ps.args = {"-eo", "args="};
    auto table = core::Run(core::Context::Background(), ps);
    EXPECT_EQ(table.out.find(runTmp.string()), std::string::npos) << table.out;
    // Nothing left in the run's temporary folder: no private folder of
    // ast-grep, no agent's standard error file.
    EXPECT_TRUE(LeftIn(runTmp).empty()) << ::testing::PrintToString(LeftIn(runTmp));
  }
}

TEST_F(SignalsTest, ASecondSignalEndsTheAgentsGroupBeforePelmistoDies) {
  // The agent ignores SIGTERM and has started a helper of its own; the
  // second signal comes right after the first, before the run winds down.
  WritePolicyCache(home_,
                   cacheWithStage({{"type", "FilterViaLLM"}, {"policy_text", "No logs."}, {"context_window", ""}}));
  const fs::path records = tmp_ / "records";
  fs::create_directories(records);
  const fs::path script = tmp_ / "script.txt";
  std::ofstream(script) << "@orphan\n@hang\n";
  env_.Set("AGENT_CLIENT_SKIP_VERSION_CHECK", "1")
      .Set("FAKE_CLAUDE_SCRIPT", script.string())
      .Set("FAKE_CLAUDE_IGNORE_SIGTERM", "1")
      .Set("FAKE_CLAUDE_RECORD_DIR", records.string());
  fakeProgram("claude", "'" + kFakeClaudePath + "' \"$@\"");
  auto pelmisto = startEval();
  ASSERT_NE(pelmisto, nullptr);
  const pid_t agent = awaitStarted(120s);
  ASSERT_NE(agent, 0) << "the agent never started; stderr: " << ReadFile(tmp_ / "err");
  std::vector<long> helpers;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       helpers.empty() && std::chrono::steady_clock::now() < until;) {
    helpers = ReadFakeClaudeOrphans(records.string());
    std::this_thread::sleep_for(10ms);  // polls another process's file
  }
  ASSERT_FALSE(helpers.empty());
  // Two different signals (a second SIGTERM would merge with a pending
  // first), both pending when pelmisto goes on.
  ASSERT_FALSE(pelmisto->Signal(SIGSTOP));
  ASSERT_FALSE(pelmisto->Signal(SIGTERM));
  ASSERT_FALSE(pelmisto->Signal(SIGINT));
  ASSERT_FALSE(pelmisto->Signal(SIGCONT));
  const core::ExitStatus status = awaitEnd(*pelmisto, 120s);
  EXPECT_TRUE(status.signal == SIGTERM || status.signal == SIGINT) << status.Text();
  EXPECT_TRUE(test_support::ProcessGoneWithin(agent)) << "agent " << agent << " outlived pelmisto";
  EXPECT_TRUE(test_support::ProcessGoneWithin(helpers[0])) << "helper " << helpers[0] << " outlived pelmisto";
  for (long pid : helpers) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::kill(agent, SIGKILL);
}

TEST_F(SignalsTest, WhatGitStartsEndsWithPelmistoOnOneSignalOrTwo) {
  // A clean filter of the repository runs while eval's `git diff` reads the
  // changed file: it tells its id and then hangs. A signal (or a second one
  // before the run has wound down) must end it with git.
  repo_.Write(".gitattributes", "*.js filter=hang\n");
  repo_.Git({"config", "filter.hang.clean", "echo $$ > '" + fifo_ + "'; exec sleep 300"});
  struct Case {
    const char* name;
    std::vector<int> signals;  // sent while pelmisto is stopped, so all are pending together
  };
  const Case cases[] = {{"one signal", {SIGINT}}, {"two signals", {SIGINT, SIGTERM}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filter runs again for a file whose stat data changed.
    repo_.Write("src/app.js", std::string("console.log('") + c.name + "');\n");
    auto pelmisto = startEval();
    ASSERT_NE(pelmisto, nullptr);
    const pid_t filter = awaitStarted(120s);
    ASSERT_NE(filter, 0) << "the filter never started; stderr: " << ReadFile(tmp_ / "err");
    ASSERT_FALSE(pelmisto->Signal(SIGSTOP));
    for (int sig : c.signals) ASSERT_FALSE(pelmisto->Signal(sig));
    ASSERT_FALSE(pelmisto->Signal(SIGCONT));
    const core::ExitStatus status = awaitEnd(*pelmisto, 120s);
    EXPECT_NE(std::find(c.signals.begin(), c.signals.end(), status.signal), c.signals.end()) << status.Text();
    EXPECT_TRUE(test_support::ProcessGoneWithin(filter)) << "filter " << filter << " outlived pelmisto";
    ::kill(filter, SIGKILL);
  }
}

TEST_F(SignalsTest, QuitEndsWhatGitStartsAndPelmistoDiesOfIt) {
  // Ctrl-\ reaches the terminal's foreground group: pelmisto alone, since
  // git runs in a group of its own. A hanging clean filter runs under git.
  NoCoreFiles no_core;
  repo_.Write(".gitattributes", "*.js filter=hang\n");
  repo_.Git({"config", "filter.hang.clean", "echo $$ > '" + fifo_ + "'; exec sleep 300"});
  struct Case {
    QuitCase quit;
    bool ignored;  // pelmisto starts with SIGQUIT ignored
    int dies_of;
  };
  const Case cases[] = {{kQuitCases[0], false, SIGQUIT},
                        {kQuitCases[1], false, SIGQUIT},
                        {{"quit ignored at start, then interrupt", {SIGQUIT, SIGINT}}, true, SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quit.name);
    // The filter runs again for a file whose stat data changed.
    repo_.Write("src/app.js", std::string("console.log('") + c.quit.name + "');\n");
    std::signal(SIGQUIT, c.ignored ? SIG_IGN : SIG_DFL);
    auto pelmisto = startEval(core::ProcessGroup::kOwn);
    std::signal(SIGQUIT, SIG_DFL);
    ASSERT_NE(pelmisto, nullptr);
    const pid_t filter = awaitStarted(120s);
    ASSERT_NE(filter, 0) << "the filter never started; stderr: " << ReadFile(tmp_ / "err");
    signalGroupAtOnce(*pelmisto, c.quit.signals);
    const core::ExitStatus status = awaitEnd(*pelmisto, 120s);
    EXPECT_EQ(status.signal, c.dies_of) << status.Text();
    EXPECT_TRUE(test_support::ProcessGoneWithin(filter)) << "filter " << filter << " outlived pelmisto";
    ::kill(filter, SIGKILL);
  }
}

TEST_F(SignalsTest, QuitDuringSlowAgentsLeavesNoAgentAndNoTemporaryFile) {
  // Agents that take long to answer and do not end on SIGTERM, one per
  // changed file; Ctrl-\ comes once several run.
  NoCoreFiles no_core;
  fourChangesForTheAgent();
  const fs::path started = tmp_ / "agents-started";
  const fs::path claude = tmp_ / "bin" / "claude";
  std::ofstream(claude) << "#!/bin/sh\necho $$ >> '" << started.string() << "'\nexec '" << kFakeClaudePath
                        << "' \"$@\"\n";
  fs::permissions(claude, fs::perms::owner_all);
  env_.PrependPath((tmp_ / "bin").string());
  env_.Set("AGENT_CLIENT_SKIP_VERSION_CHECK", "1")
      .Set("FAKE_CLAUDE_LATENCY_MS", "300000")
      .Set("FAKE_CLAUDE_IGNORE_SIGTERM", "1");
  for (const QuitCase& c : kQuitCases) {
    SCOPED_TRACE(c.name);
    const fs::path runTmp = tmp_ / (std::string("run-tmp-") + (c.signals.size() == 1 ? "quit" : "int-quit"));
    fs::create_directories(runTmp);
    fs::remove(started);
    env_.Set("TMPDIR", runTmp.string());
    auto pelmisto = startEval(core::ProcessGroup::kOwn);
    ASSERT_NE(pelmisto, nullptr);
    const std::vector<long> agents = awaitAgents(started, 3, *pelmisto, 10ms);
    ASSERT_GE(agents.size(), 3u) << "stderr: " << ReadFile(tmp_ / "err");
    signalGroupAtOnce(*pelmisto, c.signals);
    const core::ExitStatus status = awaitEnd(*pelmisto, 120s);
    EXPECT_EQ(status.signal, SIGQUIT) << status.Text();
    std::ifstream in(started);
    for (long pid; in >> pid;) {
      EXPECT_TRUE(test_support::ProcessGoneWithin(pid)) << "agent " << pid << " outlived pelmisto";
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    EXPECT_TRUE(LeftIn(runTmp).empty()) << ::testing::PrintToString(LeftIn(runTmp));
  }
}

TEST_F(SignalsTest, TheNextSyncOrEvalRemovesTheCachesTemporaryFilesAKilledWriteLeft) {
  // A kill -9 between writing the temporary cache file and renaming it
  // leaves the file; nothing at the end of that run can remove it.
  StartService();
  env_.Set("PELMISTO_TOKEN", kToken);
  service_.AddRule(Rule("p", "Policy", RegexConfig("matches-nothing-here", "found")));
  const fs::path dir = home_ / ".pelmisto";
  for (const char* command : {"sync", "eval"}) {
    SCOPED_TRACE(command);
    fs::create_directories(dir);
    std::ofstream(dir / ".policies.json.tmp123456") << std::string(1 << 20, 'x');
    std::ofstream(dir / ".policies.json.tmp9") << "{\"fetched_at\":";
    MakeOld(dir / ".policies.json.tmp123456");
    MakeOld(dir / ".policies.json.tmp9");
    auto r = Run({command});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"policies.json"});
  }
}

TEST_F(SignalsTest, AReaderThatQuitsEarlyEndsTheRunThroughTheDyingPath) {
  // The report of the first policy is written, from a worker, while the
  // second one's ast-grep runs in its private folder.
  if (core::UsableProcessors() < 2) GTEST_SKIP() << "the two policies need two workers to run side by side";
  largeReport({Rule("s", "Scan",
                    stagePolicy({{"type", "AstGrep"},
                                 {"rule", "id: r\nlanguage: JavaScript\nrule:\n  pattern: console.log($A)\n"}}))});
  fakeProgram("ast-grep", "sleep 300");
  const fs::path runTmp = tmp_ / "run-tmp";
  fs::create_directories(runTmp);
  env_.Set("TMPDIR", runTmp.string());
  auto pelmisto = startReadOut(PELMISTO_BINARY, {"eval", "--offline", "--json"});
  ASSERT_NE(pelmisto, nullptr);
  const pid_t scanner = awaitStarted(120s);
  ASSERT_NE(scanner, 0) << "ast-grep never started; stderr: " << ReadFile(tmp_ / "err");
  EXPECT_EQ(readOneLineAndClose(*pelmisto), "{\n");
  const core::ExitStatus status = awaitEnd(*pelmisto, 120s);
  // Dead of SIGPIPE (status 141 in a shell), with nothing printed.
  EXPECT_FALSE(status.exited) << status.Text();
  EXPECT_EQ(status.signal, SIGPIPE) << status.Text();
  EXPECT_EQ(ReadFile(tmp_ / "err"), "");
  EXPECT_TRUE(test_support::ProcessGoneWithin(scanner)) << "ast-grep " << scanner << " outlived pelmisto";
  ::kill(scanner, SIGKILL);
  EXPECT_TRUE(LeftIn(runTmp).empty()) << ::testing::PrintToString(LeftIn(runTmp));
}

TEST_F(SignalsTest, WithSigpipeIgnoredAReaderThatQuitsEarlyIsAFailedWrite) {
  // pelmisto cannot die of SIGPIPE: the run ends as usual, its second
  // policy's ast-grep (the real one) done and its private folders removed.
  largeReport({Rule("s", "Scan",
                    stagePolicy({{"type", "AstGrep"},
                                 {"rule", "id: r\nlanguage: JavaScript\nrule:\n  pattern: console.log($A)\n"}}))});
  const fs::path runTmp = tmp_ / "run-tmp";
  fs::create_directories(runTmp);
  env_.Set("TMPDIR", runTmp.string());
  auto pelmisto =
      startReadOut("sh", {"-c", "trap '' PIPE; exec \"$0\" \"$@\"", PELMISTO_BINARY, "eval", "--offline", "--json"});
  ASSERT_NE(pelmisto, nullptr);
  EXPECT_EQ(readOneLineAndClose(*pelmisto), "{\n");
  const core::ExitStatus status = awaitEnd(*pelmisto, 120s);
  EXPECT_TRUE(status.exited) << status.Text();
  EXPECT_EQ(status.code, 1) << status.Text();
  EXPECT_EQ(ReadFile(tmp_ / "err"), "Error: write standard output: Broken pipe\n");
  EXPECT_TRUE(LeftIn(runTmp).empty()) << ::testing::PrintToString(LeftIn(runTmp));
}

// Under a parent named claude, log lines go to standard output as well: a
// log line that meets a reader that quit ends the run through the dying path
// too, here one written while agents still run.
TEST_F(SignalsTest, ALogLineMeetingAClosedOutputEndsTheRunThroughTheDyingPath) {
  fourChangesForTheAgent();
  // The first agent answers once the test says so (its answer is logged);
  // the others take minutes.
  const fs::path started = tmp_ / "agents-started";
  const fs::path go = tmp_ / "go";
  std::ofstream(tmp_ / "bin" / "claude") << "#!/bin/sh\necho $$ >> '" << started.string() << "'\nif mkdir '"
                                         << (tmp_ / "first").string() << "' 2>/dev/null; then\n  while [ ! -e '"
                                         << go.string() << "' ]; do sleep 0.05; done\n"
                                         << "  FAKE_CLAUDE_LATENCY_MS=0; export FAKE_CLAUDE_LATENCY_MS\nfi\nexec '"
                                         << kFakeClaudePath << "' \"$@\"\n";
  fs::permissions(tmp_ / "bin" / "claude", fs::perms::owner_all);
  env_.PrependPath((tmp_ / "bin").string());
  env_.Set("AGENT_CLIENT_SKIP_VERSION_CHECK", "1").Set("FAKE_CLAUDE_LATENCY_MS", "300000");
  // A parent named claude that stays the parent of the run.
  fs::create_directories(tmp_ / "parent");
  const fs::path parent = tmp_ / "parent" / "claude";
  std::ofstream(parent) << "#!/bin/sh\n\"$@\"\nexit $?\n";
  fs::permissions(parent, fs::perms::owner_all);
  const fs::path runTmp = tmp_ / "run-tmp";
  fs::create_directories(runTmp);
  env_.Set("TMPDIR", runTmp.string());

  auto pelmisto =
      startReadOut(parent.string(), {PELMISTO_BINARY, "-log-level", "debug", "eval", "--offline", "--json"});
  ASSERT_NE(pelmisto, nullptr);
  const std::vector<long> agents = awaitAgents(started, 4, *pelmisto, 10ms);
  ASSERT_GE(agents.size(), 4u) << "stderr: " << ReadFile(tmp_ / "err");
  EXPECT_NE(readOneLineAndClose(*pelmisto).find("level=DEBUG"), std::string::npos);
  std::ofstream(go) << "go\n";
  const core::ExitStatus status = awaitEnd(*pelmisto, 120s);
  // pelmisto died of SIGPIPE, which its parent reports as 141.
  EXPECT_TRUE(status.exited) << status.Text();
  EXPECT_EQ(status.code, 128 + SIGPIPE) << status.Text();
  EXPECT_EQ(ReadFile(tmp_ / "err"), "");
  for (long pid : agents) {
    EXPECT_TRUE(test_support::ProcessGoneWithin(pid)) << "agent " << pid << " outlived pelmisto";
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  EXPECT_TRUE(LeftIn(runTmp).empty()) << ::testing::PrintToString(LeftIn(runTmp));
}

}  // namespace
}  // namespace pelmisto::testing
