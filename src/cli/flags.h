// The process flags: a small flag set with the conventions users know from
// command-line tools ("-name value", "--name=value", booleans only with "=").
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pelmisto::cli {

// How parsing ended.
enum class FlagParse {
  kOk,     // flags read; the rest of the words are left
  kHelp,   // "-h" or "-help" asked for the flag list (printed); exit 0
  kError,  // a bad flag (message and flag list printed); exit 2
};

// A set of named text and boolean flags.
class FlagSet {
 public:
  // `program` is the word by which the program was invoked ("Usage of %s:").
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a text flag with its default and help text.
  void DefineString(std::string name, std::string default_value, std::string usage);
  // Defines a boolean flag (default false) with its help text.
  void DefineBool(std::string name, std::string usage);

  // Parses `words` (the process's words after the program name). Messages and
  // the flag list go to `err`. After kOk, Args() holds the words left.
  FlagParse Parse(const std::vector<std::string>& words, std::ostream& err);

  // The value of a text flag.
  const std::string& GetString(std::string_view name) const;
  // The value of a boolean flag.
  bool GetBool(std::string_view name) const;
  // The words after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Writes "Usage of <program>:" and the flag list.
  void PrintUsage(std::ostream& out) const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string usage;
    std::string default_value;
    std::string value;
  };
  FlagParse fail(std::ostream& err, const std::string& message) const;

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;  // name order, as the list prints them
  std::vector<std::string> args_;
};

// Parses a boolean the way flags accept it: 1, t, T, TRUE, true, True and
// the matching false spellings.
bool ParseBoolWord(std::string_view word, bool& out);

}  // namespace pelmisto::cli
