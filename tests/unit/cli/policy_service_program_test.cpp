// The stand-in policy service as a program, as tests of the built binary start it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/commands/policy_fetch.h"
#include "core/files.h"
#include "core/process.h"
#include "support/scoped_env.h"

namespace pelmisto::cli {
namespace {

namespace fs = std::filesystem;

// Reads the child's standard output up to the first newline.
std::string readLine(int fd) {
  // Reads one byte at a time so nothing past the newline is consumed. It also stops at end of file
  // or on a read error, returning what it has so far.
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(FakePolicyServiceProgram, ServesItsSeedUntilStdinCloses) {
  fs::path dir = fs::temp_directory_path() / ("pelmisto-fps-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "seed.json") << R"({"policies":[{"id":"a","name":"A","pmx_config":{ "policy" : {} }}]})";

  core::ProcessSpec launch;
  // PELMISTO_FAKES_DIR comes from the build and names the folder holding the built service.
  launch.program = PELMISTO_FAKES_DIR "/fake_policy_service";
  // The program reports its port both on stdout and in the port file, and the two are checked to
  // agree.
  launch.args = {"--token", "t0k", "--seed", (dir / "seed.json").string(), "--port-file", (dir / "port").string()};
  // A piped stdin keeps the service running; closing it later ends it.
  launch.stdin_mode = core::InputMode::kPipe;
  launch.stdout_mode = core::OutputMode::kPipe;
  launch.stderr_mode = core::OutputMode::kInherit;
  auto child = core::Child::Start(launch);
  ASSERT_TRUE(child.ok()) << child.error().Text();
  std::string port = readLine((*child)->StdoutFd());
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(*core::ReadFile((dir / "port").string()), port);

  test_support::ScopedEnv api("PELMISTO_API_URL", "http://127.0.0.1:" + port);
  auto got = fetchPolicies(core::Context::Background(), "t0k");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  // The seed's configuration keeps its spacing all the way through the program and the fetch.
  EXPECT_EQ((*got)[0].PMXConfig, R"({ "policy" : {} })");
  EXPECT_FALSE(fetchPolicies(core::Context::Background(), "wrong").ok());

  (*child)->CloseStdin();
  // After stdin closes, the service must exit with success.
  EXPECT_TRUE((*child)->Wait().Success());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelmisto::cli
