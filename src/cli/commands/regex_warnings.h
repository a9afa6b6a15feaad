// eval's warnings about regular-expression entries that can never match.
#pragma once

#include <ostream>
#include <string_view>

namespace pelmisto::cli {

// Writes on `out` one line for each distinct "regex_patterns" entry of the
// rule's policy document that does not compile:
//   Warning: rule "<name>": "<entry>" is not a valid regular expression (<reason>); it never matches.
// Texts from the rule are shown with control characters escaped.
void warnInvalidRegexes(std::ostream& out, std::string_view rule_name, std::string_view policy_document);

}  // namespace pelmisto::cli
