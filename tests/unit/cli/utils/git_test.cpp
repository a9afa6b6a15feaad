/*
 * Tests the git helpers against real repositories built in a fresh temporary folder per test. A
 * private global git configuration is set through the environment, so results do not depend on the
 * machine's settings. The tests cover repository detection and root lookup, diffs before and after
 * the first commit, and a streamed diff that must parse exactly as GetDiff's whole text does at
 * many piece sizes. They also check the error texts for plain folders, missing folders, canceled
 * contexts, a missing git and a filter flooding its errors, plus branch names, the origin URL and
 * owner and name parsing. FakeGit puts a script named git first on PATH to produce answers the
 * real git cannot easily give.
 */
#include "cli/utils/git.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/process.h"
#include "pmx/diff_parser.h"

namespace pelmisto::cli::utils {
namespace {

namespace fs = std::filesystem;

// A temporary folder with a git configuration of its own, so the tests run
// the same on a fresh machine and never read the user's settings.
class GitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Named by pid, so concurrent runs of the suite do not share one configuration.
    config_dir_ = fs::temp_directory_path() / ("pelmisto-gitcfg-" + std::to_string(::getpid()));
    fs::create_directories(config_dir_);
    // The user identity lets commits succeed on a machine that has none, "main" is the unborn
    // branch name BranchNameOrHEADWhenDetached expects, and the advice setting quiets checkout
    // --detach.
    std::ofstream(config_dir_ / "gitconfig") << "[user]\n\tname = Test\n\temail = test@example.com\n"
                                             << "[init]\n\tdefaultBranch = main\n"
                                             << "[advice]\n\tdetachedHead = false\n";
    ::setenv("GIT_CONFIG_GLOBAL", (config_dir_ / "gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  static void TearDownTestSuite() { fs::remove_all(config_dir_); }

  void SetUp() override {
    // The temp path is made canonical so dir_ matches the path git prints for --show-toplevel,
    // which RootIsFoundFromASubfolder compares exactly.
    dir_ = fs::canonical(fs::temp_directory_path()) / ("pelmisto-git-" + std::to_string(::getpid()));
    // Clears anything left by an earlier run with the same pid before the test starts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs git in the test folder and returns its output; fails the test on error.
  std::string git(std::vector<std::string> words) {
    core::ProcessSpec launch;
    launch.program = "git";
    launch.args = std::move(words);
    launch.dir = dir_.string();
    // A failure is reported through EXPECT so the test goes on; the standard output is returned
    // either way, and res.err (git's standard error) is shown on failure.
    auto res = core::Run(ctx_, launch);
    EXPECT_FALSE(res.error) << res.error.Text() << "\n" << res.err;
    return res.out;
  }
  void write(const std::string& name, const std::string& content) {
    // Parent folders are created so nested names such as "sp ace/..." can be written; the file is
    // replaced whole.
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << content;
  }
  // Leaves one commit holding a.txt as "one\ntwo\n", which later tests change.
  void initWithCommit() {
    git({"init", "-q"});
    write("a.txt", "one\ntwo\n");
    git({"add", "a.txt"});
    git({"commit", "-q", "-m", "first"});
  }
  std::string trimmed(const std::string& s) {
    // Only trailing whitespace goes, e.g. "abc\n\n" gives "abc" and "  \n" gives "". This matches
    // git's output to GetDiff, which never ends with a line break.
    size_t end = s.find_last_not_of(" \n\t\r");
    return end == std::string::npos ? "" : s.substr(0, end + 1);
  }

  // The diff as StreamDiff hands it over, its pieces joined; the parse of
  // those pieces as they came; and the size it reports.
  struct streamed {
    std::string text;
    std::vector<pmx::ChangedBlockInput> blocks;
    size_t size = 0;
  };
  // Each piece is fed to the parser as it arrives and also appended to text; the size is taken
  // only from a successful result.
  streamed streamDiff() {
    streamed out;
    pmx::DiffStreamParser parser;
    auto got = StreamDiff(ctx_, dir_.string(), [&](std::string_view piece) {
      out.text.append(piece);
      parser.Feed(piece);
    });
    EXPECT_TRUE(got.ok()) << got.error().Text();
    out.blocks = parser.Finish();
    out.size = got.ok() ? got->size : 0;
    return out;
  }
  // Checks that the streamed diff parses as GetDiff's text does, whole and
  // fed in pieces of many sizes, and that it reports GetDiff's size.
  void expectStreamedAsWhole() {
    // Three checks against the whole diff: the incremental parse, a re-parse of the joined text,
    // and the reported size equal to the whole text's length.
    auto whole = GetDiff(ctx_, dir_.string());
    ASSERT_TRUE(whole.ok()) << whole.error().Text();
    const auto want = pmx::ParseDiffToChangedBlocks(*whole);
    const streamed got = streamDiff();
    EXPECT_EQ(got.blocks, want);
    EXPECT_EQ(pmx::ParseDiffToChangedBlocks(got.text), want);
    EXPECT_EQ(got.size, whole->size());
    // Re-feeds the same text in fixed cuts, e.g. cut 7 on 20 bytes feeds 7, 7 and 6. Cut 1 splits
    // inside every header and multi-byte name.
    for (size_t cut : {1, 2, 3, 7, 64, 4096}) {
      pmx::DiffStreamParser parser;
      for (size_t at = 0; at < got.text.size(); at += cut) parser.Feed(std::string_view(got.text).substr(at, cut));
      EXPECT_EQ(parser.Finish(), want) << "pieces of " << cut;
    }
  }

  static inline fs::path config_dir_;
  fs::path dir_;
  core::Context ctx_ = core::Context::Background();
};

TEST_F(GitTest, OutsideARepositoryAndInsideDotGitIsNotAWorkTree) {
  EXPECT_FALSE(IsGitRepo(ctx_, dir_.string()));
  auto root = GetRepoRoot(ctx_, dir_.string());
  ASSERT_FALSE(root.ok());
  const std::string prefix = "not a git repository: git rev-parse --show-toplevel failed: fatal: not a git repository";
  // rfind(prefix, 0) == 0 checks that the text starts with prefix.
  EXPECT_EQ(root.error().Text().rfind(prefix, 0), 0u) << root.error().Text();
  EXPECT_EQ(root.error().Text().back(), '\n');  // git's own words, final line break included
  auto branch = GetCurrentBranch(ctx_, dir_.string());
  ASSERT_FALSE(branch.ok());
  EXPECT_EQ(branch.error().Text().rfind("not a git repository or no commits: git rev-parse HEAD failed: fatal: ", 0),
            0u)
      << branch.error().Text();

  initWithCommit();
  EXPECT_TRUE(IsGitRepo(ctx_, dir_.string()));
  // The .git folder of a real repository is still not a work tree.
  EXPECT_FALSE(IsGitRepo(ctx_, (dir_ / ".git").string()));
}

TEST_F(GitTest, RootIsFoundFromASubfolder) {
  initWithCommit();
  fs::create_directories(dir_ / "sub" / "deeper");
  // Started two levels down, the lookup must still report the top folder.
  auto root = GetRepoRoot(ctx_, (dir_ / "sub" / "deeper").string());
  ASSERT_TRUE(root.ok()) << root.error().Text();
  EXPECT_EQ(*root, dir_.string());
}

// Before the first commit the working tree is compared with the empty tree,
// as it is with HEAD once a commit exists: one diff, the lines as the working
// tree holds them.
TEST_F(GitTest, BeforeTheFirstCommitTheWorkingTreeIsDiffedAgainstTheEmptyTree) {
  git({"init", "-q"});
  // A fresh repository has no commit yet, so HEAD does not resolve.
  EXPECT_FALSE(hasHEAD(ctx_, dir_.string()));
  auto none = GetDiff(ctx_, dir_.string());
  ASSERT_TRUE(none.ok()) << none.error().Text();
  // An empty repository with nothing staged gives an empty diff, not an error.
  EXPECT_EQ(*none, "");

  write("staged.txt", "s\n");
  git({"add", "staged.txt"});
  // The file is staged and then changed, so the diff must show the working tree's two lines, not
  // the staged one.
  write("staged.txt", "above\ns\n");
  // Hashing an empty input as a tree gives this repository's empty tree id, the revision the whole
  // diff is compared against.
  const std::string empty_tree = trimmed(git({"hash-object", "-t", "tree", "--stdin"}));
  auto diff = GetDiff(ctx_, dir_.string());
  ASSERT_TRUE(diff.ok()) << diff.error().Text();
  EXPECT_EQ(*diff, trimmed(git({"diff", empty_tree})));
  EXPECT_NE(diff->find("@@ -0,0 +1,2 @@\n+above\n+s"), std::string::npos) << *diff;
}

// A repository of the other hash format has an empty tree of its own.
TEST_F(GitTest, BeforeTheFirstCommitTheEmptyTreeIsTheRepositorysOwn) {
  // A sha256 repository has a different empty tree id, so the diff must come from the repository's
  // own id.
  git({"init", "-q", "--object-format=sha256"});
  write("a.txt", "one\n");
  git({"add", "a.txt"});
  auto diff = GetDiff(ctx_, dir_.string());
  ASSERT_TRUE(diff.ok()) << diff.error().Text();
  EXPECT_NE(diff->find("+++ b/a.txt\n@@ -0,0 +1 @@\n+one"), std::string::npos) << *diff;
}

TEST_F(GitTest, BeforeTheFirstCommitOnlyUnstagedChanges) {
  git({"init", "-q"});
  write("later.txt", "l\n");
  // An intent-to-add file shows in a plain diff but not in the staged one, which the assert below
  // confirms; untracked files never show.
  git({"add", "--intent-to-add", "later.txt"});
  write("untracked.txt", "never shown\n");
  ASSERT_EQ(trimmed(git({"diff", "--cached"})), "");
  auto diff = GetDiff(ctx_, dir_.string());
  ASSERT_TRUE(diff.ok()) << diff.error().Text();
  EXPECT_EQ(*diff, trimmed(git({"diff"})));
  EXPECT_NE(diff->find("+l"), std::string::npos);
  EXPECT_EQ(diff->find("untracked"), std::string::npos);
}

// Staged and unstaged changes both appear, measured from HEAD.
TEST_F(GitTest, AfterACommitTheDiffIsAgainstHEADAndNeverEndsWithALineBreak) {
  initWithCommit();
  EXPECT_TRUE(hasHEAD(ctx_, dir_.string()));
  EXPECT_EQ(*GetDiff(ctx_, dir_.string()), "");
  write("a.txt", "one\nTWO\n");
  git({"add", "a.txt"});
  write("a.txt", "one\nTWO\nthree\n");
  write("new-untracked.txt", "x\n");
  auto diff = GetDiff(ctx_, dir_.string());
  ASSERT_TRUE(diff.ok()) << diff.error().Text();
  EXPECT_EQ(*diff, trimmed(git({"diff", "HEAD"})));
  EXPECT_NE(diff->find("+TWO"), std::string::npos);
  EXPECT_NE(diff->find("+three"), std::string::npos);
  EXPECT_EQ(diff->find("new-untracked"), std::string::npos);
  EXPECT_NE(diff->back(), '\n');
}

TEST_F(GitTest, AFileNamedHEADLeavesTheRevisionUnambiguous) {
  git({"init", "-q"});
  // A tracked file named HEAD must not turn the revision argument into a path.
  write("HEAD", "one\n");
  git({"add", "HEAD"});
  git({"commit", "-q", "-m", "first"});
  write("HEAD", "one\ntwo\n");
  auto diff = GetDiff(ctx_, dir_.string());
  ASSERT_TRUE(diff.ok()) << diff.error().Text();
  EXPECT_NE(diff->find("+++ b/HEAD"), std::string::npos);
  EXPECT_NE(diff->find("+two"), std::string::npos);
}

TEST_F(GitTest, AStreamedDiffParsesAsTheWholeDiffOfEveryKindOfChange) {
  git({"init", "-q"});
  // Each file covers one kind of change: context lines, a name with a space, non-ASCII bytes and
  // quotes, a rename, a mode change, a missing final newline, binary content, and trailing blank
  // context.
  write("a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n");
  write("sp ace/\xc3\xbc \"q\".txt", "x\n");
  write("old.txt", "r1\nr2\nr3\nr4\nr5\n");
  write("mode.sh", "echo\n");
  write("nonl.txt", "no newline");
  // The length argument keeps the NUL byte that a plain C string would cut off.
  std::ofstream(dir_ / "bin.dat", std::ios::binary) << std::string("\0\1\2", 3);
  write("z-last.txt", "keep\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "first"});
  expectStreamedAsWhole();  // no changes
  // A clean tree streams nothing, so the reported size is 0.
  EXPECT_EQ(streamDiff().size, 0u);

  write("a.txt", "1\nTWO\n3\n4\n5\n6\n7\n8\nnine\n");
  write("sp ace/\xc3\xbc \"q\".txt", "x\ny\n");
  // git mv and then an edit give a rename with one changed line.
  git({"mv", "old.txt", "new.txt"});
  write("new.txt", "r1\nr2\nR3\nr4\nr5\n");
  // Adding the owner exec bit changes the recorded mode to 100755.
  fs::permissions(dir_ / "mode.sh", fs::perms::owner_exec, fs::perm_options::add);
  write("nonl.txt", "no newline\nstill none");
  std::ofstream(dir_ / "bin.dat", std::ios::binary) << std::string("\0\1\3", 3);
  // The last file ends with blank lines of context, which GetDiff trims.
  write("z-last.txt", "keep\nadded\n   \n\n");
  expectStreamedAsWhole();
  const streamed got = streamDiff();
  // Only text files are expected to have blocks; the binary and mode-only changes appear in the
  // text checks below.
  for (const char* name : {"a.txt", "sp ace/\xc3\xbc \"q\".txt", "new.txt", "nonl.txt", "z-last.txt"}) {
    EXPECT_TRUE(std::any_of(got.blocks.begin(), got.blocks.end(), [&](const auto& b) { return b.File == name; }))
        << name;
  }
  EXPECT_NE(got.text.find("Binary files"), std::string::npos);
  EXPECT_NE(got.text.find("rename from old.txt"), std::string::npos);
  EXPECT_NE(got.text.find("new mode 100755"), std::string::npos);
  EXPECT_NE(got.text.find("\\ No newline at end of file"), std::string::npos);
}

TEST_F(GitTest, BeforeTheFirstCommitTheStreamedDiffParsesAsTheWholeOne) {
  // Run with an empty repository, then with a staged file, then with edits and an intent-to-add
  // file.
  git({"init", "-q"});
  expectStreamedAsWhole();
  write("staged.txt", "s\n\n");
  git({"add", "staged.txt"});
  expectStreamedAsWhole();
  write("staged.txt", "s\n\nchanged\n \n");
  write("other.txt", "o\n");
  git({"add", "--intent-to-add", "other.txt"});
  expectStreamedAsWhole();
  // One block each for staged.txt and other.txt.
  EXPECT_EQ(streamDiff().blocks.size(), 2u);
}

TEST_F(GitTest, AStreamedDiffFailsAsTheWholeDiffDoes) {
  // Not a repository: git says why.
  auto whole = GetDiff(ctx_, dir_.string());
  int calls = 0;
  // On failure the callback must never run, as calls stays 0.
  auto streamedDiff = StreamDiff(ctx_, dir_.string(), [&](std::string_view) { ++calls; });
  ASSERT_FALSE(whole.ok());
  ASSERT_FALSE(streamedDiff.ok());
  EXPECT_EQ(streamedDiff.error().Text(), whole.error().Text());
  const std::string head = "failed to get diff: git diff ";
  EXPECT_EQ(streamedDiff.error().Text().rfind(head, 0), 0u) << streamedDiff.error().Text();
  EXPECT_GT(streamedDiff.error().Text().size(), head.size());  // git's own words follow
  // An ExitError shows that git ran and refused, as opposed to failing to start.
  EXPECT_NE(core::ErrorAs<core::ExitError>(streamedDiff.error()), nullptr);
  EXPECT_EQ(calls, 0);

  // Stopped by the context.
  initWithCommit();
  write("a.txt", "one\nchanged\n");
  auto [stopped, cancel] = core::WithCancel(ctx_);
  // Canceled before either call, so both fail with the same cancellation error.
  cancel();
  whole = GetDiff(stopped, dir_.string());
  streamedDiff = StreamDiff(stopped, dir_.string(), [](std::string_view) {});
  ASSERT_FALSE(whole.ok());
  ASSERT_FALSE(streamedDiff.ok());
  EXPECT_EQ(streamedDiff.error().Text(), whole.error().Text());
  EXPECT_TRUE(core::ErrorIs(streamedDiff.error(), core::Canceled())) << streamedDiff.error().Text();
}

TEST_F(GitTest, BranchNameOrHEADWhenDetached) {
  git({"init", "-q"});
  // An unborn branch already has its name.
  EXPECT_EQ(*GetCurrentBranch(ctx_, dir_.string()), "main");
  write("a.txt", "1\n");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "first"});
  git({"checkout", "-q", "-b", "feature/x"});
  EXPECT_EQ(*GetCurrentBranch(ctx_, dir_.string()), "feature/x");
  git({"checkout", "-q", "--detach"});
  auto detached = GetCurrentBranch(ctx_, dir_.string());
  ASSERT_TRUE(detached.ok()) << detached.error().Text();
  // A detached HEAD reports the literal "HEAD" rather than an error.
  EXPECT_EQ(*detached, "HEAD");
}

TEST_F(GitTest, RemoteURLIsEmptyWithoutOrigin) {
  initWithCommit();
  // With no remote at all, the URL is empty rather than an error.
  EXPECT_EQ(GetRemoteURL(ctx_, dir_.string()), "");
  auto none = ParseRepoOwnerName(GetRemoteURL(ctx_, dir_.string()));
  EXPECT_EQ(none.owner, "");
  EXPECT_EQ(none.name, "");
  git({"remote", "add", "upstream", "https://example.com/other/repo.git"});
  // Only the remote named origin counts; "upstream" is ignored.
  EXPECT_EQ(GetRemoteURL(ctx_, dir_.string()), "");
  git({"remote", "add", "origin", "git@example.com:acme/widgets.git"});
  EXPECT_EQ(GetRemoteURL(ctx_, dir_.string()), "git@example.com:acme/widgets.git");
}

TEST_F(GitTest, AMissingFolderIsAStartFailureWithItsCause) {
  // A folder that does not exist makes the start fail (chdir), a StartError, not git's "not a git
  // repository".
  auto root = GetRepoRoot(ctx_, (dir_ / "missing").string());
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().Text().rfind("git rev-parse --show-toplevel failed: chdir ", 0), 0u) << root.error().Text();
  EXPECT_NE(core::ErrorAs<core::StartError>(root.error()), nullptr);
  EXPECT_FALSE(IsGitRepo(ctx_, (dir_ / "missing").string()));
}

// Only git's own answer tells that a folder is no repository; a git that
// could not start or was stopped is named with its own cause.
TEST_F(GitTest, RepoRootSaysNotARepositoryOnlyWhenGitSaysSo) {
  // Canceled up front, so the third case never gets an answer from git.
  auto [stopped, cancel] = core::WithCancel(ctx_);
  cancel();
  struct Case {
    std::string name;
    core::Context ctx;
    std::string dir;
    std::string prefix;  // of the error text
  };
  const Case cases[] = {
      {"git's answer", ctx_, dir_.string(),
       "not a git repository: git rev-parse --show-toplevel failed: fatal: not a git repository"},
      {"a missing folder", ctx_, (dir_ / "missing").string(), "git rev-parse --show-toplevel failed: chdir "},
      {"a stopped git", stopped, dir_.string(), "git rev-parse --show-toplevel failed: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = GetRepoRoot(c.ctx, c.dir);
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().Text().rfind(c.prefix, 0), 0u) << root.error().Text();
  }
}

// A `git` of the test's own, put first on PATH while it lives: a shell
// script with `body`.
class FakeGit {
 public:
  // Writes the script with a shebang, makes it owner-executable and prepends its folder to PATH;
  // the destructor restores the saved PATH.
  FakeGit(const fs::path& dir, const std::string& body) : bin_(dir / "fake-bin") {
    fs::create_directories(bin_);
    std::ofstream(bin_ / "git") << "#!/bin/sh\n" << body;
    fs::permissions(bin_ / "git", fs::perms::owner_all);
    // An unset PATH is saved as empty.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeGit() { ::setenv("PATH", old_path_.c_str(), 1); }
  // Not copyable, so PATH is restored exactly once per instance.
  FakeGit(const FakeGit&) = delete;
  FakeGit& operator=(const FakeGit&) = delete;

 private:
  fs::path bin_;
  std::string old_path_;
};

// What git says of a repository whose owner is another user.
std::string dubiousOwnership(const fs::path& dir) {
  // The directory appears twice; the same text serves as the fake's standard error and as the
  // expected error suffix.
  return "fatal: detected dubious ownership in repository at '" + dir.string() +
         "'\nTo add an exception for this directory, call:\n\n\tgit config --global --add safe.directory " +
         dir.string() + "\n";
}

// "Not a git repository" is git's answer that the folder lies in no work
// tree, in whatever language the user reads; every other refusal is named
// in git's own words.
TEST_F(GitTest, OnlyGitsNoIsTakenForNotARepository) {
  fs::create_directories(dir_ / "plain");
  fs::create_directories(dir_ / "repo");
  git({"-C", (dir_ / "repo").string(), "init", "-q"});
  struct Case {
    std::string name;
    std::string fake_git;  // the script of a fake git; empty: the real one
    fs::path dir;
    std::string error;  // the error's text; empty: an answer, false
  };
  // Two cases run the real git. The German fake prints English only under LC_ALL=C, so expecting
  // false there requires CheckGitRepo to run git under that locale. The other three fakes must
  // fail with git's standard error quoted verbatim after the command, an empty quote when git says
  // nothing.
  const Case cases[] = {
      {"a plain folder", "", dir_ / "plain", ""},
      {"inside .git", "", dir_ / "repo" / ".git", ""},
      {"a plain folder, git in German",
       "if [ \"$LC_ALL\" = C ]; then echo 'fatal: not a git repository (or any of the parent directories): .git' >&2;"
       " else echo 'fatal: Kein Git-Repository (oder irgendeines der Elternverzeichnisse): .git' >&2; fi; exit 128\n",
       dir_ / "plain", ""},
      {"a repository of another owner", "printf \"" + dubiousOwnership(dir_ / "repo") + "\" >&2; exit 128\n",
       dir_ / "repo", "git rev-parse --is-inside-work-tree failed: " + dubiousOwnership(dir_ / "repo")},
      {"a git that cannot load", "echo 'git: error while loading shared libraries: libpcre2-8.so.0' >&2; exit 127\n",
       dir_ / "repo",
       "git rev-parse --is-inside-work-tree failed: git: error while loading shared libraries: libpcre2-8.so.0\n"},
      {"a git that fails without a word", "exit 1\n", dir_ / "repo", "git rev-parse --is-inside-work-tree failed: "},
  };
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Optional, so the fake's destructor restores PATH at the end of each iteration.
    std::optional<FakeGit> fake;
    if (!c.fake_git.empty()) fake.emplace(dir_, c.fake_git);
    auto inside = CheckGitRepo(ctx_, c.dir.string());
    if (c.error.empty()) {
      ASSERT_TRUE(inside.ok()) << inside.error().Text();
      EXPECT_FALSE(*inside);
    } else {
      ASSERT_FALSE(inside.ok());
      EXPECT_EQ(inside.error().Text(), c.error);
      EXPECT_NE(core::ErrorAs<core::ExitError>(inside.error()), nullptr);
    }
    // IsGitRepo gives false for every case, errors and answers alike.
    EXPECT_FALSE(IsGitRepo(ctx_, c.dir.string()));
  }
  ::unsetenv("LC_ALL");
}

// The real git refuses a repository that another user owns (as in a
// mounted volume); the test can make one only as root.
TEST_F(GitTest, ARepositoryOfAnotherOwnerIsNamedInGitsWords) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  git({"init", "-q"});
  // Gives the folder to another owner id, so the real git refuses it.
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  auto inside = CheckGitRepo(ctx_, dir_.string());
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(
      inside.error().Text().rfind("git rev-parse --is-inside-work-tree failed: fatal: detected dubious ownership", 0),
      0u)
      << inside.error().Text();
  // Ownership goes back to root so git accepts the repository again and TearDown can remove it.
  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
  EXPECT_TRUE(*CheckGitRepo(ctx_, dir_.string()));
}

// A clean filter that floods its standard error before it fails: the diff's
// error quotes the beginning and the end of it (git's final words), not all.
TEST_F(GitTest, AFilterFloodingItsErrorsIsQuotedAsAnExcerpt) {
  initWithCommit();
  // The clean filter writes one line, 8,000,000 'x' bytes, a line break and a final line to
  // standard error, then fails; required makes that failure stop the diff.
  git({"config", "filter.flood.clean",
       "echo 'filter starts' >&2; head -c 8000000 /dev/zero | tr '\\0' x >&2; echo >&2; "
       "echo 'filter gave up' >&2; exit 1"});
  git({"config", "filter.flood.required", "true"});
  write(".gitattributes", "a.txt filter=flood\n");
  write("a.txt", "one\nchanged\n");
  auto whole = GetDiff(ctx_, dir_.string());
  auto streamedDiff = StreamDiff(ctx_, dir_.string(), [](std::string_view) {});
  // Both errors must stay under 2048 characters, keep the start and git's closing words, and mark
  // the cut with a count of bytes left out.
  for (const core::Error& err : {whole.error(), streamedDiff.error()}) {
    ASSERT_TRUE(err);
    const std::string text = err.Text();
    EXPECT_LT(text.size(), 2048u) << text.substr(0, 2048);
    EXPECT_EQ(text.rfind("failed to get diff: git diff HEAD failed: filter starts\nxxx", 0), 0u)
        << text.substr(0, 2048);
    EXPECT_NE(text.find(" bytes left out] ..."), std::string::npos) << text.substr(0, 2048);
    EXPECT_NE(text.find("filter gave up\n"), std::string::npos) << text.substr(0, 2048);
    EXPECT_NE(text.find("clean filter 'flood' failed\n"), std::string::npos) << text.substr(0, 2048);
    EXPECT_NE(core::ErrorAs<core::ExitError>(err), nullptr);
  }
}

TEST_F(GitTest, WithoutGitEveryOperationSaysWhyItCouldNotStart) {
  initWithCommit();
  // An unset PATH is restored as empty.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::create_directories(dir_ / "empty-bin");
  ::setenv("PATH", (dir_ / "empty-bin").c_str(), 1);
  auto root = GetRepoRoot(ctx_, dir_.string());
  auto diff = GetDiff(ctx_, dir_.string());
  auto streamedDiff = StreamDiff(ctx_, dir_.string(), [](std::string_view) {});
  auto branch = GetCurrentBranch(ctx_, dir_.string());
  bool is_repo = IsGitRepo(ctx_, dir_.string());
  std::string url = GetRemoteURL(ctx_, dir_.string());
  ::setenv("PATH", old_path.c_str(), 1);

  const std::string not_found = "exec: \"git\": executable file not found in $PATH";
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().Text(), "git rev-parse --show-toplevel failed: " + not_found);
  EXPECT_NE(core::ErrorAs<core::StartError>(root.error()), nullptr);
  ASSERT_FALSE(diff.ok());
  // GetDiff's first command is the empty-tree hash, so that is the command named.
  EXPECT_EQ(diff.error().Text(), "failed to get diff: git hash-object -t tree --stdin failed: " + not_found);
  ASSERT_FALSE(streamedDiff.ok());
  EXPECT_EQ(streamedDiff.error().Text(), diff.error().Text());
  ASSERT_FALSE(branch.ok());
  EXPECT_EQ(branch.error().Text(), "not a git repository or no commits: git rev-parse HEAD failed: " + not_found);
  // IsGitRepo and GetRemoteURL report no error: a start failure becomes false and an empty URL.
  EXPECT_FALSE(is_repo);
  EXPECT_EQ(url, "");
}

