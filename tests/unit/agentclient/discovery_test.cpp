/*
 * Checks how the agent program is located and what the failure looks like when it is not found.
 * The Discovery fixture points PATH and HOME at fresh, empty temporary directories, so each test
 * controls every place that is searched. FindCLI looks through the absolute PATH entries first and
 * then through the getCommonCLILocations list in order, accepting a non-directory file with some
 * execute bit. When nothing is found, the error text depends on whether an executable node is
 * reachable through an absolute PATH entry. A separate test covers ValidateWorkingDirectory's
 * success case and its three kinds of error.
 */
#include "agentclient/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentclient/errors.h"
#include "test_env.h"

namespace pelmisto::agentclient {
namespace {

using testing_env::ScopedEnv;
using testing_env::TempDir;

// The tests compare only the path that FindCLI returns, so any small executable file will do.
constexpr const char* kScript = "#!/bin/sh\nexit 0\n";

// The fixed locations outside the home directory must not exist here, or
// the tests could not tell where a program was found.
bool systemLocationsAbsent() {
  // These are the absolute entries of getCommonCLILocations; every other entry lies under HOME,
  // which the fixture replaces.
  for (const char* p : {"/usr/local/bin/claude", "/opt/homebrew/bin/claude", "/usr/local/homebrew/bin/claude"}) {
    if (std::filesystem::exists(p)) return false;
  }
  return true;
}

// A temporary PATH and HOME, each an empty directory at first.
class Discovery : public testing::Test {
 protected:
  void SetUp() override {
    // A program in one of these locations could be returned in place of the files the tests write,
    // so the test is skipped rather than failed.
    if (!systemLocationsAbsent()) GTEST_SKIP() << "a claude program is installed in a system location";
    // PATH holds only bin_, so no node is reachable through it either, which is why
    // NotFoundWithoutNode gets the message for a missing Node.js.
    env_.Set("PATH", bin_.Path());
    env_.Set("HOME", home_.Path());
  }
  TempDir bin_;
  TempDir home_;
  // Members are destroyed in reverse order, so PATH and HOME are restored before the temporary
  // directories are removed.
  ScopedEnv env_;
};

TEST_F(Discovery, FixedLocationsUnderHomeInOrder) {
  const std::string& h = home_.Path();
  EXPECT_THAT(getCommonCLILocations(),
              testing::ElementsAre(h + "/.npm-global/bin/claude", "/usr/local/bin/claude", h + "/.local/bin/claude",
                                   h + "/node_modules/.bin/claude", h + "/.yarn/bin/claude", "/opt/homebrew/bin/claude",
                                   "/usr/local/homebrew/bin/claude"));
  // For HOME "h/sub/../", the first entry must still be "h/.npm-global/bin/claude", so HOME is
  // normalised before it is joined to the entry.
  env_.Set("HOME", h + "/sub/../");
  EXPECT_EQ(getCommonCLILocations()[0], h + "/.npm-global/bin/claude");
}

TEST_F(Discovery, ProgramOnPathWinsOverFixedLocations) {
  // The file on PATH wins even though .npm-global is the first fixed location and also holds an
  // executable.
  std::string on_path = bin_.Write("claude", kScript, 0755);
  home_.Write(".npm-global/bin/claude", kScript, 0755);
  auto found = FindCLI();
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, on_path);
}

TEST_F(Discovery, NonExecutableOnPathIsNotFound) {
  // Mode 0644 has no execute bit, so the PATH entry is skipped. The first and second fixed
  // locations are absent, so .local, the third, is found; owner execute alone is enough.
  bin_.Write("claude", kScript, 0644);
  std::string local = home_.Write(".local/bin/claude", kScript, 0700);
  auto found = FindCLI();
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, local);
}

// Changes the current directory and restores it at the end.
class ScopedChdir {
 public:
  // The old directory is captured before the change, so the destructor can always return to it.
  explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(old_); }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::filesystem::path old_;
};

