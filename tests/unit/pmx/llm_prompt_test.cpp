/*
 * Checks how a judgment prompt is built. It covers the fixed instruction texts, the answer format
 * that FullPrompt appends, line numbering from a given start, and generateWindowPrompt.
 * generateWindowPrompt reads the block's file through its handle and fills either the built-in
 * layout or a template from the LLMConfig in the context. The fields it fills are the policy, the
 * numbered block lines and a numbered context. The parameterised cases fix which file lines the
 * window mode picks as context. The last tests fix that read errors pass through unchanged, while
 * template parse and execute failures get a fixed prefix.
 */
#include "pmx/llm_prompt.h"

#include <gtest/gtest.h>

#include "pmx/llm_config.h"
#include "pmx/local_blocks.h"
#include "temp_dir.h"

namespace pelmisto::pmx {
namespace {

using testing::TempDir;

TEST(PromptTexts, AreByteExact) {
  // The byte lengths pin both constant texts exactly, so any edit to either one changes a count
  // and fails here.
  EXPECT_EQ(LLM_PROMPT.size(), 164u);
  EXPECT_EQ(kAnswerFormat.size(), 271u);
  EXPECT_EQ(
      FullPrompt("P"),
      "P\n\nRespond with a JSON object in this format:\n{\"violation\": true, \"explanation\": \"brief reason\"}\n"
      "or\n{\"violation\": false, \"explanation\": \"brief reason\"}\n\nIf you cannot output JSON, start your "
      "response with \"violation: yes\" or \"violation: no\" followed by your explanation.");
  // A prompt that itself holds "%s" is inserted once, as it is.
  EXPECT_EQ(FullPrompt("%s").substr(0, 4), "%s\n\n");
}

TEST(FormatLinesWithNumbers, NumbersFromTheGivenLine) {
  // Numbering starts at the given value and rises by one per line, so three lines from 7 are
  // labelled 7, 8 and 9. An empty line still gets its "N: " label.
  EXPECT_EQ(formatLinesWithNumbers(BlockLines(LineStore::FromLines({"a", "", "c"})), 7), (std::vector<std::string>{"7: a", "8: ", "9: c"}));
  // No lines give no output, whatever the start number.
  EXPECT_TRUE(formatLinesWithNumbers(BlockLines(), 3).empty());
}

// A file of `count` lines "lN" in a temporary working tree.
std::string numberedFile(int count) {
  std::string text;
  // Lines are joined by line feeds and the last gets none, so the file has exactly `count` lines
  // and no empty line after them.
  for (int i = 1; i <= count; ++i) text += "l" + std::to_string(i) + (i < count ? "\n" : "");
  return text;
}

// One window case: a file of fileLines lines, a block spanning start..end, the mode string, and
// the first and last file lines the context must hold.
struct WindowCase {
  std::string name;
  int fileLines;
  int start;
  int end;
  std::string window;
  int wantFirst;  // first line of the context; 0 when the context is empty
  int wantLast;
};

class PromptContext : public ::testing::TestWithParam<WindowCase> {};

TEST_P(PromptContext, HoldsTheExpectedLines) {
  const auto& c = GetParam();
  TempDir dir;
  dir.Write("src/a.go", numberedFile(c.fileLines));
  CodeBlockLocal block(core::Context::Background(), {"changed"}, c.start, c.end, "src/a.go", dir.Path());
  auto prompt = generateWindowPrompt(core::Context::Background(), "No eval.", block, *block.GetFileHandle(), c.window);
  ASSERT_TRUE(prompt.ok()) << prompt.error().Text();

  std::string context;
  // The expected context is rebuilt as "N: lN" lines joined by line feeds. The wantFirst > 0 test
  // leaves it empty for the past-the-end case.
  for (int i = c.wantFirst; c.wantFirst > 0 && i <= c.wantLast; ++i) {
    context += (i > c.wantFirst ? "\n" : "") + std::to_string(i) + ": l" + std::to_string(i);
  }
  // The built-in layout puts the fixed heading first, then the policy, then the block's one line
  // numbered from start, then the context section. Its heading is compared byte for byte as
  // written.
  const std::string want =
      "Your task is to evaluate a code block against a policy.\n\n## Policy\nNo eval.\n\n## Code Block\n" +
      std::to_string(c.start) + ": changed\n\n## Larger Context The Blocks Lives Within\n" + context;
  EXPECT_EQ(*prompt, want);
}

// With "Window", 25 lines are kept on each side of the block and cut at the file's edges. Block
// 100..101 of 200 lines gives 75..126, block 3..4 gives 1..29, and block 100 of 110 lines gives
// 75..110. Any other mode, lower-case "window" and "" included, gives the whole file.
INSTANTIATE_TEST_SUITE_P(Cases, PromptContext,
                         ::testing::Values(WindowCase{"WindowNearTheTop", 100, 3, 4, "Window", 1, 29},
                                           WindowCase{"WindowNearTheEnd", 110, 100, 100, "Window", 75, 110},
                                           WindowCase{"WindowInTheMiddle", 200, 100, 101, "Window", 75, 126},
                                           WindowCase{"LowerCaseWindowIsWholeFile", 40, 20, 20, "window", 1, 40},
                                           WindowCase{"EmptyWindowIsWholeFile", 30, 5, 5, "", 1, 30},
                                           WindowCase{"BlockPastTheEndGivesEmptyContext", 10, 40, 40, "Window", 0, 0}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(GenerateWindowPrompt, ReadErrorComesBackUnchanged) {
  TempDir dir;
  // The named file does not exist, so the direct read fails, and the prompt must fail with the
  // same text.
  CodeBlockLocal block(core::Context::Background(), {"x"}, 1, 1, "missing.go", dir.Path());
  auto file = block.GetFileHandle();
  auto direct = file->GetContent();
  ASSERT_FALSE(direct.ok());
  auto prompt = generateWindowPrompt(core::Context::Background(), "p", block, *file, "Window");
  ASSERT_FALSE(prompt.ok());
  EXPECT_EQ(prompt.error().Text(), direct.error().Text());
}

TEST(GenerateWindowPrompt, UsesTheConfiguredTemplate) {
  TempDir dir;
  dir.Write("a.txt", "one\ntwo");
  CodeBlockLocal block(core::Context::Background(), {"two"}, 2, 2, "a.txt", dir.Path());
  // The template sees Policy, CodeBlock and Context. Here the block renders as "2: two" and, with
  // an empty mode, the context is the whole file, "1: one\n2: two".
  auto ctx = ContextWithLLMConfig(
      core::Context::Background(),
      LLMConfig{.Model = "", .Prompt = "[{{.Policy}}|{{.CodeBlock}}|{{.Context}}]", .UseLocalAgent = false});
  auto prompt = generateWindowPrompt(ctx, "rule", block, *block.GetFileHandle(), "");
  ASSERT_TRUE(prompt.ok()) << prompt.error().Text();
  EXPECT_EQ(*prompt, "[rule|2: two|1: one\n2: two]");

  // An empty template string falls back to the built-in layout.
  auto empty =
      ContextWithLLMConfig(core::Context::Background(), LLMConfig{.Model = "", .Prompt = "", .UseLocalAgent = false});
  auto fallback = generateWindowPrompt(empty, "rule", block, *block.GetFileHandle(), "");
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->substr(0, 24), "Your task is to evaluate");
}

TEST(GenerateWindowPrompt, TemplateFailuresAreWrapped) {
  TempDir dir;
  dir.Write("a.txt", "one");
  CodeBlockLocal block(core::Context::Background(), {"one"}, 1, 1, "a.txt", dir.Path());
  // A key missing from the template data fails at execution time. The expected text carries the
  // position 1:17 of .Author after the fixed prefix.
  auto unknown =
      ContextWithLLMConfig(core::Context::Background(),
                           LLMConfig{.Model = "", .Prompt = "{{.Policy}} by {{.Author}}", .UseLocalAgent = false});
  auto exec = generateWindowPrompt(unknown, "p", block, *block.GetFileHandle(), "");
  ASSERT_FALSE(exec.ok());
  EXPECT_EQ(exec.error().Text(),
            "failed to execute LLM_PROMPT template: template: prompt:1:17: executing \"prompt\" at <.Author>: map has "
            "no entry for key \"Author\"");

  // An unclosed action fails at parse time and gets a different prefix from execution failures.
  auto broken = ContextWithLLMConfig(core::Context::Background(),
                                     LLMConfig{.Model = "", .Prompt = "{{.Policy", .UseLocalAgent = false});
  auto parse = generateWindowPrompt(broken, "p", block, *block.GetFileHandle(), "");
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().Text(), "failed to parse LLM_PROMPT template: template: prompt:1: unclosed action");
}

}  // namespace
}  // namespace pelmisto::pmx
