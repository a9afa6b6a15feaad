// A policy cache holding one policy that asks the agent about every block,
// for the tests that run eval against the fake agent.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace pelmisto::testing {

// The cache's text: one enabled policy, "No eval of input", whose agent stage
// judges every added or changed block against `policyText` and reports
// `comment` for each violation.
inline std::string AgentPolicyCache(const std::string& policyText, const std::string& comment) {
  using Json = nlohmann::json;
  Json stage = {{"type", "FilterViaLLM"},
                {"policy_text", policyText},
                {"context_window", "Window"},
                {"then", {{"type", "ReportViolation"}, {"comment", comment}}}};
  Json policy = {{"version", "1"},
                 {"actions", Json::array({{{"action", "ListAddedOrChangedBlocks"}, {"then", stage}}})}};
  Json cache = {{"fetched_at", "2026-12-01T09:00:00Z"},
                {"policies", Json::array({{{"id", "agent-eval"},
                                           {"name", "No eval of input"},
                                           {"enabled_status", "enabled"},
                                           {"pmx_config", {{"policy", policy}}},
                                           {"policy_repositories", Json::array()}}})}};
  return cache.dump();
}

}  // namespace pelmisto::testing
