#include "cli/utils/git.h"

#include "core/process.h"
#include "core/text_trim.h"

namespace pelmisto::cli::utils {

namespace {

core::ProcessSpec gitSpec(const std::string& dir, const std::vector<std::string>& words) {
  core::ProcessSpec launch;
  launch.program = "git";
  launch.args = words;
  launch.dir = dir;
  launch.stdin_mode = core::InputMode::kNull;
  launch.stdout_mode = core::OutputMode::kCapture;
  launch.stderr_mode = core::OutputMode::kCapture;
  return launch;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// True when `git` ran and ended with status 0 (output ignored).
bool gitSucceeds(const core::Context& ctx, const std::string& dir, const std::vector<std::string>& words) {
  return !core::Run(ctx, gitSpec(dir, words)).error;
}

}  // namespace

core::Result<std::string> runGit(const core::Context& ctx, const std::string& dir,
                                 const std::vector<std::string>& words) {
  core::RunResult res = core::Run(ctx, gitSpec(dir, words));
  if (!res.error) return std::string(core::TrimSpace(res.out));
  std::string head = "git " + joinWords(words) + " failed: ";
  // A git that ran and said why keeps its own words; anything else (not
  // found, folder missing, stopped by the context) keeps the cause.
  if (res.status.exited && core::ErrorAs<core::ExitError>(res.error) && !ctx.Done()) {
    return core::Error::WithCause(head + res.err, res.error);
  }
  return core::Error::WithCause(head + res.error.Text(), res.error);
}

bool IsGitRepo(const core::Context& ctx, const std::string& dir) {
  core::RunResult res = core::Run(ctx, gitSpec(dir, {"rev-parse", "--is-inside-work-tree"}));
  return !res.error && core::TrimSpace(res.out) == "true";
}

core::Result<std::string> GetRepoRoot(const core::Context& ctx, const std::string& dir) {
  auto root = runGit(ctx, dir, {"rev-parse", "--show-toplevel"});
  if (!root) return core::Error::Wrap("not a git repository", root.error());
  return root;
}

std::string GetRemoteURL(const core::Context& ctx, const std::string& dir) {
  auto url = runGit(ctx, dir, {"remote", "get-url", "origin"});
  return url ? *url : std::string();
}

core::Result<std::string> GetCurrentBranch(const core::Context& ctx, const std::string& dir) {
  auto branch = runGit(ctx, dir, {"symbolic-ref", "--short", "HEAD"});
  if (branch) return branch;
  auto head = runGit(ctx, dir, {"rev-parse", "HEAD"});
  if (!head) return core::Error::Wrap("not a git repository or no commits", head.error());
  return std::string("HEAD");
}

bool hasHEAD(const core::Context& ctx, const std::string& dir) { return gitSucceeds(ctx, dir, {"rev-parse", "HEAD"}); }

core::Result<std::string> GetDiff(const core::Context& ctx, const std::string& dir) {
  if (hasHEAD(ctx, dir)) {
    auto diff = runGit(ctx, dir, {"diff", "HEAD"});
    if (!diff) return core::Error::Wrap("failed to get diff", diff.error());
    return diff;
  }
  auto staged = runGit(ctx, dir, {"diff", "--cached"});
  if (!staged) return core::Error::Wrap("failed to get staged diff", staged.error());
  auto unstaged = runGit(ctx, dir, {"diff"});
  if (!unstaged) return core::Error::Wrap("failed to get unstaged diff", unstaged.error());
  if (!staged->empty() && !unstaged->empty()) return *staged + "\n" + *unstaged;
  return staged->empty() ? *unstaged : *staged;
}

RepoOwnerName ParseRepoOwnerName(std::string_view url) {
  std::string_view s = core::TrimSpace(url);
  if (s.empty()) return {};
  if (s.size() >= 4 && s.substr(s.size() - 4) == ".git") s.remove_suffix(4);
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0 && s.substr(0, colon).find('/') == std::string_view::npos) {
    s = s.substr(colon + 1);
  }
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  for (;;) {
    size_t slash = s.find('/', pos);
    pieces.push_back(s.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (pieces.size() < 2) return {};
  return RepoOwnerName{std::string(pieces[pieces.size() - 2]), std::string(pieces.back())};
}

}  // namespace pelmisto::cli::utils
