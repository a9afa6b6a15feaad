#include "cli/utils/git.h"

#include <iterator>

#include "core/process.h"
#include "core/text_trim.h"

namespace pelmisto::cli::utils {

namespace {

// Settings placed before a diff command, so that the user's configuration
// cannot change the form of the text the diff parser reads: blank context
// lines keep their space, names keep the a/ and b/ prefixes, and names with
// unusual bytes come quoted in the one way the parser undoes.
constexpr const char* kDiffSettings[] = {
    "-c", "diff.suppressBlankEmpty=false", "-c", "diff.mnemonicPrefix=false",
    "-c", "diff.noprefix=false",           "-c", "core.quotePath=true",
};

// Options after "diff" with the same purpose: no colour, no external diff
// program or text conversion (the parser reads the files' own lines), paths
// from the repository root whatever the folder, and a submodule shown as the
// commit it names, not as the changes inside it.
constexpr const char* kDiffOptions[] = {
    "--no-color",      "--no-ext-diff",   "--no-textconv",     "--no-relative",
    "--src-prefix=a/", "--dst-prefix=b/", "--submodule=short",
};

// The most read of one git output that is collected: generous, since a
// diff of many changes is large, yet far from what would exhaust memory.
constexpr size_t kGitOutputLimit = size_t{256} << 20;

core::ProcessSpec gitSpec(const std::string& dir, const std::vector<std::string>& words) {
  core::ProcessSpec launch;
  launch.program = "git";
  launch.args = words;
  launch.dir = dir;
  launch.stdin_mode = core::InputMode::kNull;
  launch.stdout_mode = core::OutputMode::kCapture;
  launch.stderr_mode = core::OutputMode::kCapture;
  launch.output_limit = kGitOutputLimit;
  // git's standard error is only ever quoted in an error text: what a
  // flooding filter or hook writes there is held as an excerpt.
  launch.stderr_keep = core::CaptureKeep::kExcerpt;
  // A group of its own: what git starts (filters, hooks of the file
  // system monitor) ends with it, when the context ends or when this
  // process is dying.
  launch.group = core::ProcessGroup::kOwn;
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

// True when git ran and gave its own answer: it ended with a status of its
// own. A git that never ran (not found, folder missing, out of processes or
// descriptors) or was stopped by the context gave none.
bool gitAnswered(const core::Context& ctx, const core::RunResult& res) {
  return res.status.exited && core::ErrorAs<core::ExitError>(res.error) != nullptr && !ctx.Done();
}

// `env` with LC_ALL=C in place of any LC_ALL of its own.
std::vector<std::string> inCLocale(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& entry) { return entry.rfind("LC_ALL=", 0) == 0; });
  env.emplace_back("LC_ALL=C");
  return env;
}

// True when git's standard error (in the C locale) says that the folder
// lies in no repository: a line that begins "fatal: not a git repository".
bool saysNotARepository(std::string_view err) {
  constexpr std::string_view kNotARepository = "fatal: not a git repository";
  for (size_t at = err.find(kNotARepository); at != std::string_view::npos; at = err.find(kNotARepository, at + 1)) {
    if (at == 0 || err[at - 1] == '\n') return true;
  }
  return false;
}

// The failure of a git run: the words as the user would type them, then
// git's own words when it ran and said why, else the cause.
core::Error gitFailure(const core::Context& ctx, const core::RunResult& res, const std::vector<std::string>& words) {
  std::string head = "git " + joinWords(words) + " failed: ";
  // A git that ran and said why keeps its own words (an excerpt of them);
  // anything else keeps the cause.
  if (gitAnswered(ctx, res)) {
    return core::Error::WithCause(head + res.err, res.error);
  }
  return core::Error::WithCause(head + res.error.Text(), res.error);
}

// runGit with the full argument list `args`; a failure names `words`, the
// command as the user would type it, without the pinned settings.
core::Result<std::string> runGitAs(const core::Context& ctx, const std::string& dir,
                                   const std::vector<std::string>& args, const std::vector<std::string>& words) {
  core::RunResult res = core::Run(ctx, gitSpec(dir, args));
  if (!res.error) return std::string(core::TrimSpace(res.out));
  return gitFailure(ctx, res, words);
}

// The full argument list of `git diff` with the pinned settings and options,
// then `extra`, then "--": a file named like a revision ("HEAD") must never
// make the revision ambiguous.
std::vector<std::string> diffArgs(const std::vector<std::string>& extra) {
  std::vector<std::string> args(std::begin(kDiffSettings), std::end(kDiffSettings));
  args.push_back("diff");
  args.insert(args.end(), std::begin(kDiffOptions), std::end(kDiffOptions));
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("--");
  return args;
}

// The diff command as the user would type it.
std::vector<std::string> diffWords(const std::vector<std::string>& extra) {
  std::vector<std::string> words = {"diff"};
  words.insert(words.end(), extra.begin(), extra.end());
  return words;
}

// runGitAs for `git diff` with `extra`.
core::Result<std::string> runDiff(const core::Context& ctx, const std::string& dir,
                                  const std::vector<std::string>& extra) {
  return runGitAs(ctx, dir, diffArgs(extra), diffWords(extra));
}

// True for the ASCII bytes TrimSpace removes.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Counts a diff's bytes as they stream past, and how many of them TrimSpace
// would keep. Only the bytes after the last ASCII byte that is not blank are
// held, since the blank space at the end lies within them.
class trimmedSize {
 public:
  // Takes the next piece of the text.
  void Add(std::string_view piece) {
    total_ += piece.size();
    for (char c : piece) {
      if (static_cast<unsigned char>(c) < 0x80 && !isBlank(c)) {
        seen_ = true;
        tail_.clear();
      } else if (seen_ || static_cast<unsigned char>(c) >= 0x80) {
        seen_ = true;
        tail_.push_back(c);
      } else {
        ++leading_;
      }
    }
  }
  // The size of the whole text trimmed.
  size_t Size() const {
    if (!seen_) return 0;
    // A byte that is no space keeps TrimSpace from trimming the front.
    const size_t kept = core::TrimSpace("x" + tail_).size() - 1;
    return total_ - leading_ - (tail_.size() - kept);
  }

