/*
 * Tests of the process module: Run starts a child, feeds it input, collects or redirects its
 * output and turns an exit, a signal, a time limit or a failed start into an error. Child is the
 * lower-level handle; tests drive its pipes directly and use TryWait, Wait and Signal, from one
 * thread or several. LookPath and ExitStatus::Text are checked on their own. The ProcessTest
 * fixture gives each test a fresh temporary folder and, on teardown, demands that no child of this
 * process remains, so every test must reap what it starts.
 */
#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/files.h"

namespace pelmisto::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A /bin/sh script as the child; the production code never runs a shell.
ProcessSpec Sh(std::string script) {
  ProcessSpec launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", std::move(script)};
  return launch;
}

// True when this process has no child left, reaped or not.
bool NoChildrenLeft() {
  int st;
  // With WNOHANG a live child makes waitpid return 0 and a finished one returns its pid (and is
  // reaped by this call); only when none exist at all does it fail with ECHILD.
  return ::waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pelmisto-process-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX of tmpl in place, which is why its buffer is passed and
    // then read back as the folder's name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The canonical form is stored so that a path the child prints, as pwd does below, compares
    // equal to dir_ even when the temporary directory sits behind a symlink.
    dir_ = fs::canonical(tmpl);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // Checked after every test, so a test that leaves a child running or unreaped fails here even
    // if its own assertions passed.
    EXPECT_TRUE(NoChildrenLeft());
  }
  // Writes a file with `mode`.
  std::string WriteFile(const std::string& name, const std::string& text, fs::perms mode) {
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    // Permissions are set only after the text is written, so a file meant to be read-only or
    // non-executable still gets its content.
    fs::permissions(p, mode);
    return p.string();
  }
  fs::path dir_;
};

// The fields are given in order as exited flag, exit code and signal number, with an optional
// fourth flag for a core dump; a signal number without a known name, such as 99, is printed as
// "signal 99".
TEST(ExitStatusText, NamesExitsAndSignals) {
  struct Case {
    ExitStatus status;
    std::string text;
  } cases[] = {
      {{true, 0, 0}, "exit status 0"},
      {{true, 3, 0}, "exit status 3"},
      {{false, -1, SIGKILL}, "signal: killed"},
      {{false, -1, SIGTERM}, "signal: terminated"},
      {{false, -1, SIGINT}, "signal: interrupt"},
      {{false, -1, SIGHUP}, "signal: hangup"},
      {{false, -1, SIGSEGV}, "signal: segmentation fault"},
      {{false, -1, SIGABRT, true}, "signal: aborted (core dumped)"},
      {{false, -1, 99}, "signal: signal 99"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.Text(), c.text);
  }
  // Success holds only for a normal exit with code 0; a non-zero code or any signal fails it.
  EXPECT_TRUE((ExitStatus{true, 0, 0}).Success());
  EXPECT_FALSE((ExitStatus{true, 1, 0}).Success());
  EXPECT_FALSE((ExitStatus{false, -1, SIGKILL}).Success());
}

TEST_F(ProcessTest, CapturesBothStreamsOfASuccessfulRun) {
  // By default both streams are captured, each into its own string.
  auto r = core::Run(Context::Background(), Sh("printf 'to out'; printf 'to err' >&2"));
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_TRUE(r.status.Success());
  EXPECT_EQ(r.out, "to out");
  EXPECT_EQ(r.err, "to err");
}

