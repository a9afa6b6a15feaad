#include "pmx/regex_check.h"

#include <algorithm>

#include "core/json.h"

namespace pelmisto::pmx {

namespace {

namespace json = core::json;

// How deep a chain is followed (as deep as a chain may be nested).
constexpr int kMaxDepth = 100;

// Adds the entries of a line matcher's record that do not compile.
void checkPatterns(const json::ObjectReader& stage, std::vector<RegexProblem>& out) {
  std::vector<std::string> patterns;
  if (stage.Get("regex_patterns", patterns)) return;
  for (const auto& pattern : patterns) {
    const bool seen = std::any_of(out.begin(), out.end(), [&](const RegexProblem& p) { return p.pattern == pattern; });
    if (seen) continue;
    if (auto reason = RegexCompileError(pattern)) out.push_back({pattern, *reason});
  }
}

// The stage's name: its "type", or its "action" when "type" is empty.
std::string stageName(const json::ObjectReader& stage) {
  std::string type;
  std::string action;
  (void)stage.Get("type", type);
  (void)stage.Get("action", action);
  return type.empty() ? action : type;
}

}  // namespace

std::vector<RegexProblem> InvalidRegexPatterns(std::string_view policy_document) {
  std::vector<RegexProblem> out;
  auto doc = json::Parse(policy_document);
  if (!doc.ok()) return out;
  auto policy = json::ObjectReader::From(*doc, "pmx.PMXPolicy");
  if (!policy.ok()) return out;
  const json::RawValue actions = policy->Raw("actions");
  if (actions.Absent() || actions.GetKind() != json::Kind::kArray) return out;
  const auto entries = json::Elements(actions);
  if (entries.empty()) return out;
  // Only a first entry that lists the changed blocks runs its chain.
  auto root = json::ObjectReader::From(entries.front(), "pmx.Action");
  std::string action;
  if (!root.ok() || root->Get("action", action) || action != "ListAddedOrChangedBlocks") return out;
  json::RawValue at = root->Raw("then");
  for (int depth = 0; depth <= kMaxDepth && !at.Absent() && at.GetKind() == json::Kind::kObject; ++depth) {
    auto stage = json::ObjectReader::From(at, "pmx.thenAction");
    if (!stage.ok()) break;
    if (stageName(*stage) == "MatchLinesViaRegex") checkPatterns(*stage, out);
    at = stage->Raw("then");
  }
  return out;
}

}  // namespace pelmisto::pmx
