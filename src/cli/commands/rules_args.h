// How the rules commands read their words: option values, the positional
// rule id, and joined lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmisto::cli {

// The value of `option`: the text after "=" in the first word that begins
// with `option` and "=", or the word after a word equal to `option` (whatever
// that word is); empty when not given.
std::string getFlagValue(const std::vector<std::string>& words, std::string_view option);

// The first word that does not begin with "--", passing over "--x=v" words,
// the boolean options and the word after any other "--" option; empty when none.
std::string getPositionalArg(const std::vector<std::string>& words);

// True for the options that take no value: "--json", "--enable", "--disable".
bool isBooleanFlag(std::string_view word);

// `items` with `separator` between neighbours.
std::string joinStrings(const std::vector<std::string>& items, std::string_view separator);

}  // namespace pelmisto::cli