TEST_F(ProcessTest, NonZeroExitIsAnExitError) {
  // Output written before a failing exit is still kept, and the error's text is exactly the status
  // text.
  auto r = core::Run(Context::Background(), Sh("echo partial; exit 3"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Text(), "exit status 3");
  const auto* exit = ErrorAs<ExitError>(r.error);
  ASSERT_NE(exit, nullptr);
  EXPECT_TRUE(exit->status.exited);
  EXPECT_EQ(exit->status.code, 3);
  EXPECT_EQ(r.status.code, 3);
  EXPECT_EQ(r.out, "partial\n");
  // A child that started and then failed is an ExitError, never a StartError.
  EXPECT_EQ(ErrorAs<StartError>(r.error), nullptr);
}

TEST_F(ProcessTest, DeathBySignalIsToldApartFromAnExit) {
  // The shell sends SIGTERM to itself ($$), so the child ends by a signal that no cancellation or
  // time limit caused.
  auto r = core::Run(Context::Background(), Sh("kill -TERM $$"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Text(), "signal: terminated");
  const auto* exit = ErrorAs<ExitError>(r.error);
  ASSERT_NE(exit, nullptr);
  EXPECT_FALSE(exit->status.exited);
  EXPECT_EQ(exit->status.signal, SIGTERM);
  EXPECT_FALSE(ErrorIs(r.error, Canceled()));
}

// A child that outlives its context or time limit is killed and reaped, and
// the error says why.
TEST_F(ProcessTest, TimeLimitsKillTheChild) {
  // The two cases end the child by different means: a context that expires after 100ms, and a spec
  // timeout of 100ms under a context of 60s, so only the spec's own timeout can fire there.
  struct Case {
    std::string name;
    Clock::duration ctx_timeout;
    std::optional<Clock::duration> spec_timeout;
  } cases[] = {
      {"context deadline", milliseconds(100), std::nullopt},
      {"launch timeout", seconds(60), milliseconds(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Context::Background(), c.ctx_timeout);
    ProcessSpec launch;
    launch.program = "sleep";
    launch.args = {"30"};
    launch.timeout = c.spec_timeout;
    auto start = Clock::now();
    auto r = core::Run(ctx, launch);
    cancel();
    // Ten seconds is far below the 30 the child would sleep, so passing shows it was killed rather
    // than left to finish.
    EXPECT_LT(Clock::now() - start, seconds(10));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error.Text(), "signal: killed");
    // Either way the error reads as the SIGKILL exit yet still matches DeadlineExceeded, so a
    // caller can tell a time limit from other deaths.
    EXPECT_TRUE(ErrorIs(r.error, DeadlineExceeded()));
    ASSERT_NE(ErrorAs<ExitError>(r.error), nullptr);
    EXPECT_EQ(r.status.signal, SIGKILL);
    EXPECT_TRUE(NoChildrenLeft());
  }
}

TEST_F(ProcessTest, CancellingTheContextKillsTheChild) {
  std::string fifo = (dir_ / "ready").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels once the child says it is running (opening a FIFO blocks until
  // the other side opens it).
  std::thread canceller([&, cancel = cancel] {
    // Opening the FIFO for reading blocks until the child opens it for writing, so cancel runs
    // only after the child is up.
    std::ifstream in(fifo);
    std::string line;
    std::getline(in, line);
    cancel();
  });
  auto start = Clock::now();
  // exec makes sleep take the shell's place, so the killed process is the very child Run waits
  // for.
  auto r = core::Run(ctx, Sh("echo up > '" + fifo + "'; exec sleep 30"));
  canceller.join();
  EXPECT_LT(Clock::now() - start, seconds(10));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Text(), "signal: killed");
  EXPECT_TRUE(ErrorIs(r.error, Canceled()));
  // Cancellation and a deadline are kept apart: a cancelled context matches Canceled but not
  // DeadlineExceeded.
  EXPECT_FALSE(ErrorIs(r.error, DeadlineExceeded()));
  EXPECT_TRUE(NoChildrenLeft());
}

TEST_F(ProcessTest, AContextAlreadyCancelledStartsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before Run is called; the absent marker file afterwards proves the script never ran.
  cancel();
  auto marker = dir_ / "ran";
  auto r = core::Run(ctx, Sh("touch '" + marker.string() + "'"));
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(ErrorIs(r.error, Canceled()));
  EXPECT_FALSE(fs::exists(marker));
}

// Megabytes in and out at once: a loop that served one stream at a time
// would block on a full pipe.
TEST_F(ProcessTest, LargeStreamsFlowBothWaysWithoutDeadlock) {
  constexpr size_t kSize = 8 << 20;
  std::string input(kSize, '\0');
  // Multiplying by 31 modulo 251 gives a byte pattern that repeats out of step with power-of-two
  // block sizes, so a lost, doubled or reordered chunk shows up in the comparison.
  for (size_t i = 0; i < kSize; ++i) input[i] = static_cast<char>(i * 31 % 251);
  // The background head fills stderr while cat echoes stdin to stdout and wait holds the shell
  // until head is done; all three streams must be served at once to finish.
  ProcessSpec launch = Sh("head -c " + std::to_string(kSize) + " /dev/zero >&2 & cat; wait");
  launch.stdin_mode = InputMode::kBytes;
  launch.stdin_data = input;
  auto r = core::Run(Context::Background(), launch);
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.out.size(), kSize);
  EXPECT_TRUE(r.out == input);
  EXPECT_EQ(r.err.size(), kSize);
  EXPECT_EQ(r.err.find_first_not_of('\0'), std::string::npos);
}

// A child that ignores its input and exits must neither hang us nor kill us
// with SIGPIPE.
TEST_F(ProcessTest, ChildThatDoesNotReadItsInput) {
  ProcessSpec launch = Sh("head -c 1000000 /dev/zero; exit 0");
  launch.stdin_mode = InputMode::kBytes;
  // Eight megabytes is more than a pipe holds, so writing cannot finish before the child exits;
  // Run must then stop writing without reporting an error.
  launch.stdin_data.assign(8 << 20, 'x');
  auto r = core::Run(Context::Background(), launch);
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.out.size(), 1000000u);
}

