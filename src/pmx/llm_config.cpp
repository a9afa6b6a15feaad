#include "pmx/llm_config.h"

#include <utility>

namespace pelmisto::pmx {
namespace {

// The private key under which the configuration is stored.
struct llmConfigKey {
  using Value = LLMConfig;
};

}  // namespace

core::Context ContextWithLLMConfig(const core::Context& ctx, LLMConfig config) {
  return core::WithValue<llmConfigKey>(ctx, std::move(config));
}

std::optional<LLMConfig> LLMConfigFromContext(const core::Context& ctx) {
  const LLMConfig* config = ctx.Value<llmConfigKey>();
  if (config == nullptr) return std::nullopt;
  return *config;
}

}  // namespace pelmisto::pmx
