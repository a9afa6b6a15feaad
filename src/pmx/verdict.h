// The yes-or-no verdict of the local coding agent on one block, read from its
// structured answer or, failing that, from the text it wrote.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace pelmisto::pmx {

// The agent's answer as the answer schema asks for it.
struct AgentVerdict {
  bool Violation = false;   // "violation"
  std::string Explanation;  // "explanation"
};

// Decodes the JSON text `json` into `verdict`. Keys match without regard to
// letter case; members absent or null leave their field unchanged. A member
// of the wrong JSON type is an error, but the other member is still taken.
// Text that is not JSON is an error and changes nothing; a JSON value other
// than an object or null is an error too.
core::Error DecodeAgentVerdict(std::string_view json, AgentVerdict& verdict);

// Which reading decided a verdict.
enum class VerdictSource {
  kStructured,  // the verdict record: structured output or a JSON object in the text
  kFallback,    // the verdict words in the lower-cased text
};

// The outcome of the verdict rule.
struct VerdictOutcome {
  bool Violation = false;  // the verdict
  VerdictSource Source = VerdictSource::kFallback;
};

// The verdict rule, once the agent's stream has ended. `record` holds what
// the structured output gave; when its explanation is empty, the JSON object
// in `collectedText` is decoded into it; when that fails too, the text's
// words decide ("violation: yes", "\"violation\": true" or "violates").
VerdictOutcome DecideVerdict(AgentVerdict& record, std::string_view collectedText);

// The part of the trimmed `text` from its first "{" to the last "}" after
// it, or the whole trimmed text when there is no such pair.
std::string_view ExtractJSONObject(std::string_view text);

// `text` lower-cased for the verdict words: ASCII letters, and the two
// non-ASCII letters whose lower case is an ASCII letter (U+0130, U+212A).
std::string LowerForVerdict(std::string_view text);

}  // namespace pelmisto::pmx