TEST_F(ProcessTest, InputModes) {
  ProcessSpec null_in = Sh("cat");
  // With no input mode set, cat reaches end of input at once and prints nothing.
  auto r = core::Run(Context::Background(), null_in);
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.out, "");

  ProcessSpec bytes = Sh("cat");
  bytes.stdin_mode = InputMode::kBytes;
  // Built with an explicit length of 4 so the embedded NUL byte survives; cat must echo all four
  // bytes unchanged.
  bytes.stdin_data = std::string("a\0b\n", 4);
  r = core::Run(Context::Background(), bytes);
  EXPECT_EQ(r.out, bytes.stdin_data);

  ProcessSpec empty = Sh("cat");
  empty.stdin_mode = InputMode::kBytes;
  // kBytes with empty data behaves like no input: the pipe is closed at once.
  r = core::Run(Context::Background(), empty);
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.out, "");
}

TEST_F(ProcessTest, MissingProgramInPath) {
  ProcessSpec launch;
  // A name without a slash is searched for in PATH, and a failed search reports ENOENT in the
  // shell's wording.
  launch.program = "pelmisto-no-such-program";
  auto r = core::Run(Context::Background(), launch);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Text(), "exec: \"pelmisto-no-such-program\": executable file not found in $PATH");
  const auto* start = ErrorAs<StartError>(r.error);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->code, ENOENT);
  EXPECT_EQ(ErrorAs<ExitError>(r.error), nullptr);

  // Discard modes are set because Child::Start refuses capture modes, as PipeModesBelongToChild
  // shows, and must fail here only for the missing program.
  launch.stdout_mode = OutputMode::kDiscard;
  launch.stderr_mode = OutputMode::kDiscard;
  auto child = Child::Start(launch);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().Text(), r.error.Text());
}

TEST_F(ProcessTest, StartFailuresOfAGivenPath) {
  // Readable but lacking any execute bit, so exec fails with EACCES.
  std::string plain = WriteFile("plain", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  // Executable, but its bytes are no format the kernel can run and it has no #! line, so exec
  // fails with ENOEXEC.
  std::string no_interpreter = WriteFile("garbage", "\x7f\x45LF-not-really", fs::perms::owner_all);
  struct Case {
    std::string program;
    int code;
    std::string text;
  } cases[] = {
      {"/nonexistent/prog", ENOENT, "fork/exec /nonexistent/prog: No such file or directory"},
      {plain, EACCES, "fork/exec " + plain + ": Permission denied"},
      {no_interpreter, ENOEXEC, "fork/exec " + no_interpreter + ": Exec format error"},
      {dir_.string() + "/", EACCES, "fork/exec " + dir_.string() + "/: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ProcessSpec launch;
    launch.program = c.program;
    auto r = core::Run(Context::Background(), launch);
    ASSERT_TRUE(r.error);
    // A program given as a path is run directly without a PATH search, and its failure text starts
    // with "fork/exec".
    EXPECT_EQ(r.error.Text(), c.text);
    const auto* start = ErrorAs<StartError>(r.error);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->code, c.code);
  }
}

TEST_F(ProcessTest, MissingWorkingDirectoryIsAStartError) {
  std::string missing = (dir_ / "gone").string();
  ProcessSpec launch = Sh("pwd");
  launch.dir = missing;
  auto r = core::Run(Context::Background(), launch);
  ASSERT_TRUE(r.error);
  // A missing working directory fails the start rather than the run, and the message names chdir
  // and the path.
  EXPECT_EQ(r.error.Text(), "chdir " + missing + ": No such file or directory");
  const auto* start = ErrorAs<StartError>(r.error);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->code, ENOENT);

  // A regular file used as the working directory gives ENOTDIR instead of ENOENT.
  launch.dir = WriteFile("file", "", fs::perms::owner_read);
  r = core::Run(Context::Background(), launch);
  ASSERT_NE(ErrorAs<StartError>(r.error), nullptr);
  EXPECT_EQ(ErrorAs<StartError>(r.error)->code, ENOTDIR);
}

