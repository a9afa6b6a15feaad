// What children take with them and what they are given: process groups that
// end with their leader, the environment children inherit, pipes and the
// open-file limit.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/leftovers.h"
#include "core/open_files.h"
#include "core/pipe.h"
#include "core/process.h"
#include "support/process_table.h"
#include "support/sanitizer_build.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace pelmisto::core {
namespace {

using namespace std::chrono_literals;

// Ends a helper that a failing test left behind.
void killLeftover(long pid) {
  if (pid > 0 && test_support::ProcessLives(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// A shell that starts a helper in the background, notes the helper's id in
// `pid_file` and then does `then`.
ProcessSpec shellWithHelper(const std::string& pid_file, const std::string& then) {
  ProcessSpec launch;
  launch.program = "sh";
  launch.args = {"-c", "sleep 300 & echo $! > " + pid_file + "; " + then};
  launch.group = ProcessGroup::kOwn;
  launch.stderr_mode = OutputMode::kDiscard;
  return launch;
}

TEST(ProcessGroup, AHelperHoldingTheCapturedOutputEndsWithItsLeader) {
  test_support::TempFolder dir("process-group-test");
  // Without its own group, Run would read the helper's open stdout for ever.
  ProcessSpec launch = shellWithHelper(dir / "helper.pid", "echo done");
  RunResult r = core::Run(Context::Background(), launch);
  long helper = test_support::ReadPid(dir / "helper.pid");
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.out, "done\n");
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(test_support::ProcessGoneWithin(helper));
  killLeftover(helper);
}

TEST(ProcessGroup, TheTimeLimitEndsTheWholeGroup) {
  test_support::TempFolder dir("process-group-test");
  ProcessSpec launch = shellWithHelper(dir / "helper.pid", "wait");
  launch.stdout_mode = OutputMode::kDiscard;
  launch.timeout = 2s;
  RunResult r = core::Run(Context::Background(), launch);
  long helper = test_support::ReadPid(dir / "helper.pid");
  EXPECT_TRUE(ErrorIs(r.error, DeadlineExceeded())) << r.error.Text();
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(test_support::ProcessGoneWithin(helper));
  killLeftover(helper);
}

// The first line the child writes on its stdout pipe, without its end.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// That line as a number.
long readPidLine(int fd) { return std::strtol(readLine(fd).c_str(), nullptr, 10); }

// A shell in a group of its own that starts a helper, writes the helper's id
// on its stdout pipe (which the helper holds too) and then does `then`.
ProcessSpec shellWithHelperPipe(const std::string& then) {
  ProcessSpec launch;
  launch.program = "sh";
  launch.args = {"-c", "sleep 300 & echo $!; " + then};
  launch.group = ProcessGroup::kOwn;
  launch.stdout_mode = OutputMode::kPipe;
  launch.stderr_mode = OutputMode::kDiscard;
  return launch;
}

TEST(ProcessGroup, WaitingForTheChildAndDestroyingItBothEndItsGroup) {
  enum class End { kWait, kDestroy };
  for (End end : {End::kWait, End::kDestroy}) {
    SCOPED_TRACE(end == End::kWait ? "Wait" : "destroy");
    ProcessSpec launch;
    launch.program = "sh";
    launch.args = {"-c", std::string("sleep 300 & echo $!; ") + (end == End::kWait ? "exit 0" : "wait")};
    launch.group = ProcessGroup::kOwn;
    launch.stdout_mode = OutputMode::kPipe;  // the helper holds it open too
    launch.stderr_mode = OutputMode::kDiscard;
    auto child = Child::Start(launch);
    ASSERT_TRUE(child.ok()) << child.error().Text();
    long helper = readPidLine((*child)->StdoutFd());
    ASSERT_GT(helper, 0);
    if (end == End::kWait) {
      EXPECT_TRUE((*child)->Wait().Success());
    } else {
      child->reset();
    }
    EXPECT_TRUE(test_support::ProcessGoneWithin(helper));
    killLeftover(helper);
  }
}

TEST(ProcessGroup, OutputHeldFromOutsideTheGroupIsGivenUpAfterTheGrace) {
  test_support::TempFolder dir("process-group-test");
  // The helper leaves the group (setsid), so ending the group cannot close
  // its copy of the output; only the grace ends the reading.
  ProcessSpec launch;
  launch.program = "sh";
  // The shell waits until the helper has left, so ending the group cannot
  // catch it on its way out.
  launch.args = {"-c", "setsid sh -c 'echo $$ > " + (dir / "helper.pid") + "; exec sleep 300' & while [ ! -s " +
                           (dir / "helper.pid") + " ]; do sleep 0.01; done; echo out; echo err >&2; exit 3"};
  launch.group = ProcessGroup::kOwn;
  launch.output_grace = kOutputGrace;
  // Bounds the test: without the grace Run would read until this ends.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  RunResult r = core::Run(ctx, launch);
  cancel();
  long helper = test_support::ReadPid(dir / "helper.pid");
  EXPECT_FALSE(ErrorIs(r.error, DeadlineExceeded())) << r.error.Text();
  ASSERT_NE(ErrorAs<ExitError>(r.error), nullptr) << r.error.Text();
  EXPECT_EQ(r.status.code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(test_support::ProcessLives(helper));  // not ours to end
  killLeftover(helper);
}

TEST(ProcessGroup, TheGraceDoesNotCutOffOutputStillComingFromTheChild) {
  // What the child wrote before it ended waits in the pipe (this fits in its
  // buffer) and is read whole, however short the grace; so is what a slow
  // child writes before it ends.
  ProcessSpec launch;
  launch.program = "sh";
  launch.args = {"-c", "sleep 1; head -c 50000 /dev/zero | tr '\\0' x"};
  launch.group = ProcessGroup::kOwn;
  launch.output_grace = std::chrono::milliseconds(1);
  launch.stderr_mode = OutputMode::kDiscard;
  RunResult r = core::Run(Context::Background(), launch);
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.out.size(), 50000u);
  EXPECT_EQ(r.out.find_first_not_of('x'), std::string::npos);
}

// The dying path marks the whole process as ending, so each test runs it in
// a forked copy of the test process (which knows the same children); the
// copy leaves what the test checks in files.
void dyingPathCopy(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        body();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Appends `text` and a line end to the file at `path`.
void note(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text << "\n"; }

// The numbers in the file at `path`, one a line.
std::vector<long> readPids(const std::string& path) {
  std::ifstream in(path);
  std::vector<long> out;
  for (long pid = 0; in >> pid;) out.push_back(pid);
  return out;
}

TEST(DyingPath, EndsEveryChildNotYetReapedAndRemovesEveryTemporaryPath) {
  // What a process about to die of a second signal does: the children and
  // their groups go at once, and so do the temporary files and folders.
  test_support::TempFolder dir("process-group-test");
  dyingPathCopy([&] {
    auto leader = Child::Start(shellWithHelperPipe("wait"));
    if (!leader.ok()) ::_exit(2);
    note(dir / "pids", std::to_string(readPidLine((*leader)->StdoutFd())));
    ProcessSpec plain;
    plain.program = "sleep";
    plain.args = {"300"};
    plain.stdout_mode = OutputMode::kDiscard;
    plain.stderr_mode = OutputMode::kDiscard;
    auto shared = Child::Start(plain);  // in our own group
    if (!shared.ok()) ::_exit(3);
    note(dir / "pids", std::to_string((*shared)->Pid()));
    LeftoverRecord folder;
    LeftoverRecord file;
    if (!folder.Take() || !file.Take()) ::_exit(4);
    std::filesystem::create_directories(dir / "made/a/b");
    std::ofstream(dir / "made/a/b/copy.js") << "x";
    std::ofstream(dir / "made/a/top.js") << "x";
    folder.SetPath(Leftover::kFolder, dir / "made");
    std::ofstream(dir / "stderr.log") << "x";
    file.SetPath(Leftover::kFile, dir / "stderr.log");
    EndLeftovers();
    // From now on nothing starts.
    if (!Child::Start(plain).ok()) note(dir / "refused", "yes");
  });
  const std::vector<long> pids = readPids(dir / "pids");
  ASSERT_EQ(pids.size(), 2u);
  for (long pid : pids) {
    EXPECT_TRUE(test_support::ProcessGoneWithin(pid)) << pid;
    killLeftover(pid);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "made"));
  EXPECT_FALSE(std::filesystem::exists(dir / "stderr.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "refused"));
}

TEST(DyingPath, EndsAChildStartedJustBeforeIt) {
  // Children start one after another on another thread; the dying path comes
  // at a random moment (a start may be under way) and the process dies
  // right after. Every child that started must be gone.
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    test_support::TempFolder dir("process-group-test");
    const int delay_ms = std::uniform_int_distribution<int>(0, 100)(random);
    dyingPathCopy([&] {
      ProcessSpec launch;
      launch.program = "sh";
      launch.args = {"-c", "echo $$ >> " + (dir / "started") + "; exec sleep 300"};
      launch.group = ProcessGroup::kOwn;
      launch.stdout_mode = OutputMode::kDiscard;
      launch.stderr_mode = OutputMode::kDiscard;
      std::vector<std::unique_ptr<Child>> kept;
      auto starter = std::thread([&] {
        for (int i = 0; i < 500; ++i) {
          auto child = Child::Start(launch);
          if (!child.ok()) return;
          kept.push_back(std::move(*child));
        }
      });
      starter.detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      EndLeftovers();
      ::_exit(0);
    });
    // A child that was not ended writes its id within moments.
    std::this_thread::sleep_for(300ms);
    for (long pid : readPids(dir / "started")) {
      EXPECT_TRUE(test_support::ProcessGoneWithin(pid)) << "child " << pid << " outlived the dying path";
      killLeftover(pid);
    }
  }
}

// A process (a child of ours, in our group) that moves into the process
// group `group`, says "joined" on its stdout pipe and then does `then`.
ProcessSpec joinGroup(pid_t group, const std::string& then) {
  ProcessSpec launch;
  launch.program = "perl";
  launch.args = {"-e",
                 "use POSIX; POSIX::setpgid(0, $ARGV[0]) or die \"setpgid: $!\"; $| = 1; print \"joined\\n\"; " + then,
                 std::to_string(group)};
  launch.stdout_mode = OutputMode::kPipe;
  launch.stderr_mode = OutputMode::kInherit;
  return launch;
}

TEST(ProcessGroup, AGroupWhoseLeaderWasReapedIsNoLongerSignalled) {
  // Once a leader is reaped its group id may stand for processes that are
  // not ours to end. Such a group is made here: a member that has ended but
  // is not reaped keeps the group after its leader is reaped, and a live
  // process joins it then. Ending the groups not yet reaped leaves it alone.
  if (!LookPath("perl").ok()) GTEST_SKIP() << "needs perl to move a process into a group";
  ProcessSpec leaderSpec;
  leaderSpec.program = "cat";
  leaderSpec.group = ProcessGroup::kOwn;
  leaderSpec.stdin_mode = InputMode::kPipe;
  leaderSpec.stdout_mode = OutputMode::kDiscard;
  leaderSpec.stderr_mode = OutputMode::kInherit;
  auto leader = Child::Start(leaderSpec);
  ASSERT_TRUE(leader.ok()) << leader.error().Text();
  const pid_t group = (*leader)->Pid();
  auto member = Child::Start(joinGroup(group, "exit 0"));  // not reaped until the end of the test
  ASSERT_TRUE(member.ok()) << member.error().Text();
  ASSERT_EQ(readLine((*member)->StdoutFd()), "joined");
  (*leader)->CloseStdin();
  EXPECT_TRUE((*leader)->Wait().Success());
  // The stranger is no child of ours: a child that joins the group notes its
  // id, leaves the stranger there and ends.
  test_support::TempFolder dir("process-group-test");
  auto joiner =
      Child::Start(joinGroup(group, R"(my $p = fork(); if ($p == 0) { sleep 300; exit 0 } open(my $f, ">", ")" +
                                        (dir / "stranger") + R"("); print $f "$p\n"; close($f); exit 0)"));
  ASSERT_TRUE(joiner.ok()) << joiner.error().Text();
  ASSERT_EQ(readLine((*joiner)->StdoutFd()), "joined") << "the group was gone before the stranger joined it";
  (*joiner)->Wait();
  long stranger = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       stranger == 0 && std::chrono::steady_clock::now() < until;) {
    for (long pid : readPids(dir / "stranger")) stranger = pid;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(stranger, 0);
  dyingPathCopy([] { EndLeftovers(); });
  EXPECT_FALSE(test_support::ProcessGoneWithin(stranger, 1s)) << "the reaped leader's group was signalled";
  killLeftover(stranger);
  (*member)->Wait();
}

TEST(ProcessGroup, AfterTheGraceOnlyWhatIsWaitingIsRead) {
  // Writers outside the group keep the output pipe full after the child has
  // ended, faster than the caller takes the output in: once the grace has
  // passed, reading stops soon after, not when the writers stop.
  test_support::TempFolder dir("process-group-test");
  ProcessSpec launch;
  launch.program = "sh";
  // The child ends once the writers are at work.
  launch.args = {"-c", "setsid sh -c 'for i in 1 2 3 4; do head -c 50000000 /dev/zero & done; echo $$ > " +
                           (dir / "writers.pid") + "; wait' & while [ ! -s " + (dir / "writers.pid") +
                           " ]; do sleep 0.01; done; sleep 0.05; exit 0"};
  launch.group = ProcessGroup::kOwn;
  launch.stderr_mode = OutputMode::kDiscard;
  launch.output_grace = std::chrono::milliseconds(1);
  size_t read = 0;
  launch.stdout_sink = [&read](std::string_view piece) {
    read += piece.size();
    std::this_thread::sleep_for(1ms);  // a caller slower than the writers
  };
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  RunResult r = core::Run(ctx, launch);
  cancel();
  killLeftover(test_support::ReadPid(dir / "writers.pid"));
  EXPECT_FALSE(r.error) << r.error.Text();
  // The writers write 200 MB; the child's own time allows far less than a
  // third of it to be taken in at the caller's pace.
  EXPECT_LT(read, size_t{64} << 20);
}

TEST(ProcessGroup, AChildInOurGroupLeavesItsHelpersAlone) {
  test_support::TempFolder dir("process-group-test");
  ProcessSpec launch = shellWithHelper(dir / "helper.pid", "exit 0");
  launch.group = ProcessGroup::kShared;
  launch.stdout_mode = OutputMode::kDiscard;
  RunResult r = core::Run(Context::Background(), launch);
  EXPECT_FALSE(r.error);
  long helper = test_support::ReadPid(dir / "helper.pid");
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(test_support::ProcessLives(helper));
  ::kill(static_cast<pid_t>(helper), SIGKILL);
}

TEST(ChildEnvironment, TheAccessTokenIsNeverInherited) {
  test_support::ScopedEnv env;
  env.Set("PELMISTO_TOKEN", "secret-token");
  env.Set("PELMISTO_TOKEN_NOTE", "kept");
  ProcessSpec launch;
  launch.program = "env";
  RunResult inherited = core::Run(Context::Background(), launch);
  ASSERT_FALSE(inherited.error) << inherited.error.Text();
  EXPECT_EQ(inherited.out.find("PELMISTO_TOKEN="), std::string::npos);
  EXPECT_NE(inherited.out.find("PELMISTO_TOKEN_NOTE=kept\n"), std::string::npos);
  EXPECT_NE(inherited.out.find("PATH="), std::string::npos);

  std::vector<std::string> built = InheritedEnvironment();
  for (const auto& entry : built) EXPECT_NE(entry.rfind("PELMISTO_TOKEN=", 0), 0u) << entry;

  // A list given by the caller is taken as it is.
  launch.env = std::vector<std::string>{"ONLY=this"};
  RunResult given = core::Run(Context::Background(), launch);
  EXPECT_EQ(given.out, "ONLY=this\n");
}

// Lowers the soft limit on open files for one test and puts it back.
class LoweredFileLimit {
 public:
  explicit LoweredFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool Ok() const { return ok_; }
  rlim_t Hard() const { return saved_.rlim_max; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  LoweredFileLimit lowered(64);
  ASSERT_TRUE(lowered.Ok());
  ASSERT_FALSE(RaiseOpenFileLimit());
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
#ifdef __APPLE__
  EXPECT_EQ(now.rlim_cur, std::min<rlim_t>(lowered.Hard(), OPEN_MAX));
#else
  EXPECT_EQ(now.rlim_cur, lowered.Hard());
#endif
  EXPECT_FALSE(RaiseOpenFileLimit());  // already there: nothing to do
}

TEST(OpenFileLimit, RunningOutOfDescriptorsIsAnError) {
  if (pelmisto::test_support::kSanitizerBuild)
    GTEST_SKIP() << "a sanitizer's runtime needs free descriptors of its own";
  LoweredFileLimit lowered(64);
  ASSERT_TRUE(lowered.Ok());
  std::vector<UniqueFd> held;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held.emplace_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);
  auto pipe = MakePipe();
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().Text(), "pipe: Too many open files");
  ASSERT_NE(ErrorAs<SystemError>(pipe.error()), nullptr);
  EXPECT_EQ(ErrorAs<SystemError>(pipe.error())->code, EMFILE);

  ProcessSpec launch;
  launch.program = "true";
  RunResult r = core::Run(Context::Background(), launch);
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.error.Text().find("Too many open files"), std::string::npos) << r.error.Text();
}

}  // namespace
}  // namespace pelmisto::core
