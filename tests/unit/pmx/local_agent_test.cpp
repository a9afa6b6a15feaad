// The judgment of blocks by the fake `claude` program, through the real agent
// client: verdicts, failures, tracing, and the program's command line.
#include "pmx/local_agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chain_fakes.h"
#include "core/descriptors.h"
#include "core/thread_start.h"
#include "fake_claude.h"
#include "pmx/llm_config.h"
#include "pmx/llm_prompt.h"
#include "pmx/local_blocks.h"
#include "recording_tracer.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace pelmisto::pmx {
namespace {

using core::tracing::SpanStatus;
using nlohmann::ordered_json;
using testing::RecordingStarter;

// These are stream lines for scripted runs: an assistant turn asking for a Grep tool, an assistant
// turn whose text is a verdict, a success result, and an error result that carries a message.
const char* const kAssistantToolUse =
    R"({"type":"assistant","message":{"id":"m1","type":"message","role":"assistant","model":"claude-fake","content":[{"type":"tool_use","id":"toolu_9","name":"Grep","input":{"pattern":"eval"}}],"stop_reason":null},"parent_tool_use_id":null,"session_id":"s"})";
const char* const kAssistantVerdict =
    R"({"type":"assistant","message":{"id":"m2","type":"message","role":"assistant","model":"claude-fake","content":[{"type":"text","text":"{\"violation\": true, \"explanation\": \"calls eval\"}"}],"stop_reason":null},"parent_tool_use_id":null,"session_id":"s"})";
const char* const kSuccess =
    R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1,"duration_api_ms":1,"num_turns":1,"session_id":"s","result":"done"})";
const char* const kErrorWithText =
    R"({"type":"result","subtype":"error_during_execution","is_error":true,"duration_ms":1,"duration_api_ms":1,"num_turns":1,"session_id":"s","result":"rate limited"})";

// The fake agent first on PATH, its settings cleared, and a file to judge.
class LocalAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // The fake agent's directory goes first, so it is found before any other program of the same
    // name on PATH.
    env_.Set("PATH", pelmisto::testing::kFakeClaudeDir + ":" + (path ? path : ""));
    // This skips the version probe. Only the command-line test unsets it, so that the probe run is
    // recorded there.
    env_.Set("AGENT_CLIENT_SKIP_VERSION_CHECK", "1");
    // A setting left from the outer environment would change the fake's behaviour, so each one is
    // cleared before every test.
    for (const char* name :
         {"FAKE_CLAUDE_SCENARIO", "FAKE_CLAUDE_SCRIPT", "FAKE_CLAUDE_ANSWER", "FAKE_CLAUDE_STRUCTURED_OUTPUT",
          "FAKE_CLAUDE_VIOLATION_MARKER", "FAKE_CLAUDE_LATENCY_MS", "FAKE_CLAUDE_DELAY_MS", "FAKE_CLAUDE_EXIT_CODE"}) {
      env_.Unset(name);
    }
    // The fake writes a record of each run here. The tests read argument lists, environments and
    // run counts from this directory.
    env_.Set("FAKE_CLAUDE_RECORD_DIR", records_.Path());
    repo_.Write("src/app.py", "import os\nx = eval(input())\nprint(x)\n");
    // Spans from every judgment go to the recording starter installed in ctx_.
    ctx_ = starter_->Install(core::Context::Background());
  }

  // A fresh block carrying ctx_, so its spans are recorded and any config added to ctx_ applies.
  CodeBlockLocal block() const { return CodeBlockLocal(ctx_, {"x = eval(input())"}, 2, 2, "src/app.py", repo_.Path()); }

  core::Result<bool> judge() {
    const CodeBlockLocal b = block();
    return CallLocalAgent(b.Context(), "Never call eval.", b, "Window");
  }

  // Every span recorded so far, in start order.
  std::vector<testing::RecordedSpan> spans() const { return starter_->Spans(); }

  std::string script(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    // Returns the path of the written script, which tests pass to the fake through
    // FAKE_CLAUDE_SCRIPT.
    return records_.Write("script.txt", text);
  }

  testing::ScopedEnv env_;
  testing::TempDir repo_;
  testing::TempDir records_;
  std::shared_ptr<RecordingStarter> starter_ = std::make_shared<RecordingStarter>();
  core::Context ctx_;
};

