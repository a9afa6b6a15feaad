// Throughput of the agent stream parser on a realistic stream of assistant,
// user and result lines, beside plain JSON parses of the same lines.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "agentclient/parser.h"
#include "core/json.h"

namespace {

using pelmisto::agentclient::Parser;

// One judgment's worth of output lines: an init notice, assistant turns with
// text and tool requests, tool results fed back, and the final result.
std::vector<std::string> streamLines() {
  // The lines are built in the order a single run emits them: one init line, six request and
  // result pairs, a final assistant answer and the result line, which makes 15 lines in all.
  std::vector<std::string> lines;
  // Adjacent raw literals join into one JSON line with no braces to escape, because this line does
  // not go through fmt::format.
  lines.push_back(
      R"({"type":"system","subtype":"init","cwd":"/home/dev/repo","session_id":"6f1c2d7e-1b7a-4e0e-9d7f-2c1e5b9a0c11",)"
      R"("tools":["Task","Bash","Glob","Grep","Read","Edit","Write","WebFetch"],"model":"claude-sonnet-4-5",)"
      R"("permissionMode":"default","apiKeySource":"none"})");
  // `code` becomes the tool output that is spliced inside a JSON string below, so it must already
  // be JSON-escaped.
  std::string code;
  // In an ordinary literal "\\t" and "\\n" give a backslash and a letter, which is a JSON escape
  // once the text sits in the string; "{{" is a literal brace, and "{:4}" pads the index to width
  // 4, so i = 7 gives "   7".
  for (int i = 0; i < 40; ++i)
    code += fmt::format("{:4}\\tfunc handler{}(w http.ResponseWriter, r *http.Request) {{\\n", i, i);
  // Each turn adds two lines: an assistant line that asks for a tool, and a user line that carries
  // the tool's result.
  for (int turn = 0; turn < 6; ++turn) {
    // Doubled braces are literal braces for fmt, and {0:04} pads the turn with zeros, so turn 3
    // gives "msg_0003" and "toolu_0003".
    lines.push_back(fmt::format(
        R"({{"type":"assistant","message":{{"id":"msg_{0:04}","type":"message","role":"assistant",)"
        R"("model":"claude-sonnet-4-5","content":[{{"type":"text","text":"I will look at the handler in file {0} )"
        R"(to check whether it validates its input before use."}},{{"type":"tool_use","id":"toolu_{0:04}",)"
        R"("name":"Read","input":{{"file_path":"/home/dev/repo/internal/api/handler_{0}.go","limit":200}}}}],)"
        R"("stop_reason":null,"usage":{{"input_tokens":1532,"output_tokens":87,"cache_read_input_tokens":12000}}}},)"
        R"("parent_tool_use_id":null,"session_id":"6f1c2d7e-1b7a-4e0e-9d7f-2c1e5b9a0c11","uuid":"a1b2c3d4-{0:04}"}})",
        turn));
    // The tool_use_id repeats the "toolu_{0:04}" id of the line before it, so each result answers
    // its request; {1} drops in the escaped code.
    lines.push_back(fmt::format(
        R"({{"type":"user","message":{{"role":"user","content":[{{"tool_use_id":"toolu_{0:04}","type":"tool_result",)"
        R"("content":"{1}"}}]}},"parent_tool_use_id":null,"session_id":"6f1c2d7e-1b7a-4e0e-9d7f-2c1e5b9a0c11",)"
        R"("uuid":"e5f6a7b8-{0:04}","tool_use_result":{{"type":"text","file":{{"filePath":"handler_{0}.go","numLines":40}}}}}})",
        turn, code));
  }
  // The answer text is itself a JSON object written as an escaped string, so the parser meets
  // nested escaped quotes.
  lines.push_back(
      R"({"type":"assistant","message":{"model":"claude-sonnet-4-5","content":[{"type":"text","text":)"
      R"("{\"violation\": false, \"explanation\": \"The handler validates the request body before use.\"}"}]},)"
      R"("session_id":"6f1c2d7e-1b7a-4e0e-9d7f-2c1e5b9a0c11"})");
  // The closing result line carries a structured_output object next to the plain result text.
  lines.push_back(
      R"({"type":"result","subtype":"success","is_error":false,"duration_ms":18234,"duration_api_ms":17110,)"
      R"("num_turns":7,"result":"The handler validates the request body before use.",)"
      R"("session_id":"6f1c2d7e-1b7a-4e0e-9d7f-2c1e5b9a0c11","total_cost_usd":0.0421,)"
      R"("usage":{"input_tokens":9211,"output_tokens":612},)"
      R"("structured_output":{"violation":false,"explanation":"The handler validates the request body before use."}})");
  return lines;
}

// Sums the line lengths without line feeds; this is the byte count of one pass over the stream,
// reported as throughput.
int64_t totalBytes(const std::vector<std::string>& lines) {
  int64_t n = 0;
  for (const auto& l : lines) n += static_cast<int64_t>(l.size());
  return n;
}

// A single Parser is reused across all iterations, so any state it keeps between lines carries
// from one pass to the next.
void BM_AgentParserStream(benchmark::State& state) {
  auto lines = streamLines();
  Parser parser;
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto got = parser.ProcessLine(line);
      // Each line is expected to give exactly one message and no error; otherwise the run is
      // marked skipped with the error's text.
      if (got.error || got.messages.size() != 1) state.SkipWithError(got.error.Text().c_str());
      benchmark::DoNotOptimize(got);
    }
  }
  // Iterations times the bytes of one pass gives the total, from which the library reports bytes
  // per second.
  state.SetBytesProcessed(state.iterations() * totalBytes(lines));
}
BENCHMARK(BM_AgentParserStream);

// Baseline: only the core reader's parse of each line, with no message decoding, on the same
// lines.
void BM_CoreJsonParseOnly(benchmark::State& state) {
  auto lines = streamLines();
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto raw = pelmisto::core::json::Parse(line);
      benchmark::DoNotOptimize(raw);
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes(lines));
}
BENCHMARK(BM_CoreJsonParseOnly);

// Second baseline: the same lines through nlohmann::json's DOM parse.
void BM_NlohmannParse(benchmark::State& state) {
  auto lines = streamLines();
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto value = nlohmann::json::parse(line);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes(lines));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace

// Supplies main, which runs every benchmark registered in this file.
BENCHMARK_MAIN();
