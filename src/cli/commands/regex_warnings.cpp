/*
 * Prints one warning line per invalid regular expression found in a policy document, with the rule
 * name and the reason escaped for the terminal and the pattern quoted.
 */
#include "cli/commands/regex_warnings.h"

#include <fmt/format.h>

#include "core/quote.h"
#include "core/terminal_text.h"
#include "pmx/regex_check.h"

namespace pelmisto::cli {

void warnInvalidRegexes(std::ostream& out, std::string_view rule_name, std::string_view policy_document) {
  std::string text;
  for (const auto& problem : pmx::InvalidRegexPatterns(policy_document)) {
    text += fmt::format("  Warning: rule \"{}\": {} is not a valid regular expression ({}); it never matches.\n",
                        core::TerminalSafe(rule_name), core::QuoteText(problem.pattern),
                        core::TerminalSafe(problem.reason));
  }
  // Lines are collected first, so nothing is written when every pattern is valid.
  if (!text.empty()) out << text << std::flush;
}

}  // namespace pelmisto::cli
