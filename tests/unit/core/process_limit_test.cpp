// The output limit of Run: a child (or something it started) that floods a
// collected stream is ended at the limit, and no more than the limit is held.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/process.h"
#include "support/process_table.h"
#include "support/temp_folder.h"

namespace pelmisto::core {
namespace {

using namespace std::chrono_literals;

constexpr size_t kLimit = size_t{1} << 20;

// A flood far past kLimit, yet finite, so that a run without a limit ends
// in bounded memory (and fails the test) instead of exhausting the machine.
const std::string kFlood = "head -c 50000000 /dev/zero";

TEST(OutputLimit, AFloodIsCutAtTheLimitAndFailsTheRun) {
  test_support::TempFolder dir("process-limit-test");
  const std::string helper = dir / "helper.pid";
  struct Case {
    std::string name;
    std::string script;
    ProcessGroup group;
    std::optional<Clock::duration> grace;
    std::string want;  // the run's error
    bool childKilled;  // the child still ran and was ended; else it had exited 0
  };
  const Case cases[] = {
      {"standard output", kFlood + "; exec sleep 300", ProcessGroup::kShared, std::nullopt,
       "standard output passed the limit of 1048576 bytes", true},
      {"standard error", kFlood + " >&2; exec sleep 300", ProcessGroup::kOwn, std::nullopt,
       "standard error passed the limit of 1048576 bytes", true},
      // What the child started floods the output it holds once the child
      // has ended and been reaped.
      {"a helper after the child ended", "(while kill -0 $$ 2>/dev/null; do sleep 0.01; done; " + kFlood + ") & exit 0",
       ProcessGroup::kShared, std::nullopt, "standard output passed the limit of 1048576 bytes", false},
      // The helper left the child's group, so only reading keeps it in check,
      // during a grace long enough for the whole flood.
      {"a helper outside the group during the grace",
       "setsid sh -c 'echo $$ > " + helper + "; while kill -0 $PPID 2>/dev/null; do sleep 0.01; done; exec " + kFlood +
           "' & while [ ! -s " + helper + " ]; do sleep 0.01; done; exit 0",
       ProcessGroup::kOwn, 60s, "standard output passed the limit of 1048576 bytes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(helper);
    ProcessSpec launch;
    launch.program = "/bin/sh";
    launch.args = {"-c", c.script};
    launch.group = c.group;
    launch.output_grace = c.grace;
    launch.output_limit = kLimit;
    // Bounds a run that would otherwise wait for the sleeping child.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    RunResult r = core::Run(ctx, launch);
    cancel();
    if (long pid = test_support::ReadPid(helper); pid > 0 && test_support::ProcessLives(pid))
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_EQ(r.error.Text(), c.want);
    EXPECT_EQ(ErrorAs<ExitError>(r.error), nullptr);
    EXPECT_LE(r.out.size(), kLimit);
    EXPECT_LE(r.err.size(), kLimit);
    if (c.childKilled) {
      EXPECT_EQ(r.status.signal, SIGKILL) << r.status.Text();
    } else {
      EXPECT_TRUE(r.status.Success()) << r.status.Text();
    }
  }
}

TEST(OutputLimit, OutputUpToTheLimitIsKeptWhole) {
  ProcessSpec launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"};
  launch.output_limit = kLimit;
  RunResult r = core::Run(Context::Background(), launch);
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.out.size(), kLimit);
  EXPECT_EQ(r.err.size(), kLimit);
}

TEST(OutputLimit, AStreamHandedToASinkIsNotHeldAndNotLimited) {
  ProcessSpec launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", "head -c 5000000 /dev/zero"};
  launch.output_limit = kLimit;
  size_t seen = 0;
  launch.stdout_sink = [&seen](std::string_view piece) { seen += piece.size(); };
  RunResult r = core::Run(Context::Background(), launch);
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(seen, 5000000u);
}

// A stream kept as an excerpt holds only its beginning and its end while the
// child writes, and the output limit still counts every byte of it.
TEST(OutputLimit, AStreamKeptAsAnExcerptHoldsItsBeginningAndEnd) {
  const std::string flood = "head -c 20000000 /dev/zero | tr '\\0' x";
  struct Case {
    std::string name;
    std::string script;
    std::string wantError;
    std::string wantErr;  // the excerpt
  };
  const Case cases[] = {
      {"short", "echo out; echo 'git: fatal' >&2; exit 3", "exit status 3", "git: fatal\n"},
      {"flooded", "echo out; { echo first; " + flood + "; echo; echo 'final error'; } >&2; exit 2", "exit status 2",
       "first\n" + std::string(506, 'x') + "... [19998995 bytes left out] ..." + std::string(499, 'x') +
           "\nfinal error\n"},
      {"past the limit", "echo out; " + flood + " >&2; exec sleep 300",
       "standard error passed the limit of 1048576 bytes",
       std::string(512, 'x') + "... [1047552 bytes left out] ..." + std::string(512, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec launch;
    launch.program = "/bin/sh";
    launch.args = {"-c", c.script};
    launch.group = ProcessGroup::kOwn;
    launch.stderr_keep = CaptureKeep::kExcerpt;
    if (c.name == "past the limit") launch.output_limit = kLimit;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    RunResult r = core::Run(ctx, launch);
    cancel();
    EXPECT_EQ(r.error.Text(), c.wantError);
    EXPECT_EQ(r.out, "out\n");
    ASSERT_LT(r.err.size(), 2048u) << r.err.substr(0, 2048);
    EXPECT_EQ(r.err, c.wantErr);
  }
}

}  // namespace
}  // namespace pelmisto::core
