/*
 * Tests that package-manager detection and parent-process lookup work on real processes. Path
 * matching is checked against a table of install paths. Copies of the probe program are placed in
 * temporary folders, some reached through symbolic links, and run through core::Run so that their
 * printed output can be compared. Process names are checked against a shell parent, against
 * concurrent callers and against a deliberately long executable name.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cli/utils/package_manager.h"
#include "cli/utils/process.h"
#include "core/platform_process_info.h"
#include "core/process.h"

namespace pelmisto::cli::utils {
namespace {

namespace fs = std::filesystem;

// These cases show the matching rules. A pnpm path that also holds node_modules gives pnpm, so
// pnpm is checked first. "PNPM" matches regardless of case. "node_modules" counts anywhere in a
// name, but "npmish" and "yarnish" do not count as npm or yarn.
TEST(PackageManagerFromPathTest, FragmentsAreTestedInOrderWithoutRegardToCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/local/lib/node_modules/pelmisto/bin/pelmisto", "npm"},
      {"/Users/u/Library/pnpm/global/5/node_modules/pelmisto/bin/pelmisto", "pnpm"},
      {"/Users/u/.local/share/PNPM/pelmisto", "pnpm"},
      {"/Users/u/.config/yarn/global/node_modules/pelmisto/bin/pelmisto", "yarn"},
      {"/Users/u/.yarn/bin/pelmisto", "yarn"},
      {"C:\\Users\\u\\AppData\\Roaming\\npm\\pelmisto.exe", "npm"},
      {"C:\\Users\\u\\AppData\\Local\\Yarn\\bin\\pelmisto.exe", "yarn"},
      {"/opt/npm/pelmisto", "npm"},
      {"/home/u/src/my-node_modules-copy/pelmisto", "npm"},
      {"/home/u/src/pelmisto/build/pelmisto", "unknown"},
      {"/home/u/npmish/yarnish/pelmisto", "unknown"},
      {"", "unknown"},
  };
  // The path is streamed after a failure so that the failing row can be told apart.
  for (const auto& [path, manager] : cases) EXPECT_EQ(detectPackageManagerFromPath(path), manager) << path;
}

// Runs the probe program at `path` with `arg` and returns its output.
std::string probe(const std::string& path, const std::string& arg = "") {
  core::ProcessSpec launch;
  launch.program = path;
  if (!arg.empty()) launch.args = {arg};
  auto res = core::Run(core::Context::Background(), launch);
  // A failed launch reports both the error text and the child's stderr, then still returns
  // whatever stdout holds.
  EXPECT_FALSE(res.error) << res.error.Text() << res.err;
  return res.out;
}

class InstalledCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temp folder is made canonical because the probe prints its resolved path. If the temp
    // directory were reached through a link, the expected strings would not match. The pid in the
    // name keeps parallel runs apart.
    root_ = fs::canonical(fs::temp_directory_path()) / ("pelmisto-install-" + std::to_string(::getpid()));
    // Clears anything left by an earlier run that had the same pid.
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
  }
  void TearDown() override { fs::remove_all(root_); }
  // A copy of the probe at `rel` under the test folder.
  fs::path install(const std::string& rel) {
    fs::path target = root_ / rel;
    fs::create_directories(target.parent_path());
    // Each call copies the built probe. The copy fails if the target already exists, so each rel
    // may be installed once per test.
    fs::copy_file(PACKAGE_MANAGER_PROBE, target);
    return target;
  }
  fs::path root_;
};

// Running the probe through the link must print the link's target. This shows detection follows
// links before matching.
TEST_F(InstalledCopyTest, ALinkIntoAGlobalNodeModulesFolderReportsNpmAndTheTarget) {
  fs::path target = install("lib/node_modules/pelmisto/bin/pelmisto");
  fs::create_symlink(target, root_ / "bin" / "pelmisto");
  EXPECT_EQ(probe((root_ / "bin" / "pelmisto").string()), target.string() + "\nnpm\n");
}

// The resolved path holds both pnpm and node_modules, and pnpm is the one reported.
TEST_F(InstalledCopyTest, APnpmStoreWinsOverNodeModules) {
  fs::path target = install("pnpm/global/5/node_modules/pelmisto/bin/pelmisto");
  EXPECT_EQ(probe(target.string()), target.string() + "\npnpm\n");
}

// The link's own name holds "node_modules", yet the result is unknown, because only the resolved
// target's path is matched.
TEST_F(InstalledCopyTest, AnOrdinaryFolderIsUnknown) {
  fs::path target = install("src/build/pelmisto");
  fs::create_symlink(target, root_ / "bin" / "node_modules-looking-link");
  EXPECT_EQ(probe((root_ / "bin" / "node_modules-looking-link").string()), target.string() + "\nunknown\n");
}

TEST(ParentProcessTest, IsTheStartingProgramsName) {
  fs::path shell = "/bin/sh";
  core::ProcessSpec launch;
  launch.program = shell.string();
  // The sh -c form makes "$0" the probe path, so the shell starts the probe with the argument
  // "parent".
  launch.args = {"-c", std::string("\"$0\" parent; true"), PACKAGE_MANAGER_PROBE};
  auto res = core::Run(core::Context::Background(), launch);
  ASSERT_FALSE(res.error) << res.error.Text() << res.err;
  // The probe's parent is the shell (which stays, because of "; true").
  auto name = res.out;
  // /bin/sh may be any of these shells, so each of their names is accepted.
  EXPECT_TRUE(name == "sh\n" || name == "dash\n" || name == "bash\n") << name;
}

TEST(ParentProcessTest, ComputedOnceForAllThreads) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  // Eight threads race on the first call, and each must see the same name.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = GetParentProcess(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  // Equal addresses show that one stored string is returned rather than a fresh lookup each time.
  EXPECT_EQ(&GetParentProcess(), &GetParentProcess());
  auto direct = core::ProcessName(core::Context::Background(), ::getppid());
  // When the name lookup of getppid fails, GetParentProcess is expected to give "unknown".
  EXPECT_EQ(seen.front(), direct.ok() ? *direct : "unknown");
}

TEST(ProcessNameTest, LongNamesKeepAtLeastWhatTheSystemKeepsAndMissingProcessesFail) {
  fs::path dir = fs::canonical(fs::temp_directory_path()) / ("pelmisto-pname-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string long_name = "a-rather-long-program-name";
  fs::copy_file("/bin/sleep", dir / long_name);
  core::ProcessSpec launch;
  launch.program = (dir / long_name).string();
  launch.args = {"30"};
  launch.stdout_mode = core::OutputMode::kDiscard;
  launch.stderr_mode = core::OutputMode::kDiscard;
  auto child = core::Child::Start(launch);
  ASSERT_TRUE(child.ok()) << child.error().Text();
  // The name is read while the child still runs; the child is then killed and waited on.
  auto name = core::ProcessName(core::Context::Background(), (*child)->Pid());
  (*child)->Signal(SIGKILL);
  (*child)->Wait();
  // The folder is removed before the assertions, so a failing ASSERT leaves nothing behind.
  fs::remove_all(dir);
  ASSERT_TRUE(name.ok()) << name.error().Text();
  // The system may shorten long process names, but at least 15 bytes must survive.
  EXPECT_GE(name->size(), 15u);
  // Whatever is returned must be a prefix of the real name.
  EXPECT_EQ(long_name.compare(0, name->size(), *name), 0) << *name;

  // This pid is assumed to belong to no process, so the lookup must fail.
  EXPECT_FALSE(core::ProcessName(core::Context::Background(), 0x3ffffff0).ok());
}

}  // namespace
}  // namespace pelmisto::cli::utils