TEST(ParseRepoOwnerNameTest, ReadsOwnerAndNameFromEveryURLForm) {
  struct Case {
    std::string url, owner, name;
  };
  const Case cases[] = {
      {"https://github.com/acme/widgets.git", "acme", "widgets"},
      {"git@github.com:acme/widgets.git", "acme", "widgets"},
      {"https://git.example.com:8443/acme/widgets", "acme", "widgets"},
      {"/srv/git/acme/widgets", "acme", "widgets"},
      {"ssh://git@host:22/acme/widgets.git", "acme", "widgets"},
      {"  https://github.com/acme/widgets.git\n", "acme", "widgets"},
      {"https://github.com/acme/widgets/", "acme", "widgets"},
      {"https://github.com/acme/widgets.git/", "acme", "widgets"},
      {"https://github.com/acme/widgets//", "acme", "widgets"},
      {"git@github.com:acme/widgets.git/", "acme", "widgets"},
      {"https://github.com/acme/widgets/.git", "widgets", ""},
      {"/", "", ""},
      {"widgets/", "", ""},
      {"https://github.com/group/sub/widgets", "sub", "widgets"},
      {"widgets", "", ""},
      {"widgets.git", "", ""},
      {"host:widgets", "", ""},
      {"", "", ""},
      {"   ", "", ""},
      {"https://github.com/acme/widgets.git.git", "acme", "widgets.git"},
      {":acme/widgets", ":acme", "widgets"},
      {"a/b:c/d", "b:c", "d"},
  };
  for (const auto& c : cases) {
    auto got = ParseRepoOwnerName(c.url);
    EXPECT_EQ(got.owner, c.owner) << '"' << c.url << '"';
    EXPECT_EQ(got.name, c.name) << '"' << c.url << '"';
  }
}

}  // namespace
}  // namespace pelmisto::cli::utils
