// Finding the regular-expression entries of a policy that can never match
// because they do not compile, so that the user can be told.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmisto::pmx {

// One "regex_patterns" entry that does not compile.
struct RegexProblem {
  std::string pattern;  // the entry as written
  std::string reason;   // the regular-expression engine's reason
};

// Why `pattern` does not compile as the line matcher compiles it, or nullopt
// when it does.
std::optional<std::string> RegexCompileError(const std::string& pattern);

// The entries of "regex_patterns" that do not compile, in the line matchers of
// the chain that runs (the first root entry's), each distinct entry once, in
// document order. A document that does not decode gives none: evaluating it
// reports that.
std::vector<RegexProblem> InvalidRegexPatterns(std::string_view policy_document);

}  // namespace pelmisto::pmx
