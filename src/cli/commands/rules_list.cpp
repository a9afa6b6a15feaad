// `rules list`: the active rules from the policy cache.
#include <fmt/format.h>

#include <iostream>

#include "cli/auth/token_store.h"
#include "cli/commands/output.h"
#include "cli/commands/policy_cache.h"
#include "cli/commands/policy_fetch.h"
#include "cli/commands/rules.h"
#include "cli/commands/rules_args.h"
#include "cli/help.h"
#include "core/json_writer.h"
#include "core/terminal_text.h"
#include "core/time_format.h"

namespace pelmisto::cli {

namespace {

// "Mar 7 09:05": the time in the clock and offset it was stored with.
std::string cachedTime(const core::Timestamp& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const core::CivilTime c = core::Civil(t);
  return fmt::format("{} {} {:02}:{:02}", kMonths[(c.month - 1) % 12], c.day, c.hour, c.minute);
}

// What the list shows: the policies and the time of the cache that was
// loaded (zero when none loaded).
struct listSource {
  PolicyList list;
  core::Timestamp fetched_at;
};

// The failure for nothing to list: the fixed message, then each non-empty
// detail ("(...)") on a line of its own; in JSON, all on one line.
core::Error noRules(bool json, const std::vector<std::string>& details) {
  std::string message = "No cached rules. Run 'pelmisto sync' first or log in.";
  const core::Error err = core::Error::New("no rules available");
  std::string text = "\n  " + message + "\n";
  for (const auto& d : details) {
    if (d.empty()) continue;
    text += "  " + d + "\n";
    message += " " + d;
  }
  if (json) return rulesFailure(json, message, err);
  std::cerr << text << "\n" << std::flush;
  return err;
}

// The policies to list: the cache when it holds any, else a fresh list from
// the service when there is a token. Fails when neither gave a list.
core::Result<listSource> loadListSource(const core::Context& ctx, bool json) {
  auto cache = loadPoliciesCache();
  listSource source;
  if (cache) source = {cache->Policies, cache->FetchedAt};
  if (cache && !source.list.empty()) return source;
  const std::string cache_problem = cache ? std::string() : cacheLoadProblem(cache.error());
  auto token = auth::GetAccessToken();
  if (!token || token->empty()) {
    if (!cache) return noRules(json, {cache_problem});
    return source;
  }
  auto fresh = fetchPolicies(ctx, *token);
  if (fresh) {
    (void)savePoliciesCache(*fresh);
    source.list = std::move(*fresh);
  } else if (cache) {
    std::cerr << "  Note: could not refresh rules: " << core::TerminalSafe(fresh.error().Text()) << "\n" << std::flush;
  } else {
    return noRules(json, {"(" + core::TerminalSafe(fresh.error().Text()) + ")", cache_problem});
  }
  return source;
}

// The "repos" of a listed rule: "owner/name" of each.
std::vector<std::string> repoNames(const apiPolicy& p) {
  std::vector<std::string> names;
  if (p.PolicyRepositories) {
    for (const auto& r : *p.PolicyRepositories) names.push_back(r.Owner + "/" + r.Name);
  }
  return names;
}

void outputList(const std::vector<const apiPolicy*>& active) {
  core::json::Writer w;
  w.BeginObject().Key("rules");
  if (active.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const apiPolicy* p : active) {
      w.BeginObject().Key("id").String(p->ID).Key("name").String(p->Name).Key("status").String(p->EnabledStatus);
      if (auto repos = repoNames(*p); !repos.empty()) w.Key("repos").Strings(repos);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("total").Int(static_cast<std::int64_t>(active.size())).EndObject();
  outputJSON(w.Take());
}

std::string textList(const std::vector<const apiPolicy*>& active, const core::Timestamp& fetched_at) {
  if (active.empty()) {
    std::string cached = fetched_at.IsZero() ? std::string() : fmt::format(" (cached {})", cachedTime(fetched_at));
    return fmt::format("\n  No active rules{}.\n  Create rules at {} or run 'pelmisto sync' to refresh.\n\n", cached,
                       kWebSite);
  }
  std::string text = fmt::format("\n  {} active rule(s):\n\n", active.size());
  for (const apiPolicy* p : active) {
    auto repos = repoNames(*p);
    std::string scope = repos.empty() ? std::string(" \u2192 all repos") : " \u2192 " + joinStrings(repos, ", ");
    text += fmt::format("    \u2022 {}{}\n", core::TerminalSafe(p->Name), core::TerminalSafe(scope));
  }
  return text + "\n";
}

}  // namespace

core::Error RulesList(const core::Context& ctx, const std::vector<std::string>& words) {
  const bool json = hasFlag(words, "--json");
  auto source = loadListSource(ctx, json);
  if (!source) return source.error();
  std::vector<const apiPolicy*> active;
  for (const auto& p : source->list) {
    if (isActivePolicy(p)) active.push_back(&p);
  }
  if (json) {
    outputList(active);
  } else {
    std::cout << textList(active, source->fetched_at) << std::flush;
  }
  return {};
}

}  // namespace pelmisto::cli
