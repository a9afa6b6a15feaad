// The agent settings that travel in an evaluation's context.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"

namespace pelmisto::pmx {

// Agent settings for the blocks of one evaluation.
struct LLMConfig {
  std::string Model;           // model name; read by no part of the system
  std::string Prompt;          // when not empty, replaces the agent filter's default prompt template
  bool UseLocalAgent = false;  // judge with the local agent; read by no part of the system
};

// A child of `ctx` that carries `config`.
core::Context ContextWithLLMConfig(const core::Context& ctx, LLMConfig config);

// The configuration stored in `ctx` or an ancestor, or nothing when none was
// stored.
std::optional<LLMConfig> LLMConfigFromContext(const core::Context& ctx);

}  // namespace pelmisto::pmx
