// What the application learns about a repository, by asking `git` (found on
// the search path) with standard input from the null device and no time limit
// of its own; the context's end stops a running `git` and whatever it
// started. Nothing here changes the repository, logs or prints. An empty
// folder means the current directory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace pelmisto::cli::utils {

// Runs `git` with `words` in `dir` and returns its standard output trimmed of
// white space. A non-zero exit gives "git <words> failed: <its standard
// error>" (a long one as core::OutputExcerpt quotes it); a `git` that cannot
// start gives "git <words> failed: <cause>".
core::Result<std::string> runGit(const core::Context& ctx, const std::string& dir,
                                 const std::vector<std::string>& words);

// True when `dir` lies inside a git work tree (false inside a ".git" folder
// and on every failure).
bool IsGitRepo(const core::Context& ctx, const std::string& dir);
// Whether `dir` lies inside a git work tree, as git answers it: false when
// git printed "false" or said the folder is in no repository. An error
// ("failed to run git: ...") when git could not be started or was stopped;
// "git rev-parse --is-inside-work-tree failed: <its standard error>" when
// it refused otherwise (a repository of another owner, a broken git).
core::Result<bool> CheckGitRepo(const core::Context& ctx, const std::string& dir);

// The absolute path of the work tree's top folder. When git ran and failed:
// "not a git repository: git rev-parse --show-toplevel failed: <its standard
// error>"; when it could not start or was stopped: "git rev-parse
// --show-toplevel failed: <cause>".
core::Result<std::string> GetRepoRoot(const core::Context& ctx, const std::string& dir);

// The URL of the remote "origin", or empty text when git cannot give one.
std::string GetRemoteURL(const core::Context& ctx, const std::string& dir);

// The current branch's short name, or "HEAD" for a detached HEAD; "not a git
// repository or no commits: ..." when HEAD names no commit.
core::Result<std::string> GetCurrentBranch(const core::Context& ctx, const std::string& dir);

// True when HEAD names a commit.
bool hasHEAD(const core::Context& ctx, const std::string& dir);

// The uncommitted changes of tracked files as a unified diff, trimmed: the
// working tree against HEAD, or before the first commit against the empty
// tree. Empty text: no changes. Failures: "failed to get diff: ...".
// The form is fixed whatever the user's git settings: no colour, no external
// diff or text conversion, a/ and b/ prefixes, paths from the repository
// root, blank context lines with their space, unusual names C-quoted.
core::Result<std::string> GetDiff(const core::Context& ctx, const std::string& dir);

// What StreamDiff saw of the diff.
struct DiffStreamed {
  size_t size = 0;  // the size of GetDiff's text for the same changes (0: no changes)
};

// The diff of GetDiff with the same failures, handed to `sink` piece by
// piece while git writes it, so that it is never held whole: git's output
// untrimmed. For a diff parser the pieces read as GetDiff's text does: they
// differ from it only in blank space at the ends.
core::Result<DiffStreamed> StreamDiff(const core::Context& ctx, const std::string& dir,
                                      const std::function<void(std::string_view)>& sink);

// A repository's owner and name, read from a remote URL.
struct RepoOwnerName {
  std::string owner;  // empty when the URL names none
  std::string name;   // empty when the URL names none
};

// The second-to-last and last "/"-separated pieces of the URL after its
// trailing "/" and then one trailing ".git" are removed; for an scp-like "host:path" (a ":" after the
// first character with no "/" before it) only the path is split. Fewer than
// two pieces give two empty texts.
RepoOwnerName ParseRepoOwnerName(std::string_view url);

}  // namespace pelmisto::cli::utils
