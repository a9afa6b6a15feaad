/*
 * Reads option values, the positional rule id and joined lists from the rules commands' words,
 * scanning from left to right so that the first match wins.
 */
#include "cli/commands/rules_args.h"

namespace pelmisto::cli {

std::string getFlagValue(const std::vector<std::string>& words, std::string_view option) {
  const std::string prefix = std::string(option) + "=";
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // For each word, the "--x=v" form is checked before the "--x v" form.
    if (w.compare(0, prefix.size(), prefix) == 0) return w.substr(prefix.size());
    // An option given as the last word has no value and is passed over.
    if (w == option && i + 1 < words.size()) return words[i + 1];
  }
  return {};
}

std::string getPositionalArg(const std::vector<std::string>& words) {
  bool skip = false;
  for (const auto& w : words) {
    if (skip) {
      skip = false;
      continue;
    }
    // A word with a single dash, such as "-x", does not start with "--" and so counts as
    // positional.
    if (w.compare(0, 2, "--") != 0) return w;
    if (w.find('=') != std::string::npos || isBooleanFlag(w)) continue;
    // Any other "--" option is taken to have a value, so the next word is skipped.
    skip = true;
  }
  return {};
}

bool isBooleanFlag(std::string_view word) { return word == "--json" || word == "--enable" || word == "--disable"; }

std::string joinStrings(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace pelmisto::cli
