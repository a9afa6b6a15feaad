/*
 * Decodes a JSON policy document into its root entries and runs it. decodeDocument walks the
 * "actions" array. decodeAction reads each entry's "action" name, then decodes the whole entry as
 * either the root listing record or, through decodeStage, a stage record. decodeRecord reads the
 * shared fields and, for records with a next stage, recurses through unmarshalThenAction into the
 * "then" chain, its depth bounded by kMaxChainDepth. Only the first entry runs, and only when it
 * is the listing root.
 */
#include "pmx/policy.h"

#include <fmt/format.h>

#include <utility>

#include "core/json.h"

namespace pelmisto::pmx {
namespace {

namespace json = core::json;
using core::Error;
using core::Result;

constexpr std::string_view kListAddedOrChangedBlocks = "ListAddedOrChangedBlocks";
constexpr std::string_view kMatchLinesViaRegex = "MatchLinesViaRegex";
constexpr std::string_view kFilterByFileSuffix = "FilterByFileSuffix";
constexpr std::string_view kFilterByTopDirectory = "FilterByTopDirectory";
constexpr std::string_view kAstGrep = "AstGrep";
constexpr std::string_view kFilterViaLLM = "FilterViaLLM";
constexpr std::string_view kReportViolation = "ReportViolation";

// The deepest chain a document may describe. Real chains hold a handful of
// stages; the limit keeps decoding and running a chain within a worker
// thread's stack whatever the document says.
constexpr int kMaxChainDepth = 100;

// Declared ahead because decodeRecord and unmarshalThenAction call each other through decodeStage.
Result<StagePtr> unmarshalThenAction(const json::RawValue& raw, int depth);

// Decodes an action record: "type", "id", the action's own fields (read by
// `readOwn`) and, for records with a next stage, the raw "then" value, which
// is resolved as a stage (an absent "then" fails as empty input).
template <typename Record, typename ReadOwn>
Result<std::unique_ptr<Record>> decodeRecord(const json::RawValue& raw, std::string_view typeName, int depth,
                                             ReadOwn readOwn) {
  auto obj = json::ObjectReader::From(raw, typeName);
  if (!obj.ok()) return obj.error();
  auto record = std::make_unique<Record>();
  // Fields are read in a fixed order: type, id, the record's own fields, then "then". The first
  // failure is returned, so an entry with several bad fields reports only the earliest.
  if (auto err = obj->Get("type", record->Type)) return err;
  if (auto err = obj->Get("id", record->ID)) return err;
  if (auto err = readOwn(*obj, *record)) return err;
  // This branch is chosen at compile time; records without a Then member skip it entirely.
  if constexpr (requires { record->Then; }) {
    // Each nested "then" sits one level deeper than its record, so the chain's depth is counted as
    // it is decoded.
    auto then = unmarshalThenAction(obj->Raw("then"), depth + 1);
    if (!then.ok()) return then.error();
    record->Then = std::move(*then);
  }
  return record;
}

// The listing record has only the shared fields.
Error noOwnFields(const json::ObjectReader&, ListAddedOrChangedBlocks&) { return {}; }

Result<std::unique_ptr<ListAddedOrChangedBlocks>> decodeList(const json::RawValue& raw) {
  // The root listing record always starts at depth 0.
  return decodeRecord<ListAddedOrChangedBlocks>(raw, "pmx.ListAddedOrChangedBlocks", 0, noOwnFields);
}

template <typename Record>
Result<StagePtr> asStage(Result<std::unique_ptr<Record>> record) {
  if (!record.ok()) return record.error();
  return StagePtr(std::move(*record));
}

// Decodes `raw` as the stage named `name` (one of the six stage names).
Result<StagePtr> decodeStage(std::string_view name, const json::RawValue& raw, int depth) {
  if (name == kMatchLinesViaRegex) {
    return asStage(decodeRecord<MatchLinesViaRegex>(
        raw, "pmx.MatchLinesViaRegex", depth,
        [](const json::ObjectReader& o, MatchLinesViaRegex& r) { return o.Get("regex_patterns", r.RegexPatterns); }));
  }
  if (name == kFilterByFileSuffix) {
    return asStage(decodeRecord<FilterByFileSuffix>(
        raw, "pmx.FilterByFileSuffix", depth,
        [](const json::ObjectReader& o, FilterByFileSuffix& r) { return o.Get("suffix", r.Suffix); }));
  }
  if (name == kFilterByTopDirectory) {
    return asStage(decodeRecord<FilterByTopDirectory>(
        raw, "pmx.FilterByTopDirectory", depth,
        [](const json::ObjectReader& o, FilterByTopDirectory& r) { return o.Get("top_directory", r.TopDirectory); }));
  }
  if (name == kAstGrep) {
    return asStage(decodeRecord<AstGrep>(
        raw, "pmx.AstGrep", depth, [](const json::ObjectReader& o, AstGrep& r) { return o.Get("rule", r.Rule); }));
  }
  if (name == kFilterViaLLM) {
    return asStage(
        decodeRecord<FilterViaLLM>(raw, "pmx.FilterViaLLM", depth, [](const json::ObjectReader& o, FilterViaLLM& r) {
          // A bad "policy_text" stops decoding before "context_window" is read.
          if (auto err = o.Get("policy_text", r.PolicyText)) return err;
          return o.Get("context_window", r.ContextWindow);
        }));
  }
  if (name == kReportViolation) {
    return asStage(decodeRecord<ReportViolation>(
        raw, "pmx.ReportViolation", depth,
        [](const json::ObjectReader& o, ReportViolation& r) { return o.Get("comment", r.Comment); }));
  }
  // Any other name, including ListAddedOrChangedBlocks, is rejected here, so a listing cannot
  // appear inside a chain.
  return Error::New(fmt::format("unknown action type: {}", name));
}

// Resolves a "then" value by its "type", or its "action" when "type" is
// empty. The root action is no stage name. An absent value fails as empty
// input does.
Result<StagePtr> unmarshalThenAction(const json::RawValue& raw, int depth) {
  if (raw.Absent()) return json::Parse(raw.Text()).error();
  // The check fails only above 100, so the root at depth 0 can be followed by at most 100 nested
  // stages; a 101st stage fails.
  if (depth > kMaxChainDepth) return Error::New("action chain is nested too deeply");
  auto obj = json::ObjectReader::From(raw, "pmx.thenAction");
  if (!obj.ok()) return obj.error();
  std::string type;
  std::string action;
  if (auto err = obj->Get("type", type)) return err;
  if (auto err = obj->Get("action", action)) return err;
  // A record with both names empty is looked up under the empty name and fails as an unknown
  // action type.
  return decodeStage(type.empty() ? action : type, raw, depth);
}

// Decodes one root entry; errors inside the named action's record carry
// that action's failed-to-parse phrase.
Result<Action> decodeAction(const json::RawValue& raw) {
  auto obj = json::ObjectReader::From(raw, "pmx.Action");
  if (!obj.ok()) return obj.error();
  std::string name;
  std::string id;
  // Errors in "action" or "id" come back unwrapped; only errors inside the record get the phrase.
  if (auto err = obj->Get("action", name)) return err;
  if (auto err = obj->Get("id", id)) return err;
  const std::string phrase = fmt::format("failed to parse {}", name);
  if (name == kListAddedOrChangedBlocks) {
    auto root = decodeList(raw);
    if (!root.ok()) return Error::Wrap(phrase, root.error());
    return Action(std::move(name), std::move(id), std::move(*root));
  }
  if (name == kMatchLinesViaRegex || name == kFilterByFileSuffix || name == kFilterByTopDirectory || name == kAstGrep ||
      name == kFilterViaLLM || name == kReportViolation) {
    // Stage entries are decoded in full, chains included, even though Start refuses to run them.
    // The kind of the first entry is checked only by ParsePMXFromFile.
    auto stage = decodeStage(name, raw, 0);
    if (!stage.ok()) return Error::Wrap(phrase, stage.error());
    return Action(std::move(name), std::move(id), std::move(*stage));
  }
  return Error::New(fmt::format("unknown action type: {}", name));
}

// Decodes the document's object; any error is the reader's or an entry's.
Error decodeDocument(std::string_view document, PMXPolicy& policy) {
  auto value = json::Parse(document);
  if (!value.ok()) return value.error();
  auto obj = json::ObjectReader::From(*value, "pmx.PMXPolicy");
  if (!obj.ok()) return obj.error();
  if (auto err = obj->Get("version", policy.Version)) return err;
  const json::RawValue actions = obj->Raw("actions");
  // A missing or null "actions" decodes to no entries, which ParsePMX then rejects.
  if (actions.Absent() || actions.IsNull()) return {};
  if (actions.GetKind() != json::Kind::kArray) {
    return Error::New(fmt::format("json: cannot unmarshal {} into field pmx.PMXPolicy.actions of type []pmx.Action",
                                  json::KindName(actions.GetKind())));
  }
  // Decoding stops at the first bad entry. Entries decoded before it stay in `policy`, but
  // ParsePMX discards the policy on error.
  for (const json::RawValue& entry : json::Elements(actions)) {
    auto action = decodeAction(entry);
    if (!action.ok()) return action.error();
    policy.Actions.push_back(std::move(*action));
  }
  return {};
}

}  // namespace

Action::Action(std::string type, std::string id, std::unique_ptr<const ListAddedOrChangedBlocks> root)
    : Type(std::move(type)), ID(std::move(id)), root_(std::move(root)) {}

Action::Action(std::string type, std::string id, StagePtr stage)
    : Type(std::move(type)), ID(std::move(id)), stage_(std::move(stage)) {}

core::Result<std::vector<Violation>> Action::Start(const RuntimeDependencies& deps) const {
  // An entry built from a stage has no root_ even if its Type names the listing action, so both
  // conditions are checked.
  if (Type != kListAddedOrChangedBlocks || !root_) {
    return Error::New(fmt::format("action type {} cannot be used as root action", Type));
  }
  return root_->Start(deps);
}

core::Result<std::vector<Violation>> PMXPolicy::Start(const RuntimeDependencies& deps) const {
  if (Actions.empty()) return Error::New("no actions to start");
  return Actions.front().Start(deps);
}

core::Result<PMXPolicy> ParsePMX(std::string_view document) {
  PMXPolicy policy;
  // Decoding errors, including the parser's own, are wrapped with "failed to unmarshal JSON". The
  // empty-list check comes only after decoding succeeds.
  if (auto err = decodeDocument(document, policy)) return Error::Wrap("failed to unmarshal JSON", err);
  if (policy.Actions.empty()) return Error::New("validation failed: at least one action is required");
  return policy;
}

core::Result<PMXPolicy> ParsePMXFromFile(std::string_view document) {
  auto policy = ParsePMX(document);
  if (!policy.ok()) return policy.error();
  // ParsePMX already rejects an empty list, so front() always has an entry here.
  const std::string& first = policy->Actions.front().Type;
  if (first != kListAddedOrChangedBlocks) {
    return Error::New(fmt::format("root action must be ListAddedOrChangedBlocks, got {}", first));
  }
  return policy;
}

}  // namespace pelmisto::pmx
