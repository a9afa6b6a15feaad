#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain_fakes.h"
#include "pmx/actions.h"

namespace pelmisto::pmx {
namespace {

using testing::Describe;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MakeBlock;
using testing::RecordingStage;
using testing::RecordInto;

// Runs `stage` on `blocks` and returns what reached its next stage.
template <typename Stage>
std::vector<CodeBlockPtr> passThrough(Stage& stage, const std::vector<CodeBlockPtr>& blocks) {
  RecordingStage* next = RecordInto(stage.Then);
  auto result = stage.processBlocks(blocks);
  EXPECT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(next->Calls().size(), 1u) << "the next stage runs exactly once";
  return next->Calls().empty() ? std::vector<CodeBlockPtr>{} : next->Calls()[0];
}

std::vector<CodeBlockPtr> regexOutput(std::vector<std::string> patterns, const std::vector<CodeBlockPtr>& blocks) {
  MatchLinesViaRegex stage;
  stage.RegexPatterns = std::move(patterns);
  return passThrough(stage, blocks);
}

TEST(MatchLinesViaRegexTest, OneBlockPerMatchedLineWithItsNumber) {
  const auto blocks = {MakeBlock("a.c", 10, {"int x;", "// TODO fix", "return;"}),
                       MakeBlock("b.c", 1, {"TODO one", "TODO two"})};
  const auto out = regexOutput({"TODO"}, blocks);
  EXPECT_THAT(Describe(out), ElementsAre("a.c:11-11", "b.c:1-1", "b.c:2-2"));
  EXPECT_THAT(out[0]->Lines(), ElementsAre("// TODO fix"));
  EXPECT_THAT(out[2]->Lines(), ElementsAre("TODO two"));
}

TEST(MatchLinesViaRegexTest, PatternCases) {
  const auto block = MakeBlock("f", 1, {"alpha", "beta", "gamma\r"});
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {}},                                   // no pattern: nothing
      {{"("}, {}},                                // does not compile: skipped
      {{"(", "et"}, {"f:2-2"}},                   // a valid entry after it still matches
      {{""}, {"f:1-1", "f:2-2", "f:3-3"}},        // empty pattern matches every line
      {{"a", "l"}, {"f:1-1", "f:2-2", "f:3-3"}},  // two entries matching one line: one block
      {{"^gam", "^eta"}, {"f:3-3"}},              // "^" anchors at the line's start only
      {{"a$"}, {"f:1-1", "f:2-2"}},               // the carriage return is part of the line
      {{"(?i)BETA"}, {"f:2-2"}},                  // RE2 syntax
      {{"(?<w>et)a"}, {"f:2-2"}},                 // named group, Perl's spelling
      {{"(?P<w>et)a"}, {"f:2-2"}},                // named group, RE2's spelling
      {{"(?<=l)pha", "et"}, {"f:2-2"}},           // look-behind is still not RE2
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(regexOutput(c.patterns, {block})), c.want) << ::testing::PrintToString(c.patterns);
  }
}

// Only a group opener is respelled: "(?<" inside a class, after an escaped
// "(" or inside \Q...\E keeps its meaning.
TEST(MatchLinesViaRegexTest, NamedGroupsAreRespelledOnlyWhereTheyOpenAGroup) {
  const auto block = MakeBlock("f", 1, {"P<w>", "<w>", "(?<w>)"});
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"^(?<all>P)<", {"f:1-1"}},    {"^[(?<w>]+$", {"f:2-2"}},   {"^\\(?<w>", {"f:2-2"}},
      {"^\\Q(?<w>)\\E$", {"f:3-3"}}, {"^[]a(?<w>]+$", {"f:2-2"}}, {"^[[:digit:](?<w>]+$", {"f:2-2"}},
  };
  for (const auto& [pattern, want] : cases) EXPECT_EQ(Describe(regexOutput({pattern}, {block})), want) << pattern;
}

// Patterns that outgrow RE2's default memory budget still compile.
TEST(MatchLinesViaRegexTest, LargeValidPatternsCompile) {
  const std::string letters(1000, 'x');
  const auto block = MakeBlock("f", 1, {"short", letters});
  for (const std::string pattern : {"\\pL{500}", "^[\\pL\\pN]{1000}$", "(?i)\\pL{1000}"}) {
    EXPECT_THAT(Describe(regexOutput({pattern}, {block})), ElementsAre("f:2-2")) << pattern;
  }
}

