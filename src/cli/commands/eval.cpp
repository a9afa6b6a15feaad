#include "cli/commands/eval.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>

#include "cli/auth/token_store.h"
#include "cli/commands/eval_report.h"
#include "cli/commands/eval_workers.h"
#include "cli/commands/output.h"
#include "cli/commands/policy_cache.h"
#include "cli/commands/policy_fetch.h"
#include "cli/commands/regex_warnings.h"
#include "cli/utils/git.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log/logger.h"
#include "core/processors.h"
#include "core/thread_start.h"
#include "core/unicode.h"
#include "pmx/diff_parser.h"
#include "pmx/local_blocks_snapshot.h"

namespace pelmisto::cli {

namespace log = core::log;
using Clock = std::chrono::steady_clock;

namespace {

// The failure form: the report shape (JSON) or "Error:" on standard error.
core::Error failure(bool json, std::string_view text, core::Error err, std::string_view detail = {}) {
  if (json) {
    const std::vector<catchViolation> none;
    writeCatchReportJSON(std::cout, &none, detail.empty() ? std::string(text) : fmt::format("{} {}", text, detail), 0,
                         {});
  } else {
    printError(text, detail);
  }
  return err;
}

// An outcome with nothing to evaluate: the report shape or the framed text.
core::Error outcome(bool json, std::string_view text) {
  if (json) {
    const std::vector<catchViolation> none;
    writeCatchReportJSON(std::cout, &none, text, 0, {});
  } else {
    std::cout << "\n  " << text << "\n\n" << std::flush;
  }
  return {};
}

// The repository's root, origin URL and branch.
struct repositoryFacts {
  core::Result<std::string> root;
  std::string remote;
  core::Result<std::string> branch;
};

repositoryFacts askRepository(const core::Context& ctx, const std::string& dir) {
  return {utils::GetRepoRoot(ctx, dir), utils::GetRemoteURL(ctx, dir), utils::GetCurrentBranch(ctx, dir)};
}

// Where the policies came from and what they are.
struct loadedPolicies {
  std::vector<apiPolicy> policies;
  std::string source;
};

core::Result<loadedPolicies> loadPolicies(const core::Context& ctx, bool offline, bool json, const std::string& token) {
  if (offline) {
    auto cached = loadPoliciesCache();
    if (!cached.ok()) {
      return failure(json, "No cached policies available. Run 'pelmisto sync' first.",
                     core::Error::New("no cached policies"), cacheLoadProblem(cached.error()));
    }
    return loadedPolicies{std::move(cached->Policies.items), "cache"};
  }
  auto fetched = fetchPolicies(ctx, token);
  if (fetched.ok()) {
    if (auto err = savePoliciesCache(*fetched)) {
      log::Debug(ctx, "Failed to update policy cache", {{"error", err}});
    }
    return loadedPolicies{std::move(fetched->items), "api"};
  }
  // A fetch cut short by the run's end (an ending signal) says nothing of
  // the service: the run ends with it rather than go on from the cache.
  if (!ctx.Err()) {
    auto cached = loadPoliciesCache();
    if (cached.ok() && !cached->Policies.empty()) {
      log::Debug(ctx, "Using cached policies (API unavailable)", {{"error", fetched.error()}});
      return loadedPolicies{std::move(cached->Policies.items), "cache"};
    }
  }
  auto err = core::Error::Wrap("failed to fetch policies", fetched.error());
  return failure(json, err.Text(), err);
}

// Reads the "policy" member of each active policy's configuration into a
// task; configurations without one become skipped results.
void planTasks(const core::Context& ctx, const std::vector<apiPolicy>& scoped, std::vector<policyEvaluationTask>& tasks,
               std::vector<policyResult>& results) {
  tasks.reserve(scoped.size());
  for (size_t i = 0; i < scoped.size(); ++i) {
    const apiPolicy& p = scoped[i];
    if (!isActivePolicy(p)) continue;
    policyResult skipped;
    skipped.PolicyIndex = static_cast<std::int64_t>(i);
    skipped.PolicyID = p.ID;
    skipped.PolicyName = p.Name;
    skipped.Skipped = true;
    auto config = core::json::Parse(p.PMXConfig);
    auto wrapper = config.ok() ? core::json::ObjectReader::From(*config, "pmxConfigWrapper")
                               : core::Result<core::json::ObjectReader>(config.error());
    if (!wrapper.ok()) {
      log::Debug(ctx, "Failed to parse pmx_config", {{"policy", p.Name}, {"error", wrapper.error()}});
      skipped.Error = "invalid pmx_config";
      results.push_back(std::move(skipped));
      continue;
    }
    auto policy = wrapper->Raw("policy");
    if (policy.Absent() || policy.IsNull()) {
      log::Debug(ctx, "No policy field in pmx_config", {{"policy", p.Name}});
      skipped.Error = "no policy field";
      results.push_back(std::move(skipped));
      continue;
    }
    warnInvalidRegexes(std::cerr, p.Name, policy.Text());
    tasks.push_back({static_cast<std::int64_t>(i), &p, std::string(policy.Text()), tasks.size()});
  }
}

}  // namespace

std::vector<apiPolicy> filterPoliciesByRepo(const std::vector<apiPolicy>& policies, std::string_view owner,
                                            std::string_view name) {
  std::vector<apiPolicy> out;
  for (const auto& p : policies) {
    bool keep = !p.PolicyRepositories || p.PolicyRepositories->empty() ||
                std::any_of(p.PolicyRepositories->begin(), p.PolicyRepositories->end(), [&](const auto& r) {
                  return core::EqualFold(r.Owner, owner) && core::EqualFold(r.Name, name);
                });
    if (keep) out.push_back(p);
  }
  return out;
}

core::Error Catch(const core::Context& ctx, const std::vector<std::string>& words) {
  const auto start = Clock::now();
  const bool json = hasFlag(words, "--json");
  const bool offline = hasFlag(words, "--offline");

  std::string token;
  if (!offline) {
    auto t = auth::GetAccessToken();
    if (!t.ok() || t->empty()) {
      return failure(json, "Not authenticated. Run 'pelmisto login' first.", core::Error::New("not authenticated"));
    }
    token = std::move(*t);
  }

  auto cwd = core::CurrentDir();
  if (!cwd.ok()) {
    auto err = core::Error::Wrap("failed to get working directory", cwd.error());
    return failure(json, err.Text(), err);
  }
  auto inside = utils::CheckGitRepo(ctx, *cwd);
  if (!inside.ok()) return failure(json, inside.error().Text(), inside.error());
  if (!*inside) return failure(json, "Not a git repository.", core::Error::New("not a git repository"));

  // What the run learns of the repository besides the diff is asked for
  // while git computes the diff; it is used only once the diff is in.
  // When the system gives no thread for it, it is asked for afterwards.
  std::optional<repositoryFacts> asked;
  auto asking = core::StartThread(ctx, [&asked, &ctx, dir = *cwd] { asked = askRepository(ctx, dir); });
  // The diff is parsed as git writes it; it is never held whole.
  pmx::DiffStreamParser parser;
  auto diff = utils::StreamDiff(ctx, *cwd, [&parser](std::string_view piece) { parser.Feed(piece); });
  if (asking.ok()) asking->join();
  if (!asked) asked = askRepository(ctx, *cwd);
  const repositoryFacts repository = std::move(*asked);
  // The diff's failure already says "failed to get diff: ...".
  if (!diff.ok()) return failure(json, diff.error().Text(), diff.error());
  if (diff->size == 0) return outcome(json, "No changes detected.");

  const auto& root = repository.root;
  if (!root.ok()) {
    auto err = core::Error::Wrap("failed to get repo root", root.error());
    return failure(json, err.Text(), err);
  }

  auto blocks = parser.Finish();
  if (blocks.empty()) return outcome(json, "No parseable changes found in diff.");
  const auto changed_blocks = static_cast<std::int64_t>(blocks.size());
  log::Debug(ctx, "Parsed diff", {{"changed_blocks", changed_blocks}});
  const auto diff_size = static_cast<std::int64_t>(diff->size);

  const std::string& remote = repository.remote;
  const auto repo = utils::ParseRepoOwnerName(remote);
  const auto& branch = repository.branch;

  auto loaded = loadPolicies(ctx, offline, json, token);
  if (!loaded.ok()) return loaded.error();
  const auto& policies = loaded->policies;
  log::Debug(ctx, "Loaded policies",
             {{"total", static_cast<std::int64_t>(policies.size())}, {"source", loaded->source}});

  std::vector<apiPolicy> scoped = policies;
  if (!repo.owner.empty() && !repo.name.empty()) {
    scoped = filterPoliciesByRepo(policies, repo.owner, repo.name);
    log::Debug(ctx, "Filtered policies by repo",
               {{"repo", repo.owner + "/" + repo.name},
                {"before", static_cast<std::int64_t>(policies.size())},
                {"after", static_cast<std::int64_t>(scoped.size())}});
  }

  std::vector<policyEvaluationTask> tasks;
  std::vector<policyResult> results;
  planTasks(ctx, scoped, tasks, results);
  const auto rules_run = static_cast<std::int64_t>(tasks.size());

  // The report goes out as the policies finish, in the task list's order.
  catchReportStream report(json, std::cout, tasks.size());
  if (!tasks.empty()) {
    const size_t workers = static_cast<size_t>(std::max(1, core::UsableProcessors()));
    // Every policy of the run judges one read of the changed files, which
    // keeps whole files only when a policy reads them.
    const auto snapshot =
        pmx::WorkingTreeSnapshot::Take(ctx, *root, std::move(blocks), fileContentsFor(tasks), workers);
    auto evaluated = evaluateInParallel(ctx, snapshot, std::move(tasks), workers,
                                        [&report](workerResult r) { report.Deliver(std::move(r)); });
    if (evaluated) return failure(json, evaluated.Text(), evaluated);
    results.insert(results.end(), report.Results().begin(), report.Results().end());
    std::sort(results.begin(), results.end(),
              [](const policyResult& a, const policyResult& b) { return a.PolicyIndex < b.PolicyIndex; });
  }

  catchRunFacts facts;
  facts.repo_url = remote;
  facts.branch = branch.ok() ? *branch : std::string();
  facts.policy_source = loaded->source;
  facts.offline = offline;
  facts.changed_blocks = changed_blocks;
  facts.diff_size = diff_size;
  facts.rules_run = rules_run;
  facts.total_policies = static_cast<std::int64_t>(policies.size());
  facts.scoped_policies = static_cast<std::int64_t>(scoped.size());
  facts.violations_found = report.ViolationCount();
  facts.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  emitCatchTelemetry(facts, results);

  return report.Finish(rules_run, results);
}

}  // namespace pelmisto::cli
