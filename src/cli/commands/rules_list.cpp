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

// The policies to list and the time of the cache that was loaded (zero when
// none loaded); an error only when there is nothing to list at all.
core::Result<std::pair<PolicyList, core::Timestamp>> listSource() {
  auto cache = loadPoliciesCache();
  if (cache && !cache->Policies.empty()) return std::pair{cache->Policies, cache->FetchedAt};
  core::Timestamp fetched_at = cache ? cache->FetchedAt : core::Timestamp{};
  PolicyList list = cache ? cache->Policies : PolicyList{};
  auto token = auth::GetAccessToken();
  if (token && !token->empty()) {
    if (auto fresh = fetchPolicies(*token)) {
      (void)savePoliciesCache(*fresh);
      list = std::move(*fresh);
    }
  } else if (!cache) {
    return core::Error::New("no rules available");
  }
  return std::pair{std::move(list), fetched_at};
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
    text += fmt::format("    \u2022 {}{}\n", p->Name, scope);
  }
  return text + "\n";
}

}  // namespace

core::Error RulesList(const core::Context& /*ctx*/, const std::vector<std::string>& words) {
  const bool json = hasFlag(words, "--json");
  auto source = listSource();
  if (!source) {
    const std::string message = "No cached rules. Run 'pelmisto sync' first or log in.";
    if (json) return rulesFailure(json, message, source.error());
    std::cerr << fmt::format("\n  {}\n\n", message) << std::flush;
    return source.error();
  }
  std::vector<const apiPolicy*> active;
  for (const auto& p : source->first) {
    if (isActivePolicy(p)) active.push_back(&p);
  }
  if (json) {
    outputList(active);
  } else {
    std::cout << textList(active, source->second) << std::flush;
  }
  return {};
}

}  // namespace pelmisto::cli
