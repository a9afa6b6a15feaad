#include "cli/commands/output.h"

#include <algorithm>
#include <iostream>

#include "core/json_writer.h"

namespace pelmisto::cli {

bool hasFlag(const std::vector<std::string>& words, std::string_view option) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w == option; });
}

void outputJSON(std::string_view compact_json) {
  std::cout << core::json::Indent(compact_json, "", "  ") << '\n' << std::flush;
}

void printError(std::string_view text) { std::cerr << "\n  Error: " << text << "\n\n" << std::flush; }

}  // namespace pelmisto::cli
