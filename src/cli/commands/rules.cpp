/*
 * Runs the `rules` subcommands create, get, update and delete, and routes list to RulesList. Each
 * subcommand reads "--json", gets the access token through requireAuth, takes its rule id or flags
 * from the words, and calls the single-rule API client. It then prints either a JSON object
 * through outputJSON or a short text report. Every failure goes through rulesFailure, which
 * reports the message in the chosen form and returns the error so the caller can pass it straight
 * back. Text that comes from the service or the user goes through core::TerminalSafe before it
 * reaches the terminal.
 */
#include "cli/commands/rules.h"

#include <fmt/format.h>

#include <iostream>

#include "cli/auth/token_store.h"
#include "cli/commands/output.h"
#include "cli/commands/rules_api.h"
#include "cli/commands/rules_args.h"
#include "core/json_writer.h"
#include "core/quote.h"
#include "core/terminal_text.h"
#include "core/text_trim.h"

namespace pelmisto::cli {

namespace {

// The repository ids of a "--repos" value: split at every ",", each trimmed;
// empty items stay.
std::vector<std::string> splitRepos(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    // When no comma is left, comma is npos, so comma - start wraps to a huge count and substr
    // takes the rest of the value; "a, b,,c" gives "a", "b", "" and "c".
    size_t comma = value.find(',', start);
    out.emplace_back(core::TrimSpace(std::string_view(value).substr(start, comma - start)));
    // The break comes after the item is added, so the last piece is always kept; an empty value
    // gives one empty item.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// "owner/name" of each repository joined with ", ".
std::string repoNames(const std::vector<apiPolicyRepository>& repos) {
  std::vector<std::string> names;
  for (const auto& r : repos) names.push_back(r.Owner + "/" + r.Name);
  // Only the joined text is made terminal-safe, so the ", " separators pass through it too.
  return core::TerminalSafe(joinStrings(names, ", "));
}

// {"rule": <detail>, "success": true}
void outputRule(const apiPolicyDetail& rule) {
  core::json::Writer w;
  // The detail object is written as the value of "rule", and "success" follows it in the same
  // outer object.
  w.BeginObject().Key("rule");
  writePolicyDetail(w, rule);
  outputJSON(w.Key("success").Bool(true).EndObject().Take());
}

// The flush makes the report appear before the command returns.
void say(const std::string& text) { std::cout << text << std::flush; }

// The rule id of get, update and delete, or the failure naming `usage`.
core::Result<std::string> ruleID(bool json, const std::vector<std::string>& words, std::string_view usage) {
  // getPositionalArg skips "--x v" pairs, so in "--name x abc" the id is "abc", not "x".
  std::string id = getPositionalArg(words);
  if (id.empty()) {
    return rulesFailure(json, fmt::format("Missing rule ID. Usage: pelmisto rules {}", usage),
                        core::Error::New("missing rule ID"));
  }
  return id;
}

// The changes that update asks for; none set when nothing was asked.
policyUpdateRequest updateRequest(const std::vector<std::string>& words) {
  policyUpdateRequest req;
  // An empty value counts as not given, so none of these flags can set a property to the empty
  // string.
  if (auto v = getFlagValue(words, "--name"); !v.empty()) req.Name = v;
  if (auto v = getFlagValue(words, "--description"); !v.empty()) req.Description = v;
  if (auto v = getFlagValue(words, "--repos"); !v.empty()) req.RepositoryIDs = splitRepos(v);
  if (hasFlag(words, "--enable")) req.EnabledStatus = "enabled";
  // This test comes after "--enable", so when both flags are given "disabled" wins.
  if (hasFlag(words, "--disable")) req.EnabledStatus = "disabled";
  return req;
}

}  // namespace

// Both forms return `err` unchanged, so callers can write `return rulesFailure(...)` and pass the
// original error upward.
core::Error rulesFailure(bool json, const std::string& message, core::Error err) {
  if (json) {
    core::json::Writer w;
    outputJSON(w.BeginObject().Key("error").String(message).Key("success").Bool(false).EndObject().Take());
  } else {
    printError(message);
  }
  return err;
}

core::Result<std::string> requireAuth(bool json) {
  auto token = auth::GetAccessToken();
  // A stored token that is empty counts the same as no token.
  if (token && !token->empty()) return *token;
  return rulesFailure(json, "Not authenticated. Run 'pelmisto login' first.", core::Error::New("not authenticated"));
}

core::Error Rules(const core::Context& ctx, const std::vector<std::string>& words) {
  size_t at = 0;
  while (at < words.size() && !words[at].empty() && words[at][0] == '-') ++at;
  // When every word is an option, sub stays empty and the call falls through to list.
  const std::string sub = at < words.size() ? words[at] : std::string();
  std::vector<std::string> rest;
  for (size_t i = 0; i < words.size(); ++i) {
    // Only the subcommand word is removed, so options before and after it stay in `rest`.
    if (i != at) rest.push_back(words[i]);
  }
  // list receives the full words, including the word "list" itself.
  if (sub.empty() || sub == "list") return RulesList(ctx, words);
  if (sub == "create") return RulesCreate(ctx, rest);
  if (sub == "get") return RulesGet(ctx, rest);
  if (sub == "update") return RulesUpdate(ctx, rest);
  if (sub == "delete") return RulesDelete(ctx, rest);
  // The quoted name is used both in the printed message and in the returned error.
  const std::string quoted = core::QuoteText(sub);
  std::cerr << fmt::format(
                   "pelmisto rules: unknown subcommand {}\n\nUsage: pelmisto rules [list|create|get|update|delete]\n",
                   quoted)
            << std::flush;
  return core::Error::New("unknown subcommand " + quoted);
}

core::Error RulesCreate(const core::Context& ctx, const std::vector<std::string>& words) {
  const bool json = hasFlag(words, "--json");
  // Authentication is checked before the flags, so a run without a token reports that even when
  // "--name" is missing.
  auto token = requireAuth(json);
  if (!token) return token.error();
  policyCreateRequest req;
  req.Name = getFlagValue(words, "--name");
  req.Description = getFlagValue(words, "--description");
  const std::string repos = getFlagValue(words, "--repos");
  req.Substrate = getFlagValue(words, "--substrate");
  if (req.Name.empty()) {
    return rulesFailure(json, "Missing required flag: --name", core::Error::New("missing --name"));
  }
  if (repos.empty()) {
    return rulesFailure(json, "Missing required flag: --repos (comma-separated repository IDs)",
                        core::Error::New("missing --repos"));
  }
  // RepositoryIDs is always set here, so the create body from this command never carries a null
  // "repository_ids".
  req.RepositoryIDs = splitRepos(repos);
  // "pmx" is used only when "--substrate" is missing or empty; new rules are always created
  // enabled.
  if (req.Substrate.empty()) req.Substrate = "pmx";
  req.EnabledStatus = "enabled";
  auto rule = createPolicy(ctx, *token, req);
  // The service's error text is shown to the user, and the same error is returned.
  if (!rule) return rulesFailure(json, rule.error().Text(), rule.error());
  if (json) {
    outputRule(*rule);
  } else {
    say(fmt::format("\n  Created rule: {} ({})\n\n", core::TerminalSafe(rule->Name), core::TerminalSafe(rule->ID)));
  }
  return {};
}

core::Error RulesGet(const core::Context& ctx, const std::vector<std::string>& words) {
  const bool json = hasFlag(words, "--json");
  auto token = requireAuth(json);
  if (!token) return token.error();
  auto id = ruleID(json, words, "get <rule-id>");
  if (!id) return id.error();
  auto rule = getPolicy(ctx, *token, *id);
  if (!rule) return rulesFailure(json, rule.error().Text(), rule.error());
  if (json) {
    // The JSON form of get is the bare detail object, with no "rule" or "success" wrapper as
    // create and update have.
    core::json::Writer w;
    writePolicyDetail(w, *rule);
    outputJSON(w.Take());
    return {};
  }
  using core::TerminalSafe;
  std::string text =
      fmt::format("\n  Rule: {}\n  ID: {}\n  Status: {}\n  Substrate: {}\n", TerminalSafe(rule->Name),
                  TerminalSafe(rule->ID), TerminalSafe(rule->EnabledStatus), TerminalSafe(rule->Substrate));
  if (!rule->DescriptionFromUser.empty()) {
    text += fmt::format("  Description: {}\n", TerminalSafe(rule->DescriptionFromUser));
  }
  // A missing list and an empty list both read as all repositories.
  const bool all = !rule->PolicyRepositories || rule->PolicyRepositories->empty();
  text +=
      all ? std::string("  Repos: all repos\n") : fmt::format("  Repos: {}\n", repoNames(*rule->PolicyRepositories));
  text += fmt::format("  Violations: {}\n", rule->ViolationsCount);
  if (!rule->CreatedAt.empty()) text += fmt::format("  Created: {}\n", TerminalSafe(rule->CreatedAt));
  say(text + "\n");
  return {};
}

core::Error RulesUpdate(const core::Context& ctx, const std::vector<std::string>& words) {
  const bool json = hasFlag(words, "--json");
  auto token = requireAuth(json);
  if (!token) return token.error();
  auto id = ruleID(json, words, "update <rule-id> [flags]");
  if (!id) return id.error();
  policyUpdateRequest req = updateRequest(words);
  // Update needs at least one change; an empty "--repos" value leaves RepositoryIDs empty and
  // therefore counts as no change.
  if (!req.Name && !req.Description && !req.EnabledStatus && req.RepositoryIDs.empty()) {
    return rulesFailure(json, "No updates specified. Use --name, --description, --repos, --enable, or --disable.",
                        core::Error::New("no updates specified"));
  }
  auto rule = updatePolicy(ctx, *token, *id, req);
  if (!rule) return rulesFailure(json, rule.error().Text(), rule.error());
  if (json) {
    outputRule(*rule);
  } else {
    say(fmt::format("\n  Updated rule: {} ({})\n\n", core::TerminalSafe(rule->Name), core::TerminalSafe(rule->ID)));
  }
  return {};
}

core::Error RulesDelete(const core::Context& ctx, const std::vector<std::string>& words) {
  const bool json = hasFlag(words, "--json");
  auto token = requireAuth(json);
  if (!token) return token.error();
  auto id = ruleID(json, words, "delete <rule-id>");
  if (!id) return id.error();
  // A set error from deletePolicy is reported through rulesFailure; an unset one means the rule
  // was deleted.
  if (auto err = deletePolicy(ctx, *token, *id)) return rulesFailure(json, err.Text(), err);
  if (json) {
    core::json::Writer w;
    // The JSON message carries the id as given, while the text form below passes it through
    // TerminalSafe.
    w.BeginObject().Key("message").String(fmt::format("Rule {} deleted.", *id)).Key("success").Bool(true);
    outputJSON(w.EndObject().Take());
  } else {
    say(fmt::format("\n  Deleted rule {}.\n\n", core::TerminalSafe(*id)));
  }
  return {};
}

}  // namespace pelmisto::cli