// Files are not always UTF-8 (a Latin-1 comment, a stray byte): such bytes
// still count as one character each, so patterns see the rest of the line.
TEST(MatchLinesViaRegexTest, BytesThatAreNotUtf8CountAsOneCharacter) {
  const auto block = MakeBlock("latin1.c", 1,
                               {"// TODO caf\xe9 fix",
                                "a\xff\xfe"
                                "b",
                                "\xe2\x82", "ok \xc3\xa9"});
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"TODO.*fix", {"latin1.c:1-1"}},
      {"^a..b$", {"latin1.c:2-2"}},                   // one character per stray byte
      {"^..$", {"latin1.c:3-3"}},                     // a cut-off sequence is two stray bytes
      {"[^ -~]$", {"latin1.c:3-3", "latin1.c:4-4"}},  // stray bytes and real "é" alike
      {"ok .$", {"latin1.c:4-4"}},                    // valid UTF-8 stays one character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(regexOutput({c.pattern}, {block})), c.want) << c.pattern;
  }
  // The block handed on still holds the line as read.
  EXPECT_THAT(regexOutput({"TODO"}, {block})[0]->Lines(), ElementsAre("// TODO caf\xe9 fix"));
}

TEST(MatchLinesViaRegexTest, BlockWithoutLinesYieldsNothing) {
  EXPECT_THAT(regexOutput({""}, {MakeBlock("f", 10, {}, 12)}), IsEmpty());
}

std::vector<std::string> suffixOutput(std::vector<std::string> suffixes, const std::vector<CodeBlockPtr>& blocks) {
  FilterByFileSuffix stage;
  stage.Suffix = std::move(suffixes);
  return Describe(passThrough(stage, blocks));
}

TEST(FilterByFileSuffixTest, PlainCaseSensitiveEndings) {
  const std::vector<CodeBlockPtr> blocks = {MakeBlock("a.go", 1, {"x"}), MakeBlock("b.GO", 2, {"x"}),
                                            MakeBlock("c.go.txt", 3, {"x"}), MakeBlock("go", 4, {"x"}),
                                            MakeBlock("d.py", 5, {}, 6)};
  EXPECT_THAT(suffixOutput({".go"}, blocks), ElementsAre("a.go:1-1"));
  EXPECT_THAT(suffixOutput({"go", ".go"}, blocks), ElementsAre("a.go:1-1", "go:4-4"));
  EXPECT_THAT(suffixOutput({".py"}, blocks), ElementsAre("d.py:5-6"));  // kept by its path alone
  EXPECT_THAT(suffixOutput({}, blocks), IsEmpty());
  EXPECT_THAT(suffixOutput({""}, blocks), ElementsAre("a.go:1-1", "b.GO:2-2", "c.go.txt:3-3", "go:4-4", "d.py:5-6"));
}

TEST(FilterByFileSuffixTest, KeepsTheBlockItself) {
  const auto block = MakeBlock("a.go", 1, {"x"});
  FilterByFileSuffix stage;
  stage.Suffix = {".go"};
  const auto out = passThrough(stage, {block});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], block);
}

std::vector<std::string> topDirOutput(std::vector<std::string> dirs, const std::vector<CodeBlockPtr>& blocks) {
  FilterByTopDirectory stage;
  stage.TopDirectory = std::move(dirs);
  return Describe(passThrough(stage, blocks));
}

TEST(FilterByTopDirectoryTest, DirectoryAndBelowButNotSiblings) {
  const std::vector<CodeBlockPtr> blocks = {
      MakeBlock("src/a.c", 1, {"x"}),  MakeBlock("src/deep/b.c", 2, {"x"}), MakeBlock("srcfoo/c.c", 3, {"x"}),
      MakeBlock("src", 4, {"x"}),      MakeBlock("Src/d.c", 5, {"x"}),      MakeBlock("lib/src/e.c", 6, {"x"}),
      MakeBlock("src//f.c", 7, {}, 8),
  };
  EXPECT_THAT(topDirOutput({"src"}, blocks), ElementsAre("src/a.c:1-1", "src/deep/b.c:2-2", "src//f.c:7-8"));
  EXPECT_THAT(topDirOutput({"src/"}, blocks), ElementsAre("src//f.c:7-8"));
  EXPECT_THAT(topDirOutput({"lib", "src"}, blocks),
              ElementsAre("src/a.c:1-1", "src/deep/b.c:2-2", "lib/src/e.c:6-6", "src//f.c:7-8"));
  EXPECT_THAT(topDirOutput({"src/deep"}, blocks), ElementsAre("src/deep/b.c:2-2"));
  EXPECT_THAT(topDirOutput({}, blocks), IsEmpty());
}

TEST(FiltersTest, NextStageErrorComesBackUnchanged) {
  FilterByTopDirectory stage;
  stage.TopDirectory = {"x"};
  RecordingStage* next = RecordInto(stage.Then);
  const core::Error boom = core::Error::New("boom");
  next->FailWith(boom);
  auto result = stage.processBlocks({});
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().SameAs(boom));
}

}  // namespace
}  // namespace pelmisto::pmx
