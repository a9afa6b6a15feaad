// Throughput of the diff parser on a large generated diff, beside a plain
// pass that only counts the line feeds of the same buffer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "pmx/diff_parser.h"

namespace {

// 100u << 20 is 100 MiB; it is only checked between files, so the text ends a little past it.
constexpr size_t kTargetBytes = 100u << 20;

// A deterministic pseudo-random source, so every run parses the same text.
class Lcg {
 public:
  // A 64-bit multiply-add that wraps modulo 2^64; shifting right by 33 keeps the 31 high bits, so
  // results lie in 0 to 2^31 - 1.
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state_ >> 33);
  }
  // Reduces by modulo, so `n` must be nonzero; for example Below(4) gives 0 to 3.
  uint32_t Below(uint32_t n) { return Next() % n; }

 private:
  // A fixed seed, so every run generates the same diff byte for byte.
  uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

// Writes the sign, an indent of 0, 2, 4 or 6 spaces and 2 to 9 words from the table, then ";\n".
void appendCodeLine(std::string& out, char sign, Lcg& rng) {
  static const char* const kWords[] = {"value",       "counter", "result", "return", "if",  "for",     "auto", "const",
                                       "std::string", "buffer",  "index",  "++i",    "--n", "// note", "{",    "}"};
  out.push_back(sign);
  const uint32_t indent = rng.Below(4) * 2;
  out.append(indent, ' ');
  const uint32_t words = 2 + rng.Below(8);
  for (uint32_t w = 0; w < words; ++w) {
    if (w > 0) out.push_back(' ');
    // std::size(kWords) is 16, so each word is picked uniformly by index.
    out.append(kWords[rng.Below(std::size(kWords))]);
  }
  out.append(";\n");
}

// Files of several hunks, each hunk a mix of context, deleted and added lines
// with header counts that match its body.
std::string generateDiff() {
  std::string out;
  // The extra 1 MiB of headroom covers the last file, which begins below the target and ends past
  // it.
  out.reserve(kTargetBytes + (1u << 20));
  Lcg rng;
  // The size test runs once per file, so a file is never cut short part way through.
  for (int file = 0; out.size() < kTargetBytes; ++file) {
    // file % 97 spreads the paths over 97 module directories, and the file number keeps each path
    // unique.
    const std::string path = "src/module" + std::to_string(file % 97) + "/file" + std::to_string(file) + ".cc";
    out += "diff --git a/" + path + " b/" + path + "\nindex 1a2b3c4..5d6e7f8 100644\n";
    out += "--- a/" + path + "\n+++ b/" + path + "\n";
    int oldLine = 1;
    int newLine = 1;
    // Each file gets 1 to 6 hunks.
    const uint32_t hunks = 1 + rng.Below(6);
    for (uint32_t h = 0; h < hunks; ++h) {
      // A gap of 5 to 64 unchanged lines comes before each hunk and moves both sides equally.
      const int gap = 5 + static_cast<int>(rng.Below(60));
      oldLine += gap;
      newLine += gap;
      std::string body;
      int oldCount = 0;
      int newCount = 0;
      const uint32_t lines = 6 + rng.Below(40);
      for (uint32_t i = 0; i < lines; ++i) {
        const uint32_t kind = rng.Below(10);
        // Kinds 0 to 4 are context (50%), 5 to 7 are added (30%) and 8 and 9 are deleted (20%).
        const char sign = kind < 5 ? ' ' : kind < 8 ? '+' : '-';
        // Context lines count on both sides, '+' only on the new side and '-' only on the old; for
        // example " a", "+b", "-c" give old 2 and new 2.
        if (sign != '+') ++oldCount;
        if (sign != '-') ++newCount;
        appendCodeLine(body, sign, rng);
      }
      // The body is built first, so the header can carry counts that match it.
      out += "@@ -" + std::to_string(oldLine) + "," + std::to_string(oldCount) + " +" + std::to_string(newLine) + "," +
             std::to_string(newCount) + " @@ void function()\n";
      out += body;
      // Moving past this hunk's lines keeps the next hunk's start numbers beyond it on each side.
      oldLine += oldCount;
      newLine += newCount;
    }
  }
  return out;
}

// The function-local static builds the diff once, at first use, before any timed loop, and both
// benchmarks share it.
const std::string& diffText() {
  static const std::string kDiff = generateDiff();
  return kDiff;
}

void BM_CountLineFeeds(benchmark::State& state) {
  const std::string& diff = diffText();
  for (auto _ : state) {
    // The floor: one scan of the buffer counting '\n', the least work any line-based parser must
    // do.
    benchmark::DoNotOptimize(std::count(diff.begin(), diff.end(), '\n'));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(diff.size()));
}
BENCHMARK(BM_CountLineFeeds)->Unit(benchmark::kMillisecond);

void BM_ParseDiffToChangedBlocks(benchmark::State& state) {
  const std::string& diff = diffText();
  size_t ranges = 0;
  for (auto _ : state) {
    auto blocks = pelmisto::pmx::ParseDiffToChangedBlocks(diff);
    // Only the last iteration's count is kept; it is the same each time, since the input does not
    // change.
    ranges = blocks.size();
    // Passing the data pointer keeps the parse from being dropped as dead code.
    benchmark::DoNotOptimize(blocks.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(diff.size()));
  // Reports how many changed ranges the parser found, as a check on the output.
  state.counters["ranges"] = static_cast<double>(ranges);
}
BENCHMARK(BM_ParseDiffToChangedBlocks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