TEST_F(ProcessTest, WorkingDirectoryIsHonoured) {
  ProcessSpec launch = Sh("pwd");
  launch.dir = dir_.string();
  auto r = core::Run(Context::Background(), launch);
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.out, dir_.string() + "\n");
}

TEST_F(ProcessTest, GivenEnvironmentReplacesOurs) {
  ASSERT_EQ(::setenv("PELMISTO_PROCESS_TEST", "inherited", 1), 0);
  ProcessSpec launch = Sh("printf '%s|%s' \"${PELMISTO_PROCESS_TEST-unset}\" \"${ONLY-unset}\"");
  auto r = core::Run(Context::Background(), launch);
  // Without env the child inherits this process's environment.
  EXPECT_EQ(r.out, "inherited|unset");

  launch.env = std::vector<std::string>{"ONLY=given"};
  r = core::Run(Context::Background(), launch);
  // A given env replaces the whole environment rather than adding to it, so the inherited variable
  // is gone.
  EXPECT_EQ(r.out, "unset|given");
  ::unsetenv("PELMISTO_PROCESS_TEST");
}

TEST_F(ProcessTest, OutputModes) {
  std::string log = (dir_ / "log").string();
  ProcessSpec launch = Sh("echo out-$0; echo err-$0 >&2");
  launch.stdout_mode = OutputMode::kFile;
  launch.stdout_path = log;
  launch.stderr_mode = OutputMode::kFile;
  launch.stderr_path = log;
  // With sh -c the first argument after the script becomes $0, so this run writes out-one and
  // err-one.
  launch.args.push_back("one");
  auto r = core::Run(Context::Background(), launch);
  EXPECT_FALSE(r.error) << r.error.Text();
  launch.args.back() = "two";
  r = core::Run(Context::Background(), launch);
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.out, "");
  // Both runs sent both streams to the same path and all four lines remain in order, so a file
  // target is appended to, not truncated.
  EXPECT_EQ(*ReadFile(log), "out-one\nerr-one\nout-two\nerr-two\n");
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The log created by the first run has mode 0600, readable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  launch.stdout_mode = OutputMode::kDiscard;
  launch.stderr_mode = OutputMode::kCapture;
  r = core::Run(Context::Background(), launch);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "err-two\n");

  // A file target whose parent folder is missing fails the start, and the message names open and
  // the path.
  launch.stderr_path = (dir_ / "no-dir" / "log").string();
  launch.stderr_mode = OutputMode::kFile;
  r = core::Run(Context::Background(), launch);
  ASSERT_NE(ErrorAs<StartError>(r.error), nullptr);
  EXPECT_EQ(r.error.Text(), "open " + launch.stderr_path + ": No such file or directory");
}

TEST_F(ProcessTest, PipeModesBelongToChild) {
  ProcessSpec launch = Sh("true");
  launch.stdout_mode = OutputMode::kPipe;
  // Run owns the child's streams, so it rejects pipe modes that would hand them to the caller.
  EXPECT_TRUE(core::Run(Context::Background(), launch).error);
  launch.stdout_mode = OutputMode::kCapture;
  // Child::Start has no collector of its own, so it rejects capture modes.
  EXPECT_FALSE(Child::Start(launch).ok());
}

// The child cannot see a descriptor of ours, even one without close-on-exec,
// nor the pipes and descriptors the process module uses itself.
TEST_F(ProcessTest, DescriptorsDoNotLeakIntoChildren) {
  // F_DUPFD copies stderr to the lowest free descriptor from 100 up without close-on-exec, so only
  // the child-side setup can keep it from the shell.
  int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 100);  // no close-on-exec
  ASSERT_GE(leaked, 100);
  // Lists the shell's descriptors; the glob itself holds one open directory.
  ProcessSpec launch = Sh("for f in /proc/$$/fd/*; do echo \"${f##*/}\"; done");
  launch.stdin_mode = InputMode::kBytes;
  launch.stdin_data = "unused";
  auto r = core::Run(Context::Background(), launch);
  ::close(leaked);
  EXPECT_FALSE(r.error) << r.error.Text();
  std::istringstream lines(r.out);
  std::vector<int> fds;
  for (std::string line; std::getline(lines, line);) fds.push_back(std::stoi(line));
  std::sort(fds.begin(), fds.end());
  ASSERT_GE(fds.size(), 3u);
  // Beyond 0, 1 and 2, at most one extra descriptor may appear: the directory the glob holds open.
  // The stdin data pipe, the output pipes and the duplicate must all be absent.
  EXPECT_EQ(std::vector<int>(fds.begin(), fds.begin() + 3), (std::vector<int>{0, 1, 2}));
  EXPECT_LE(fds.size(), 4u) << r.out;
  EXPECT_EQ(std::count(fds.begin(), fds.end(), leaked), 0);
}

