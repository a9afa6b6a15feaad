/*
 * Builds the text the local agent judges for one block. generateWindowPrompt reads the whole file,
 * cuts its context, numbers the lines of the block and of the context, and renders the chosen
 * template with them. FullPrompt then wraps the rendered text in the answer instructions. A file
 * read failure returns before any template is parsed.
 */
#include "pmx/llm_prompt.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "pmx/llm_config.h"
#include "pmx/prompt_template.h"

namespace pelmisto::pmx {
namespace {

// Puts '\n' between lines but not after the last one, so an empty list gives an empty string.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The block's context: the whole file, or the window of lines around the block.
CodeBlockPtr contextOf(const CodeBlockPtr& whole, const CodeBlock& block, const FilterViaLLMContextWindow& window) {
  if (window != kFilterViaLLMWindow) return whole;
  const int64_t start = std::max<int64_t>(1, int64_t{block.StartLine()} - kContextWindowLines);
  const int64_t end = std::min<int64_t>(whole->EndLine(), int64_t{block.EndLine()} + kContextWindowLines);
  return whole->Narrow(static_cast<int>(start), static_cast<int>(end));
}

std::string templateText(const core::Context& ctx) {
  // A stored configuration with an empty Prompt falls back to the default, just as a missing
  // configuration does.
  if (auto config = LLMConfigFromContext(ctx); config && !config->Prompt.empty()) return config->Prompt;
  return std::string(LLM_PROMPT);
}

}  // namespace

std::vector<std::string> formatLinesWithNumbers(const BlockLines& lines, int firstLine) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i)
    out.push_back(fmt::format("{}: {}", firstLine + static_cast<int>(i), lines[i]));
  return out;
}

core::Result<std::string> generateWindowPrompt(const core::Context& ctx, const std::string& policyText,
                                               const CodeBlock& block, const FileHandle& file,
                                               const FilterViaLLMContextWindow& window) {
  auto whole = file.GetContent();
  if (!whole.ok()) return whole.error();
  const CodeBlockPtr context = contextOf(*whole, block, window);
  const std::string blockText = joinLines(formatLinesWithNumbers(block.Lines(), block.StartLine()));
  const std::string contextText = joinLines(formatLinesWithNumbers(context->Lines(), context->StartLine()));

  // The template is parsed again on every call, so a bad prompt from the context fails each block
  // it reaches.
  auto tpl = PromptTemplate::Parse("prompt", templateText(ctx));
  if (!tpl.ok()) return core::Error::Wrap("failed to parse LLM_PROMPT template", tpl.error());
  const std::map<std::string, std::string> data = {
      {"Policy", policyText}, {"CodeBlock", blockText}, {"Context", contextText}};
  auto rendered = tpl->Execute(data);
  if (!rendered.ok()) return core::Error::Wrap("failed to execute LLM_PROMPT template", rendered.error());
  return std::move(rendered).value();
}

std::string FullPrompt(std::string_view prompt) {
  // The text is spliced in directly rather than formatted printf-style, so any '%' in the prompt
  // stays as written.
  const size_t at = kAnswerFormat.find("%s");
  std::string out;
  out.reserve(kAnswerFormat.size() + prompt.size());
  out.append(kAnswerFormat.substr(0, at)).append(prompt).append(kAnswerFormat.substr(at + 2));
  return out;
}

}  // namespace pelmisto::pmx
