/*
 * Parses command-line words into named text and boolean flags held in a map ordered by name, and
 * keeps the words after the last flag as arguments. Flags must be defined before Parse, which
 * rejects any name not in the map. GetString and GetBool read the values afterwards. Every parse
 * error goes through fail, which prints the message and then the usage list.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include "core/quote.h"

namespace pelmisto::cli {

void FlagSet::DefineString(std::string name, std::string default_value, std::string usage) {
  Flag f;
  f.usage = std::move(usage);
  f.default_value = default_value;
  f.value = std::move(default_value);
  // Assigning by name replaces any earlier flag defined under the same name.
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::DefineBool(std::string name, std::string usage) {
  Flag f;
  f.is_bool = true;
  f.usage = std::move(usage);
  f.default_value = "false";
  f.value = "false";
  flags_[std::move(name)] = std::move(f);
}

bool ParseBoolWord(std::string_view word, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto w : kTrue) {
    // The comma expression stores the result in out and then reports a match.
    if (word == w) return out = true, true;
  }
  for (auto w : kFalse) {
    if (word == w) return out = false, true;
  }
  return false;
}

FlagParse FlagSet::fail(std::ostream& err, const std::string& message) const {
  err << message << '\n';
  PrintUsage(err);
  return FlagParse::kError;
}

FlagParse FlagSet::Parse(const std::vector<std::string>& words, std::ostream& err) {
  size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A word shorter than two characters or without a leading dash ends the flags, so a lone "-"
    // stays an argument; for {"-v", "f", "-x"} the loop stops at "f" and leaves "f" and "-x".
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = word[1] == '-' ? 2 : 1;
    if (dashes == 2 && word.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      break;
    }
    std::string name = word.substr(dashes);
    // Rejects forms such as "---x" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(err, "bad flag syntax: " + word);
    bool has_value = false;
    std::string value;
    // The search starts at 1 because name[0] is already known not to be '='; "--out=a=b" gives the
    // name "out" and the value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is only special when no flag named "help" or "h" was defined.
      if (name == "help" || name == "h") {
        PrintUsage(err);
        return FlagParse::kHelp;
      }
      return fail(err, "flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    if (flag.is_bool) {
      bool b = true;
      // A boolean without "=" becomes true, so "-v false" sets it to true and leaves "false" as
      // the next word.
      if (has_value && !ParseBoolWord(value, b)) {
        return fail(err, fmt::format("invalid boolean value {} for -{}: parse error", core::QuoteText(value), name));
      }
      flag.value = b ? "true" : "false";
      continue;
    }
    if (!has_value) {
      // The next word is taken as the value even when it starts with a dash; a text flag that is
      // the last word fails.
      if (i + 1 >= words.size()) return fail(err, "flag needs an argument: -" + name);
      value = words[++i];
    }
    flag.value = std::move(value);
  }
  args_.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return FlagParse::kOk;
}

// The name must have been defined; the transparent comparator lets a string_view be looked up
// without building a string.
const std::string& FlagSet::GetString(std::string_view name) const { return flags_.find(name)->second.value; }

// Parse and DefineBool only ever store "true" or "false", so an exact comparison is enough.
bool FlagSet::GetBool(std::string_view name) const { return flags_.find(name)->second.value == "true"; }

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << program_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    out << "  -" << name;
    if (!flag.is_bool) out << " string";
    out << "\n    \t" << flag.usage;
    // Skips empty defaults and every boolean default, since booleans always default to "false".
    if (!flag.default_value.empty() && flag.default_value != "false") {
      out << " (default " << core::QuoteText(flag.default_value) << ")";
    }
    out << '\n';
  }
}

}  // namespace pelmisto::cli