TEST_F(LocalAgentTest, StructuredVerdictWinsOverTheText) {
  env_.Set("FAKE_CLAUDE_ANSWER", "violation: no");
  // The fake gives both a text answer and structured output. The structured verdict decides, and
  // the single query span records path, line range, explanation and the parsed object.
  env_.Set("FAKE_CLAUDE_STRUCTURED_OUTPUT", R"({"violation":true,"explanation":"calls eval on input"})");
  auto got = judge();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(*got);

  auto s = spans();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].startOp, "agent.query");
  EXPECT_EQ(s[0].ops, std::vector<std::string>{"llm.query"});
  EXPECT_EQ(s[0].status, SpanStatus::kOk);
  EXPECT_EQ(s[0].finished, 1);
  EXPECT_EQ(s[0].data["file_path"], "src/app.py");
  EXPECT_EQ(s[0].data["start_line"], 2);
  EXPECT_EQ(s[0].data["end_line"], 2);
  EXPECT_EQ(s[0].data["llm_output"], "calls eval on input");
  EXPECT_EQ(s[0].data["output"].dump(), R"({"violation":true,"explanation":"calls eval on input"})");
}

TEST_F(LocalAgentTest, JsonObjectInsideTheText) {
  // "none" turns structured output off, so the verdict must be found as a JSON object embedded in
  // surrounding text.
  env_.Set("FAKE_CLAUDE_STRUCTURED_OUTPUT", "none");
  env_.Set("FAKE_CLAUDE_ANSWER", "Verdict follows. {\"violation\": false, \"explanation\": \"input is trusted\"} Bye.");
  auto got = judge();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_FALSE(*got);
  EXPECT_EQ(spans()[0].data["output"].dump(), R"({"violation":false,"explanation":"input is trusted"})");
}

TEST_F(LocalAgentTest, FallbackWordsDecideWithoutJson) {
  env_.Set("FAKE_CLAUDE_STRUCTURED_OUTPUT", "none");
  // Without JSON, the text's wording decides. Upper-case "VIOLATES" is read as a violation and
  // "violation: no" as none, and the span stores the raw text beside the verdict.
  env_.Set("FAKE_CLAUDE_ANSWER", "This line clearly VIOLATES the policy.");
  auto got = judge();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(*got);
  auto s = spans();
  EXPECT_EQ(s[0].data["output"].dump(), R"({"violation":true,"raw":"This line clearly VIOLATES the policy."})");
  EXPECT_EQ(s[0].status, SpanStatus::kOk);

  env_.Set("FAKE_CLAUDE_ANSWER", "violation: no");
  auto no = judge();
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);
}

TEST_F(LocalAgentTest, ErrorResultFailsTheJudgment) {
  // An error result without text gives a generic message, while one with text puts that text into
  // the error.
  env_.Set("FAKE_CLAUDE_SCENARIO", "error_result");
  auto got = judge();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "claude CLI failed with unknown error");

  env_.Set("FAKE_CLAUDE_SCENARIO", "script");
  env_.Set("FAKE_CLAUDE_SCRIPT", script({kAssistantToolUse, kErrorWithText}));
  auto withText = judge();
  ASSERT_FALSE(withText.ok());
  EXPECT_EQ(withText.error().Text(), "claude CLI failed: rate limited");

  auto s = spans();
  // The spans are the first run's query, the second run's query, and the second run's Grep span, a
  // child of that query. All three end failed, and the query output is null without text but holds
  // the message with it.
  ASSERT_EQ(s.size(), 3u);  // two queries, one tool use
  EXPECT_EQ(s[0].status, SpanStatus::kInternalError);
  EXPECT_TRUE(s[0].data["output"].is_null());
  EXPECT_EQ(s[1].status, SpanStatus::kInternalError);
  EXPECT_EQ(s[1].data["output"], "rate limited");
  EXPECT_EQ(s[2].parent, s[1].id);
  EXPECT_EQ(s[2].status, SpanStatus::kInternalError);
  for (const auto& span : s) EXPECT_EQ(span.finished, 1);
}

TEST_F(LocalAgentTest, MissingProgramIsNamedWithTheInstallPage) {
  // A PATH of one empty directory means the program cannot be found. The query span is still
  // finished, but its status stays unset.
  repo_.Write("empty/.keep", "");
  env_.Set("PATH", repo_.Path() + "/empty");
  auto got = judge();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "claude CLI not found - install it from " + std::string(kClaudeInstallURL));
  auto s = spans();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].status, SpanStatus::kUnset);
  EXPECT_EQ(s[0].finished, 1);
}

TEST_F(LocalAgentTest, BrokenStreamFailsTheRead) {
  env_.Set("FAKE_CLAUDE_SCENARIO", "parse_error");
  auto got = judge();
  ASSERT_FALSE(got.ok());
  // Only the prefix is fixed, and the rest of the text comes from the stream reader.
  EXPECT_EQ(got.error().Text().rfind("failed to read claude response: ", 0), 0u) << got.error().Text();
  EXPECT_EQ(spans()[0].status, SpanStatus::kInternalError);
}

