/*
 * Checks FlagSet on the options that come before the command. Parsing writes help and error text
 * to a given stream and returns kOk, kHelp or kError; on kOk the parsed values and the words left
 * over are read back from the set.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace pelmisto::cli {
namespace {

// Options are listed by name, with the type word only for non-booleans. The help text sits on an
// indented tab line, and a non-empty string default is quoted after it; log-file's empty default
// shows none.
constexpr char kUsage[] =
    "Usage of pelmisto:\n"
    "  -log-file string\n"
    "    \tlog output file path (defaults to stderr if not specified)\n"
    "  -log-format string\n"
    "    \tlog format: text or json (default \"text\")\n"
    "  -log-level string\n"
    "    \tlog level: debug, info, warn, error (default \"info\")\n"
    "  -version\n"
    "    \tshow the installed version\n";

// Built anew for each case, since Parse stores values and leftover words in the set.
FlagSet processFlags() {
  FlagSet fs("pelmisto");
  fs.DefineString("log-level", "info", "log level: debug, info, warn, error");
  fs.DefineString("log-format", "text", "log format: text or json");
  fs.DefineString("log-file", "", "log output file path (defaults to stderr if not specified)");
  fs.DefineBool("version", "show the installed version");
  return fs;
}

struct Case {
  std::vector<std::string> words;
  FlagParse outcome;
  std::string err;                // exact text on the error stream
  std::vector<std::string> rest;  // words left after kOk
  // Defaults match what the set starts with, so a case states level and version only when parsing
  // changes them.
  std::string level = "info";
  bool version = false;
};

// Parsing stops at the first word that is not an option, or at a lone "-", and leaves that word
// and all after it, options included. "--" stops too but is dropped. A later repeat overwrites an
// earlier one, and a string option takes the next word even if it looks like an option. A boolean
// takes a value only after "=". Help in any dash form prints usage; an error prints one line and
// then usage.
TEST(FlagSet, ParsesTheProcessFlagsLikeTheDocumentedConventions) {
  const Case cases[] = {
      {{}, FlagParse::kOk, "", {}},
      {{"eval", "--log-level", "debug"}, FlagParse::kOk, "", {"eval", "--log-level", "debug"}},
      {{"-log-level", "debug", "eval"}, FlagParse::kOk, "", {"eval"}, "debug"},
      {{"--log-level=warn", "sync"}, FlagParse::kOk, "", {"sync"}, "warn"},
      {{"-log-level=a", "-log-level=b"}, FlagParse::kOk, "", {}, "b"},
      {{"--log-level", "--json"}, FlagParse::kOk, "", {}, "--json"},
      {{"--version"}, FlagParse::kOk, "", {}, "info", true},
      {{"-version=false", "x"}, FlagParse::kOk, "", {"x"}},
      {{"-version=T"}, FlagParse::kOk, "", {}, "info", true},
      {{"--", "-v"}, FlagParse::kOk, "", {"-v"}},
      {{"--", "--help"}, FlagParse::kOk, "", {"--help"}},
      {{"-", "eval"}, FlagParse::kOk, "", {"-", "eval"}},
      {{"--help"}, FlagParse::kHelp, kUsage, {}},
      {{"-h"}, FlagParse::kHelp, kUsage, {}},
      {{"-help", "eval"}, FlagParse::kHelp, kUsage, {}},
      {{"--h"}, FlagParse::kHelp, kUsage, {}},
      {{"-v"}, FlagParse::kError, std::string("flag provided but not defined: -v\n") + kUsage, {}},
      {{"---x"}, FlagParse::kError, std::string("bad flag syntax: ---x\n") + kUsage, {}},
      {{"-=x"}, FlagParse::kError, std::string("bad flag syntax: -=x\n") + kUsage, {}},
      {{"-log-file"}, FlagParse::kError, std::string("flag needs an argument: -log-file\n") + kUsage, {}},
      {{"-version=maybe"},
       FlagParse::kError,
       std::string("invalid boolean value \"maybe\" for -version: parse error\n") + kUsage,
       {}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    FlagSet fs = processFlags();
    std::ostringstream err;
    EXPECT_EQ(fs.Parse(c.words, err), c.outcome) << joined;
    EXPECT_EQ(err.str(), c.err) << joined;
    // After help or an error, only the outcome and the stream text are defined.
    if (c.outcome != FlagParse::kOk) continue;
    EXPECT_EQ(fs.Args(), c.rest) << joined;
    EXPECT_EQ(fs.GetString("log-level"), c.level) << joined;
    EXPECT_EQ(fs.GetBool("version"), c.version) << joined;
  }
}

}  // namespace
}  // namespace pelmisto::cli
