// The version probe of the agent program: one run with "-v" before each
// start, warning about versions older than the client supports.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"

namespace pelmisto::agentclient {

// The oldest version of the agent program the client supports.
inline constexpr std::string_view kMinimumCLIVersion = "2.0.76";

// A non-empty value of this variable turns the version probe off.
inline constexpr const char* kSkipVersionCheckEnv = "AGENT_CLIENT_SKIP_VERSION_CHECK";

// A warning when the program at `cli_path` reports a version older than the
// minimum; the empty text otherwise, also when the probe is skipped, fails,
// exits non-zero or runs past its 2-second limit.
std::string CheckCLIVersion(const core::Context& ctx, const std::string& cli_path);

// -1, 0 or 1 comparing the first three dot-separated numbers of `a` and
// `b`; a missing or non-numeric part counts as 0.
int compareVersionParts(std::string_view a, std::string_view b);

}  // namespace pelmisto::agentclient