// A program in the current directory (say, a working tree under review) is
// never started through a relative PATH entry; absolute entries after it are
// still searched, and the path found is clean.
TEST_F(Discovery, RelativePathEntriesAreNotSearched) {
  TempDir cwd;
  cwd.Write("claude", kScript, 0755);
  cwd.Write("bin/claude", kScript, 0755);
  ScopedChdir in_cwd(cwd.Path());
  std::string later = bin_.Write("claude", kScript, 0755);
  struct Case {
    std::string path;
    std::string want;  // empty: not found on PATH
  };
  // The first four cases pair relative or empty entries, which would reach cwd, with an absolute
  // entry; three of them give bin_ in an unnormalised form, and the result must still equal
  // `later` exactly. The last two cases hold only relative entries, so the search fails.
  std::vector<Case> cases = {
      {".:" + bin_.Path(), later},
      {":" + bin_.Path(), later},
      {"bin:" + bin_.Path() + "/", later},
      {bin_.Path() + "/../" + std::filesystem::path(bin_.Path()).filename().string() + "::", later},
      {".", ""},
      {"bin:", ""},
  };
  for (const auto& c : cases) {
    env_.Set("PATH", c.path);
    auto found = FindCLI();
    if (c.want.empty()) {
      EXPECT_TRUE(AsCLINotFoundError(found.error())) << c.path;
    } else {
      ASSERT_TRUE(found) << c.path;
      EXPECT_EQ(*found, c.want) << c.path;
    }
  }

  // A relative "node" does not count either.
  cwd.Write("node", kScript, 0755);
  // Removing `later` leaves no program on PATH. With "." skipped, the node in cwd is not seen
  // either.
  std::filesystem::remove(later);
  env_.Set("PATH", ".:" + bin_.Path());
  auto found = FindCLI();
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().Text(), testing::StartsWith("Claude Code requires Node.js"));
}

TEST_F(Discovery, DirectoryOrFileWithoutExecuteBitIsPassedOver) {
  home_.Mkdir(".npm-global/bin/claude");
  home_.Write(".local/bin/claude", kScript, 0644);
  // Walking the fixed order: the directory is passed over, /usr/local/bin is absent, the 0644 and
  // 0600 files lack an execute bit, and .yarn is the first that is accepted.
  std::string yarn = home_.Write(".yarn/bin/claude", kScript, 0001);  // execute for others only is enough
  home_.Write("node_modules/.bin/claude", kScript, 0600);
  auto found = FindCLI();
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, yarn);
}

TEST_F(Discovery, NotFoundWithoutNode) {
  auto found = FindCLI();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(),
            "Claude Code requires Node.js, which is not installed.\n\n"
            "Install Node.js from: https://nodejs.org/\n\n"
            "After installing Node.js, install Claude Code:\n"
            "  npm install -g @anthropic-ai/claude-code");
  auto typed = AsCLINotFoundError(found.error());
  ASSERT_TRUE(typed);
  // A search that finds nothing reports no path.
  EXPECT_EQ(typed->Path, "");
}

TEST_F(Discovery, NotFoundWithNodeOnPath) {
  // A node on PATH switches the error to the "not found" text, while it stays a CLINotFoundError.
  bin_.Write("node", kScript, 0755);
  auto found = FindCLI();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(),
            "Claude Code not found. Install with:\n"
            "  npm install -g @anthropic-ai/claude-code\n\n"
            "If already installed locally, try:\n"
            "  export PATH=\"$HOME/node_modules/.bin:$PATH\"\n\n"
            "Or specify the path when creating client");
  EXPECT_EQ(AsCLINotFoundError(found.error())->Type(), "cli_not_found_error");
}

TEST(WorkingDirectory, AcceptsEmptyAndDirectoriesRejectsTheRest) {
  TempDir dir;
  // A falsy Error means the path is accepted: the empty path, a directory, or a symlink to one.
  EXPECT_FALSE(ValidateWorkingDirectory(""));
  EXPECT_FALSE(ValidateWorkingDirectory(dir.Path()));
  std::filesystem::create_directory_symlink(dir.Path(), dir.Path() + "/link");
  EXPECT_FALSE(ValidateWorkingDirectory(dir.Path() + "/link"));

  std::string file = dir.Write("f.txt", "x");
  // A path that exists but is not a directory gives a ConnectionError without a cause.
  core::Error not_dir = ValidateWorkingDirectory(file);
  EXPECT_EQ(not_dir.Text(), "working directory path is not a directory: " + file);
  ASSERT_NE(core::ErrorAs<ConnectionError>(not_dir), nullptr);
  EXPECT_FALSE(not_dir.Cause());

  std::string missing = dir.Path() + "/missing";
  // A missing path gives a ConnectionError whose cause text, which names the path, follows the
  // message after ": ".
  core::Error gone = ValidateWorkingDirectory(missing);
  ASSERT_TRUE(gone.Cause());
  EXPECT_EQ(gone.Text(), "working directory does not exist: " + missing + ": " + gone.Cause().Text());
  EXPECT_THAT(gone.Cause().Text(), testing::HasSubstr(missing));
  EXPECT_EQ(core::ErrorAs<ConnectionError>(gone)->Type(), "connection_error");

  // A path beneath a regular file fails differently: it gets a generic prefix and is not a
  // ConnectionError.
  core::Error under_file = ValidateWorkingDirectory(file + "/sub");
  EXPECT_THAT(under_file.Text(), testing::StartsWith("failed to check working directory: "));
  EXPECT_EQ(core::ErrorAs<ConnectionError>(under_file), nullptr);
}

}  // namespace
}  // namespace pelmisto::agentclient
