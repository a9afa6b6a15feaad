#include "agentclient/version_check.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "core/process.h"
#include "core/text_trim.h"

namespace pelmisto::agentclient {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(2);
// The most the probe reads: the program answers with one short line, and
// one that floods its output must not fill our memory in the meantime.
constexpr size_t kProbeOutputLimit = size_t{64} << 10;

const RE2& versionPattern() {
  static const RE2 pattern(R"(([0-9]+\.[0-9]+\.[0-9]+))");
  return pattern;
}

std::vector<std::string_view> splitDots(std::string_view v) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The decimal value of `part`, a sign allowed; 0 when it is no integer.
long long partNumber(const std::vector<std::string_view>& parts, size_t i) {
  if (i >= parts.size()) return 0;
  std::string_view p = parts[i];
  if (p.size() > 1 && p[0] == '+' && p[1] != '-') p.remove_prefix(1);
  long long n = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (p.empty() || ec != std::errc() || ptr != p.data() + p.size()) return 0;
  return n;
}

}  // namespace

int compareVersionParts(std::string_view a, std::string_view b) {
  auto pa = splitDots(a);
  auto pb = splitDots(b);
  for (size_t i = 0; i < 3; ++i) {
    long long x = partNumber(pa, i);
    long long y = partNumber(pb, i);
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

std::string CheckCLIVersion(const core::Context& ctx, const std::string& cli_path) {
  const char* skip = std::getenv(kSkipVersionCheckEnv);
  if (skip != nullptr && *skip != '\0') return "";

  core::ProcessSpec launch;
  launch.program = cli_path;
  launch.args = {"-v"};
  launch.stdin_mode = core::InputMode::kNull;
  launch.stdout_mode = core::OutputMode::kCapture;
  launch.stderr_mode = core::OutputMode::kDiscard;
  launch.timeout = kProbeLimit;
  // The probe's helpers end with it; one that left its group gets a short
  // grace on the output, not the whole probe limit.
  launch.group = core::ProcessGroup::kOwn;
  launch.output_grace = core::kOutputGrace;
  launch.output_limit = kProbeOutputLimit;
  auto [probe_ctx, cancel] = core::WithTimeout(ctx, kProbeLimit);
  core::RunResult run = core::Run(probe_ctx, launch);
  cancel();
  if (run.error) return "";

  std::string found;
  if (!RE2::PartialMatch(core::TrimSpace(run.out), versionPattern(), &found)) return "";
  if (compareVersionParts(found, kMinimumCLIVersion) >= 0) return "";
  return fmt::format(
      "Warning: Claude Code version {} is unsupported by this agent client. Minimum required version is {}. "
      "Some features may not work correctly.",
      found, kMinimumCLIVersion);
}

}  // namespace pelmisto::agentclient