TEST_F(LocalAgentTest, ToolUsesBecomeChildSpans) {
  // The tool_use scenario includes a Read call and its result. The child span stores them under
  // both tool-specific keys and the generic input and output keys.
  env_.Set("FAKE_CLAUDE_SCENARIO", "tool_use");
  auto got = judge();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  auto s = spans();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].parent, s[0].id);
  EXPECT_EQ(s[1].startOp, "agent.tool");
  EXPECT_EQ(s[1].ops, std::vector<std::string>{"llm.tool"});
  EXPECT_EQ(s[1].description, "Read");
  EXPECT_EQ(
      s[1].data.dump(),
      R"({"tool_name":"Read","tool_use_id":"toolu_01","tool_input":{"file_path":"main.go"},"input":{"file_path":"main.go"},"tool_result":"package main\n","output":"package main\n"})");
  EXPECT_EQ(s[1].status, SpanStatus::kOk);
  EXPECT_EQ(s[1].finished, 1);
}

TEST_F(LocalAgentTest, AnUnansweredToolUseEndsUnknown) {
  // The tool call here never gets a result. Its span ends as unknown when the run ends, while the
  // query still succeeds from the verdict text.
  env_.Set("FAKE_CLAUDE_SCRIPT", script({kAssistantToolUse, kAssistantVerdict, kSuccess}));
  auto got = judge();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(*got);
  auto s = spans();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].description, "Grep");
  EXPECT_EQ(s[1].status, SpanStatus::kUnknown);
  EXPECT_EQ(s[1].finished, 1);
  EXPECT_EQ(s[0].status, SpanStatus::kOk);
}

TEST_F(LocalAgentTest, ProgramRunsWithTheExpectedCommandLineAndEnvironment) {
  // CLAUDECODE set in this process must reach the child empty. With the version check back on, a
  // second run, the probe with "-v", is also recorded.
  env_.Set("CLAUDECODE", "1");
  env_.Unset("AGENT_CLIENT_SKIP_VERSION_CHECK");
  auto got = judge();
  ASSERT_TRUE(got.ok()) << got.error().Text();

  const CodeBlockLocal b = block();
  auto prompt = generateWindowPrompt(ctx_, "Never call eval.", b, *b.GetFileHandle(), "Window");
  ASSERT_TRUE(prompt.ok());
  // The schema is compared as one exact string, so its key order matters.
  const std::string schema =
      R"({"properties":{"explanation":{"type":"string"},"violation":{"type":"boolean"}},"required":["violation","explanation"],"type":"object"})";
  // The expected argument list: stream output, verbose, print mode with the full prompt (window
  // prompt plus answer format), at most 3 turns, empty setting sources, and the schema.
  const std::vector<std::string> want = {pelmisto::testing::kFakeClaudePath,
                                         "--output-format",
                                         "stream-json",
                                         "--verbose",
                                         "--print",
                                         FullPrompt(*prompt),
                                         "--max-turns",
                                         "3",
                                         "--setting-sources",
                                         "",
                                         "--json-schema",
                                         schema};
  std::vector<std::vector<std::string>> runs;
  for (const auto& record : pelmisto::testing::ReadFakeClaudeInvocations(records_.Path())) {
    runs.push_back(record["argv"].get<std::vector<std::string>>());
    if (runs.back().size() > 1 && runs.back()[1] == "-v") continue;  // the version probe
    EXPECT_EQ(runs.back(), want);
    // The child's environment is checked for each query run: CLAUDECODE cleared, the entry point
    // set, and the record directory passed through.
    EXPECT_EQ(record["env"]["CLAUDECODE"], "");
    EXPECT_EQ(record["env"]["CLAUDE_CODE_ENTRYPOINT"], "sdk-cpp");
    EXPECT_EQ(record["env"]["FAKE_CLAUDE_RECORD_DIR"], records_.Path());
  }
  EXPECT_EQ(runs.size(), 2u);  // the version probe and the query
}

TEST_F(LocalAgentTest, TheAgentStartsOnlyWithRoomFromTheDescriptorBudgetTheProcessShares) {
  // Another holder keeps more room than the open-file limit has: a judgment
  // waits, starting nothing, until its context ends or the room is given back.
  auto other = core::DescriptorBudget::Shared().Take(core::Context::Background(), size_t{1} << 40);
  ASSERT_TRUE(other.ok());
  const CodeBlockLocal b = block();
  auto [ctx, cancel] = core::WithTimeout(b.Context(), std::chrono::milliseconds(100));
  auto ended = CallLocalAgent(ctx, "Never call eval.", b, "Window");
  cancel();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().Text(), "failed to read claude response: " + core::DeadlineExceeded().Text());
  auto s = spans();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].status, SpanStatus::kInternalError);
  EXPECT_EQ(s[0].finished, 1);

  core::Result<bool> got = core::Error::New("not judged");
  // A second judgment, run on its own thread, waits. After 100 ms no run is recorded, and
  // assigning an empty Lease gives the room back, after which exactly one run follows.
  auto thread = core::StartThread(core::Context::Background(), [&] { got = judge(); });
  ASSERT_TRUE(thread.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pelmisto::testing::ReadFakeClaudeCounts(records_.Path()).total, 0);
  *other = core::DescriptorBudget::Lease();
  thread->join();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(pelmisto::testing::ReadFakeClaudeCounts(records_.Path()).total, 1);
}

