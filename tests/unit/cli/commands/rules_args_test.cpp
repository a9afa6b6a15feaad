/*
 * Checks how the rules commands pick values out of their raw words without a flag parser. Options
 * come as "--opt value" or "--opt=value"; an option that takes a value consumes the following
 * word, so a positional word is found only after skipping options and their values, while the
 * boolean options take nothing.
 */
#include "cli/commands/rules_args.h"

#include <gtest/gtest.h>

namespace pelmisto::cli {
namespace {

using Words = std::vector<std::string>;

// The first occurrence wins, in either form. A bare option takes the next word even if it starts
// with dashes, and an option with no word after it gives "". Names match exactly, so "--names" is
// not "--name".
TEST(RulesArgsTest, GetFlagValue) {
  struct Case {
    Words words;
    std::string option, want;
  };
  const Case cases[] = {
      {{"--name", "N"}, "--name", "N"},
      {{"--name=N"}, "--name", "N"},
      {{"--name="}, "--name", ""},
      {{"--name=a=b"}, "--name", "a=b"},
      {{"--name", "--json"}, "--name", "--json"},  // the next word, whatever it is
      {{"x", "--name"}, "--name", ""},             // last word: passed over
      {{"--name", "A", "--name=B"}, "--name", "A"},
      {{"--name=B", "--name", "A"}, "--name", "B"},
      {{"--names", "A"}, "--name", ""},
      {{"--name"}, "--name", ""},
      {{}, "--name", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getFlagValue(c.words, c.option), c.want) << ::testing::PrintToString(c.words);
}

// Each double-dash word that is not boolean also consumes the next word. A single-dash word, a
// lone dash or an empty word counts as positional; with none left the result is "".
TEST(RulesArgsTest, GetPositionalArg) {
  struct Case {
    Words words;
    std::string want;
  };
  const Case cases[] = {
      {{"abc"}, "abc"},
      {{"--json", "abc"}, "abc"},
      {{"--name", "N", "abc"}, "abc"},  // N is the option's value
      {{"--name=N", "abc"}, "abc"},
      {{"--enable", "--disable", "abc"}, "abc"},
      {{"-x"}, "-x"},  // one dash counts
      {{"-"}, "-"},
      {{"", "abc"}, ""},  // an empty word counts too
      {{"--name"}, ""},
      {{"--name", "N"}, ""},
      {{"--other", "--json", "abc"}, "abc"},  // --json taken as --other's value
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getPositionalArg(c.words), c.want) << ::testing::PrintToString(c.words);
}

// Only the three exact double-dash spellings are boolean; "--json=1" is not. joinStrings keeps
// empty elements.
TEST(RulesArgsTest, BooleanFlagsAndJoining) {
  for (const char* w : {"--json", "--enable", "--disable"}) EXPECT_TRUE(isBooleanFlag(w)) << w;
  for (const char* w : {"--json=1", "-json", "--name", "json", ""}) EXPECT_FALSE(isBooleanFlag(w)) << w;
  EXPECT_EQ(joinStrings({}, ", "), "");
  EXPECT_EQ(joinStrings({"a"}, ", "), "a");
  EXPECT_EQ(joinStrings({"a", "", "b"}, ", "), "a, , b");
}

}  // namespace
}  // namespace pelmisto::cli
