// Wall time of the agent filter judging 100 blocks with the fake `claude`
// program answering after a fixed latency, against the ideal: ten waves of
// ten concurrent judgments, each wave one latency plus one process start-up.
// Reported as counters: "ideal_ms", "startup_ms" and "efficiency" (ideal
// divided by the measured wall time; 1.0 is perfect).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pmx/actions.h"
#include "pmx/block_judging.h"
#include "pmx/local_agent.h"
#include "pmx/local_blocks.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlocks = 100;
constexpr int kLatencyMs = 200;

// A result stage that only counts what reaches it.
class countingStage : public pelmisto::pmx::ReceivesBlocks {
 public:
  pelmisto::core::Result<std::vector<pelmisto::pmx::Violation>> processBlocks(
      const std::vector<pelmisto::pmx::CodeBlockPtr>&) const override {
    return std::vector<pelmisto::pmx::Violation>{};
  }
};

// A working tree with one file of kBlocks lines, removed at the end.
class benchTree {
 public:
  benchTree() : root_(std::filesystem::temp_directory_path() / ("pelmisto-agent-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(root_);
    std::ofstream out(root_ / "code.py");
    for (int i = 1; i <= kBlocks; ++i) out << "value_" << i << " = compute(" << i << ")\n";
  }
  ~benchTree() { std::filesystem::remove_all(root_); }
  benchTree(const benchTree&) = delete;
  benchTree& operator=(const benchTree&) = delete;

  std::vector<pelmisto::pmx::CodeBlockPtr> Blocks(int count) const {
    std::vector<pelmisto::pmx::CodeBlockPtr> blocks;
    for (int i = 1; i <= count; ++i) {
      blocks.push_back(std::make_shared<const pelmisto::pmx::CodeBlockLocal>(
          pelmisto::core::Context::Background(), std::vector<std::string>{"line"}, i, i, "code.py", root_.string()));
    }
    return blocks;
  }

 private:
  std::filesystem::path root_;
};

// Puts the fake agent first on PATH with the given latency.
void useFakeAgent(int latencyMs) {
  static const std::string kBasePath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (std::string(PELMISTO_FAKES_DIR) + "/agent:" + kBasePath).c_str(), 1);
  ::setenv("AGENT_CLIENT_SKIP_VERSION_CHECK", "1", 1);
  ::setenv("FAKE_CLAUDE_LATENCY_MS", std::to_string(latencyMs).c_str(), 1);
  ::unsetenv("FAKE_CLAUDE_SCENARIO");
  ::unsetenv("FAKE_CLAUDE_RECORD_DIR");
}

// Milliseconds of one judgment with no latency: the cost of starting and
// reading one agent process (best of a few tries).
double startupMs(const benchTree& tree) {
  useFakeAgent(0);
  const auto block = tree.Blocks(1).front();
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto verdict = pelmisto::pmx::CallLocalAgent(block->Context(), "policy", *block, "Window");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!verdict.ok()) return -1;
    best = std::min(best, ms);
  }
  return best;
}

void BM_AgentFilter100Blocks(benchmark::State& state) {
  const benchTree tree;
  const double startup = startupMs(tree);
  if (startup < 0) {
    state.SkipWithError("the fake agent did not answer; build the fake_claude target");
    return;
  }
  useFakeAgent(kLatencyMs);
  pelmisto::pmx::FilterViaLLM stage;
  stage.PolicyText = "No magic numbers.";
  stage.ContextWindow = "Window";
  stage.Then = std::make_unique<countingStage>();
  const auto blocks = tree.Blocks(kBlocks);
  const int waves = (kBlocks + static_cast<int>(pelmisto::pmx::kMaxConcurrentJudgments) - 1) /
                    static_cast<int>(pelmisto::pmx::kMaxConcurrentJudgments);
  const double ideal = waves * (kLatencyMs + startup);
  double wall = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto got = stage.processBlocks(blocks);
    wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!got.ok()) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    state.SetIterationTime(wall / 1000.0);
  }
  state.counters["startup_ms"] = startup;
  state.counters["ideal_ms"] = ideal;
  state.counters["wall_ms"] = wall;
  state.counters["efficiency"] = ideal / wall;
}
BENCHMARK(BM_AgentFilter100Blocks)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
