// One judgment of one block by the locally installed coding agent (the
// `claude` program): the query, the reading of its messages, the verdict
// and the tracing of the exchange.
#pragma once

#include <string>
#include <string_view>

#include "agentclient/json_value.h"
#include "core/context.h"
#include "core/result.h"
#include "pmx/actions.h"
#include "pmx/blocks.h"

namespace pelmisto::pmx {

// Where the missing-program message sends the user.
inline constexpr std::string_view kClaudeInstallURL = "https://docs.claude.com/en/docs/claude-code/setup";

// The JSON Schema the agent's answer must follow: an object with a boolean
// "violation" and a text "explanation", both required.
agentclient::Object AnswerSchema();

// Asks the agent whether `block` breaks `policyText`, under `ctx`. Returns
// the verdict, or: the prompt's errors unchanged; "claude CLI not found -
// install it from <address>" when the program is missing; "claude CLI
// failed: …" when the query cannot be made or the agent reports an error;
// "failed to read claude response: …" when its stream fails. A reply that
// carries no usable JSON is decided by the verdict words, not an error.
core::Result<bool> CallLocalAgent(const core::Context& ctx, const std::string& policyText, const CodeBlock& block,
                                  const FilterViaLLMContextWindow& window);

}  // namespace pelmisto::pmx
