// The prompt that asks the local coding agent to judge one block: the policy
// text, the block with line numbers and its surrounding context.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "pmx/actions.h"
#include "pmx/blocks.h"

namespace pelmisto::pmx {

// The default prompt template; its placeholders name the entries "Policy",
// "CodeBlock" and "Context".
inline constexpr std::string_view LLM_PROMPT =
    "Your task is to evaluate a code block against a policy.\n\n## Policy\n{{.Policy}}\n\n## Code Block\n"
    "{{.CodeBlock}}\n\n## Larger Context The Blocks Lives Within\n{{.Context}}";

// The answer instructions appended to every prompt; "%s" receives the rendered prompt.
inline constexpr std::string_view kAnswerFormat =
    "%s\n\nRespond with a JSON object in this format:\n{\"violation\": true, \"explanation\": \"brief reason\"}\nor\n"
    "{\"violation\": false, \"explanation\": \"brief reason\"}\n\nIf you cannot output JSON, start your response "
    "with \"violation: yes\" or \"violation: no\" followed by your explanation.";

// Lines around the block that the "Window" context shows on each side.
inline constexpr int kContextWindowLines = 25;

// One text per line, "N: line", numbered upwards from `firstLine`.
std::vector<std::string> formatLinesWithNumbers(const BlockLines& lines, int firstLine);

// The rendered prompt for `block` of `file`: the template from the context's
// agent settings (else LLM_PROMPT) filled with the policy text, the numbered
// block and the numbered context (the whole file, or with the window
// "Window" the lines within 25 of the block). The file's read error comes
// back unchanged; template failures as "failed to parse LLM_PROMPT
// template: …" and "failed to execute LLM_PROMPT template: …".
core::Result<std::string> generateWindowPrompt(const core::Context& ctx, const std::string& policyText,
                                               const CodeBlock& block, const FileHandle& file,
                                               const FilterViaLLMContextWindow& window);

// `prompt` followed by the answer instructions (kAnswerFormat).
std::string FullPrompt(std::string_view prompt);

}  // namespace pelmisto::pmx