TEST(LookPath, SearchesLikeAShell) {
  std::string tmpl = (fs::temp_directory_path() / "pelmisto-lookpath-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path root = fs::canonical(tmpl);
  for (const char* d : {"a", "b", "c"}) fs::create_directory(root / d);
  std::ofstream(root / "a" / "tool") << "#!/bin/sh\n";  // not executable
  fs::create_directory(root / "b" / "tool");            // a directory
  // Of the three folders, a holds a non-executable file and b a directory of the same name; only c
  // holds a runnable tool, so a search must skip the first two.
  std::ofstream(root / "c" / "tool") << "#!/bin/sh\n";
  fs::permissions(root / "c" / "tool", fs::perms::owner_all);
  std::string a = (root / "a").string(), b = (root / "b").string(), c = (root / "c").string();

  struct Case {
    std::string path;
    std::string want;  // empty: not found
  } cases[] = {
      {a + ":" + b + ":" + c, c + "/tool"},
      {a + ":" + b, ""},
      {"", ""},
      {a + "::" + c, c + "/tool"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.path);
    auto got = LookPath("tool", cs.path);
    if (cs.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), "exec: \"tool\": executable file not found in $PATH");
      ASSERT_NE(ErrorAs<StartError>(got.error()), nullptr);
      EXPECT_EQ(ErrorAs<StartError>(got.error())->code, ENOENT);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, cs.want);
    }
  }

  // Empty and relative elements are never searched, so a program in the
  // current directory cannot stand in for the one on PATH.
  auto cwd = fs::current_path();
  fs::current_path(root);
  // With the current directory at root, each of these PATHs would find root/c/tool if an empty or
  // relative element were searched; every one must fail.
  for (const std::string& path : std::vector<std::string>{":" + a, a + "::" + b, a + ":", "c", "./c", "c:" + a}) {
    auto got = LookPath("tool", path);
    EXPECT_FALSE(got.ok()) << path << " found " << (got.ok() ? *got : "");
  }
  auto later = LookPath("tool", "c:" + c);
  // A relative element before an absolute one is skipped, not fatal: the search goes on to c.
  EXPECT_TRUE(later.ok() && *later == c + "/tool");
  // The working directory is restored before the later checks, which use absolute paths.
  fs::current_path(cwd);

  // A name containing a slash is checked as it stands, so an empty PATH does not matter.
  auto direct = LookPath(c + "/tool", std::string_view(""));
  EXPECT_TRUE(direct.ok() && *direct == c + "/tool");
  auto not_exec = LookPath(a + "/tool");
  ASSERT_FALSE(not_exec.ok());
  // A path named directly that cannot be run reports Permission denied, not a failed search.
  EXPECT_EQ(not_exec.error().Text(), "exec: \"" + a + "/tool\": Permission denied");
  EXPECT_TRUE(LookPath("sh").ok());
  fs::remove_all(root);
}

