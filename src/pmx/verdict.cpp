/*
 * Decides whether the coding agent reported a violation by trying three readings in order. The
 * first is the record already filled from structured output. The second is a JSON object cut from
 * the collected text and decoded with case-folded keys. The last is a search for fixed phrases in
 * a lower-cased copy of the text. The outcome also says which reading decided.
 */
#include "pmx/verdict.h"

#include <fmt/format.h>
#include <array>

#include "core/json.h"
#include "core/text_trim.h"

namespace pelmisto::pmx {
namespace {

constexpr std::string_view kVerdictType = "pmx.AgentVerdict";

// These are matched as substrings, and spacing counts: "\"violation\":true" without a space does
// not match.
const std::array<std::string_view, 3> kViolationWords = {"violation: yes", "\"violation\": true", "violates"};

}  // namespace

core::Error DecodeAgentVerdict(std::string_view json, AgentVerdict& verdict) {
  auto value = core::json::Parse(json);
  if (!value.ok()) return value.error();
  // JSON null is not an error and leaves `verdict` as it was.
  if (value->IsNull()) return {};
  if (value->GetKind() != core::json::Kind::kObject) {
    return core::Error::New(fmt::format("json: cannot unmarshal {} into value of type {}",
                                        core::json::KindName(value->GetKind()), kVerdictType));
  }
  const std::string violationKey = core::json::FoldKey("violation");
  const std::string explanationKey = core::json::FoldKey("explanation");
  // Only the first member error is returned, and later members are still decoded.
  core::Error first;
  for (const auto& member : core::json::Members(*value)) {
    // Both sides go through FoldKey, so "VIOLATION" matches "violation".
    const std::string key = core::json::FoldKey(member.key);
    core::Error err;
    if (key == violationKey) {
      err = core::json::Decode(member.value, verdict.Violation, fmt::format("{}.violation", kVerdictType));
    } else if (key == explanationKey) {
      err = core::json::Decode(member.value, verdict.Explanation, fmt::format("{}.explanation", kVerdictType));
    }
    if (err && !first) first = err;
  }
  return first;
}

std::string_view ExtractJSONObject(std::string_view text) {
  const std::string_view trimmed = core::TrimSpace(text);
  const size_t open = trimmed.find('{');
  if (open == std::string_view::npos) return trimmed;
  const size_t close = trimmed.rfind('}');
  // Text such as "ok} then {" has its last "}" before its first "{", so the whole trimmed text is
  // returned.
  if (close == std::string_view::npos || close < open) return trimmed;
  return trimmed.substr(open, close - open + 1);
}

std::string LowerForVerdict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, 2) == "\xC4\xB0") {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out += 'i';
      i += 1;
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

VerdictOutcome DecideVerdict(AgentVerdict& record, std::string_view collectedText) {
  // A non-empty explanation means the structured output is taken as final.
  if (!record.Explanation.empty()) return {record.Violation, VerdictSource::kStructured};
  // An empty error means the decode succeeded. A failed decode may already have changed `record`
  // before the text words decide.
  if (!DecodeAgentVerdict(ExtractJSONObject(collectedText), record)) {
    return {record.Violation, VerdictSource::kStructured};
  }
  const std::string lower = LowerForVerdict(collectedText);
  for (std::string_view word : kViolationWords) {
    if (lower.find(word) != std::string::npos) return {true, VerdictSource::kFallback};
  }
  return {false, VerdictSource::kFallback};
}

}  // namespace pelmisto::pmx
