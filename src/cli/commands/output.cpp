/*
 * Shared output helpers for the commands: an exact-match flag test, indented JSON on standard
 * output and the error form on standard error. Each is flushed at once, so the text appears before
 * the command goes on.
 */
#include "cli/commands/output.h"

#include <algorithm>
#include <iostream>

#include "core/json_writer.h"
#include "core/terminal_text.h"

namespace pelmisto::cli {

bool hasFlag(const std::vector<std::string>& words, std::string_view option) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w == option; });
}

void outputJSON(std::string_view compact_json) {
  std::cout << core::json::Indent(compact_json, "", "  ") << '\n' << std::flush;
}

void printError(std::string_view text, std::string_view detail) {
  std::cerr << "\n  Error: " << core::TerminalSafe(text) << "\n";
  if (!detail.empty()) std::cerr << "  " << core::TerminalSafe(detail) << "\n";
  std::cerr << "\n" << std::flush;
}

}  // namespace pelmisto::cli