TEST_F(ProcessTest, ChildPipesTalkBothWays) {
  ProcessSpec launch = Sh("while read line; do echo \"got $line\"; done; echo bye >&2");
  launch.stdin_mode = InputMode::kPipe;
  launch.stdout_mode = OutputMode::kPipe;
  launch.stderr_mode = OutputMode::kPipe;
  auto started = Child::Start(launch);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto& child = **started;
  EXPECT_GT(child.Pid(), 0);
  // WriteStdin returns an error value, false when the write succeeded.
  ASSERT_FALSE(child.WriteStdin("one\n"));
  // Read the answer before closing stdin: the child is still running.
  std::string out;
  char buf[64];
  while (out.find('\n') == std::string::npos) {
    ssize_t n = ::read(child.StdoutFd(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(out, "got one\n");
  // An empty TryWait means the child has not ended; it is still waiting for more input.
  EXPECT_FALSE(child.TryWait().has_value());
  child.CloseStdin();
  // CloseStdin also sets the descriptor to -1.
  EXPECT_EQ(child.StdinFd(), -1);
  std::string err;
  // Read until end of file, which comes once the child has exited and its stderr write end is
  // closed.
  for (ssize_t n; (n = ::read(child.StderrFd(), buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(err, "bye\n");
  ExitStatus status = child.Wait();
  EXPECT_TRUE(status.Success()) << status.Text();
  // After Wait, TryWait gives the same status without blocking.
  EXPECT_TRUE(child.TryWait()->Success());
  // A write after stdin was closed fails.
  EXPECT_TRUE(child.WriteStdin("late"));
}

TEST_F(ProcessTest, WriteToAChildThatStoppedReadingIsAnError) {
  ProcessSpec launch = Sh("exec 0<&-; echo closed");
  launch.stdin_mode = InputMode::kPipe;
  launch.stdout_mode = OutputMode::kPipe;
  launch.stderr_mode = OutputMode::kInherit;
  auto child = Child::Start(launch);
  ASSERT_TRUE(child.ok());
  char buf[16];
  // The child prints only after closing its stdin, so once this read succeeds no reader is left on
  // the pipe.
  ASSERT_GT(::read((*child)->StdoutFd(), buf, sizeof buf), 0);  // stdin is closed by now
  std::string big(1 << 20, 'x');
  Error e = (*child)->WriteStdin(big);
  ASSERT_TRUE(e);
  // The write fails with EPIPE as an error value, and this process is not killed by SIGPIPE.
  EXPECT_EQ(e.Text(), "write stdin: Broken pipe");
  EXPECT_TRUE((*child)->Wait().Success());
}

TEST_F(ProcessTest, SignalAfterWaitIsHarmless) {
  ProcessSpec launch;
  launch.program = "sleep";
  launch.args = {"30"};
  launch.stdout_mode = OutputMode::kDiscard;
  launch.stderr_mode = OutputMode::kDiscard;
  auto child = Child::Start(launch);
  ASSERT_TRUE(child.ok());
  // Signal returns an error value, false when the signal was sent.
  EXPECT_FALSE((*child)->Signal(SIGTERM));
  ExitStatus status = (*child)->Wait();
  EXPECT_EQ(status.Text(), "signal: terminated");
  // Signalling again after the child was reaped still returns no error, and a second Wait repeats
  // the status it already gave.
  EXPECT_FALSE((*child)->Signal(SIGKILL));
  EXPECT_EQ((*child)->Wait().Text(), "signal: terminated");
}

// One thread waits while another signals, as a transport does on shutdown.
TEST_F(ProcessTest, SignalAndWaitFromDifferentThreads) {
  ProcessSpec launch;
  launch.program = "sleep";
  launch.args = {"30"};
  launch.stdout_mode = OutputMode::kDiscard;
  launch.stderr_mode = OutputMode::kDiscard;
  auto child = Child::Start(launch);
  ASSERT_TRUE(child.ok());
  ExitStatus waited;
  // Wait blocks in one thread while TryWait polls in another and the main thread kills; all must
  // agree on one end.
  std::thread waiter([&] { waited = (*child)->Wait(); });
  std::thread poller([&] {
    while (!(*child)->TryWait()) {
      (void)(*child)->Signal(0);
    }
  });
  EXPECT_FALSE((*child)->Signal(SIGKILL));
  waiter.join();
  poller.join();
  EXPECT_EQ(waited.Text(), "signal: killed");
  // After the child is reaped, further signals still return no error.
  EXPECT_FALSE((*child)->Signal(SIGKILL));
}

TEST_F(ProcessTest, DroppingAChildKillsAndReapsIt) {
  ProcessSpec launch;
  launch.program = "sleep";
  launch.args = {"30"};
  launch.stdin_mode = InputMode::kPipe;
  launch.stdout_mode = OutputMode::kPipe;
  launch.stderr_mode = OutputMode::kPipe;
  auto start = Clock::now();
  {
    auto child = Child::Start(launch);
    ASSERT_TRUE(child.ok());
  }
  EXPECT_LT(Clock::now() - start, seconds(10));
  EXPECT_TRUE(NoChildrenLeft());
}

}  // namespace
}  // namespace pelmisto::core