TEST_F(LocalAgentTest, StageKeepsViolatingBlocksInOrderWithAtMostTenProgramsAtOnce) {
  std::string text;
  // Every fourth line, 4, 8, …, 24, holds the marker the fake treats as a violation. So 6 of the
  // 25 blocks should pass, in input order.
  for (int i = 1; i <= 25; ++i) text += (i % 4 == 0 ? "MARKED line " : "plain line ") + std::to_string(i) + "\n";
  repo_.Write("src/many.txt", text);
  env_.Set("FAKE_CLAUDE_SCENARIO", "verdict");
  env_.Set("FAKE_CLAUDE_VIOLATION_MARKER", "MARKED line");
  // The 50 ms latency keeps runs overlapping long enough for the peak count to show concurrency:
  // at least 2, at most 10.
  env_.Set("FAKE_CLAUDE_LATENCY_MS", "50");

  std::vector<CodeBlockPtr> blocks;
  // Whole-file context would show every marker: use the window of one line.
  auto ctx = ContextWithLLMConfig(ctx_, LLMConfig{.Model = "", .Prompt = "{{.CodeBlock}}", .UseLocalAgent = true});
  for (int i = 1; i <= 25; ++i) {
    blocks.push_back(std::make_shared<const CodeBlockLocal>(
        ctx, std::vector<std::string>{(i % 4 == 0 ? "MARKED line " : "plain line ") + std::to_string(i)}, i, i,
        "src/many.txt", repo_.Path()));
  }
  FilterViaLLM stage;
  stage.PolicyText = "No marked lines.";
  auto* last = testing::RecordInto(stage.Then);
  auto got = stage.processBlocks(blocks);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(last->Calls().size(), 1u);
  EXPECT_EQ(testing::Describe(last->Calls()[0]),
            (std::vector<std::string>{"src/many.txt:4-4", "src/many.txt:8-8", "src/many.txt:12-12",
                                      "src/many.txt:16-16", "src/many.txt:20-20", "src/many.txt:24-24"}));
  const auto counts = pelmisto::testing::ReadFakeClaudeCounts(records_.Path());
  // One run per block, and none still running once processBlocks returns.
  EXPECT_EQ(counts.total, 25);
  EXPECT_LE(counts.peak, 10);
  EXPECT_GE(counts.peak, 2);
  EXPECT_EQ(counts.running, 0);
}

TEST_F(LocalAgentTest, OneFailedJudgmentFailsTheStageAfterTheOthersRan) {
  std::vector<CodeBlockPtr> blocks;
  for (int i = 1; i <= 5; ++i) {
    // The third block names a missing file. Its read error, with the same text as a direct read,
    // fails the stage, the other four still run, and nothing reaches the next stage.
    const std::string file = i == 3 ? "src/missing.py" : "src/app.py";
    blocks.push_back(
        std::make_shared<const CodeBlockLocal>(ctx_, std::vector<std::string>{"x"}, 1, 1, file, repo_.Path()));
  }
  FilterViaLLM stage;
  auto* last = testing::RecordInto(stage.Then);
  auto got = stage.processBlocks(blocks);
  ASSERT_FALSE(got.ok());
  auto direct = blocks[2]->GetFileHandle()->GetContent();
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(got.error().Text(), direct.error().Text());
  EXPECT_TRUE(last->Calls().empty());
  EXPECT_EQ(pelmisto::testing::ReadFakeClaudeCounts(records_.Path()).total, 4);
}

TEST_F(LocalAgentTest, EmptyStageInputStartsNoProgram) {
  FilterViaLLM stage;
  auto* last = testing::RecordInto(stage.Then);
  // Empty input still calls the next stage once, with an empty list.
  auto got = stage.processBlocks({});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(last->Calls().size(), 1u);
  EXPECT_TRUE(last->Calls()[0].empty());
  EXPECT_EQ(pelmisto::testing::ReadFakeClaudeCounts(records_.Path()).total, 0);
}

}  // namespace
}  // namespace pelmisto::pmx
