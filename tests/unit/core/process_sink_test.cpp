// Run with its standard output handed to a sink as it arrives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/process.h"

namespace pelmisto::core {
namespace {

// A /bin/sh script as the child.
ProcessSpec Sh(std::string script) {
  ProcessSpec launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", std::move(script)};
  return launch;
}

TEST(RunSinkTest, EveryByteReachesTheSinkInOrderAndNothingIsCollected) {
  ProcessSpec launch = Sh("i=0; while [ $i -lt 40000 ]; do echo line-$i; i=$((i+1)); done; printf tail; echo oops >&2");
  std::string got;
  size_t pieces = 0;
  launch.stdout_sink = [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    got.append(piece);
    ++pieces;
  };
  auto r = core::Run(Context::Background(), launch);
  ASSERT_FALSE(r.error) << r.error.Text();
  std::string want;
  for (int i = 0; i < 40000; ++i) want += "line-" + std::to_string(i) + "\n";
  want += "tail";
  EXPECT_EQ(got, want);
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(RunSinkTest, AFailingChildKeepsItsErrorAndWhatItWrote) {
  ProcessSpec launch = Sh("echo partial; echo why >&2; exit 3");
  std::string got;
  launch.stdout_sink = [&](std::string_view piece) { got.append(piece); };
  auto r = core::Run(Context::Background(), launch);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Text(), "exit status 3");
  EXPECT_NE(ErrorAs<ExitError>(r.error), nullptr);
  EXPECT_EQ(got, "partial\n");
  EXPECT_EQ(r.err, "why\n");
}

// The sink sees the first line while the child still runs: the child goes on
// only once the sink answers through a FIFO.
TEST(RunSinkTest, OutputArrivesWhileTheChildStillRuns) {
  const auto dir = std::filesystem::temp_directory_path() / ("pelmisto-sink-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "answer").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ProcessSpec launch = Sh("echo first; read x < '" + fifo + "'; echo \"second $x\"");
  launch.timeout = std::chrono::seconds(20);  // a sink that saw nothing early would leave the child waiting
  std::string got;
  launch.stdout_sink = [&](std::string_view piece) {
    const bool answer = got.empty();
    got.append(piece);
    if (answer) std::ofstream(fifo) << "go\n";
  };
  auto r = core::Run(Context::Background(), launch);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(got, "first\nsecond go\n");
}

}  // namespace
}  // namespace pelmisto::core