 private:
  size_t total_ = 0;
  size_t leading_ = 0;  // blank bytes before everything else
  bool seen_ = false;   // a byte other than ASCII blank space came
  std::string tail_;    // the bytes after the last ASCII byte that is not blank
};

// Streams `git diff` with `extra` to `sink`; the size of its output trimmed
// as runDiff trims it.
core::Result<size_t> streamDiff(const core::Context& ctx, const std::string& dir, const std::vector<std::string>& extra,
                                const std::function<void(std::string_view)>& sink) {
  trimmedSize size;
  core::ProcessSpec launch = gitSpec(dir, diffArgs(extra));
  launch.stdout_sink = [&](std::string_view piece) {
    size.Add(piece);
    sink(piece);
  };
  core::RunResult res = core::Run(ctx, launch);
  if (res.error) return gitFailure(ctx, res, diffWords(extra));
  return size.Size();
}

// What the working tree is compared with: HEAD, or before the first commit
// the empty tree (its id as this repository's hash format makes it), so the
// diff reads the working tree's tracked files as it will once a commit
// exists.
core::Result<std::string> diffBase(const core::Context& ctx, const std::string& dir) {
  if (hasHEAD(ctx, dir)) return std::string("HEAD");
  return runGit(ctx, dir, {"hash-object", "-t", "tree", "--stdin"});
}

}  // namespace

core::Result<std::string> runGit(const core::Context& ctx, const std::string& dir,
                                 const std::vector<std::string>& words) {
  return runGitAs(ctx, dir, words, words);
}

bool IsGitRepo(const core::Context& ctx, const std::string& dir) {
  auto inside = CheckGitRepo(ctx, dir);
  return inside.ok() && *inside;
}

core::Result<bool> CheckGitRepo(const core::Context& ctx, const std::string& dir) {
  const std::vector<std::string> words = {"rev-parse", "--is-inside-work-tree"};
  core::ProcessSpec launch = gitSpec(dir, words);
  // git's "no" is read from its words, which the C locale keeps in English
  // whatever the user's language.
  launch.env = inCLocale(core::InheritedEnvironment());
  core::RunResult res = core::Run(ctx, launch);
  if (!res.error) return core::TrimSpace(res.out) == "true";
  // git that never ran (out of processes or descriptors, not installed) or
  // was stopped gave no answer.
  if (!gitAnswered(ctx, res)) return core::Error::Wrap("failed to run git", res.error);
  if (saysNotARepository(res.err)) return false;
  // Any other refusal (a repository of another owner, a broken git) is
  // named in git's own words.
  return gitFailure(ctx, res, words);
}

core::Result<std::string> GetRepoRoot(const core::Context& ctx, const std::string& dir) {
  const std::vector<std::string> words = {"rev-parse", "--show-toplevel"};
  core::RunResult res = core::Run(ctx, gitSpec(dir, words));
  if (!res.error) return std::string(core::TrimSpace(res.out));
  // Only git's own answer tells that the folder is no repository; a git
  // that could not start or was stopped names its own cause.
  core::Error err = gitFailure(ctx, res, words);
  if (gitAnswered(ctx, res)) return core::Error::Wrap("not a git repository", err);
  return err;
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
  auto base = diffBase(ctx, dir);
  if (!base) return core::Error::Wrap("failed to get diff", base.error());
  auto diff = runDiff(ctx, dir, {*base});
  if (!diff) return core::Error::Wrap("failed to get diff", diff.error());
  return diff;
}

core::Result<DiffStreamed> StreamDiff(const core::Context& ctx, const std::string& dir,
                                      const std::function<void(std::string_view)>& sink) {
  auto base = diffBase(ctx, dir);
  if (!base) return core::Error::Wrap("failed to get diff", base.error());
  auto size = streamDiff(ctx, dir, {*base}, sink);
  if (!size) return core::Error::Wrap("failed to get diff", size.error());
  return DiffStreamed{*size};
}

RepoOwnerName ParseRepoOwnerName(std::string_view url) {
  std::string_view s = core::TrimSpace(url);
  // A clone of ".../owner/name/" keeps its address as typed.
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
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
