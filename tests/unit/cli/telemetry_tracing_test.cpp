// Library spans (core tracing) reported through the error reporter.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cli/telemetry/sentry.h"
#include "cli/telemetry/sentry_tracing.h"
#include "core/tracing.h"
#include "fake_claude.h"
#include "pmx/evaluate.h"
#include "support/secret_fragments.h"
#include "telemetry_test_util.h"

namespace pelmisto::cli::telemetry::sentry {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using telemetry::testing::CaptureServer;
using telemetry::testing::Lines;

// A policy that has the agent judge each changed block, and the same with a
// context window.
constexpr const char* kPolicy =
    R"({"version":"1","actions":[{"action":"ListAddedOrChangedBlocks","then":{"type":"FilterViaLLM","policy_text":"No eval.","then":{"type":"ReportViolation","comment":"eval"}}}]})";
// Differs from kPolicy only by its "context_window" field; the judgment test runs with it and the
// large-tool and token tests run with kPolicy.
constexpr const char* kWindowPolicy =
    R"({"version":"1","actions":[{"action":"ListAddedOrChangedBlocks","then":{"type":"FilterViaLLM","policy_text":"No eval.","context_window":"Window","then":{"type":"ReportViolation","comment":"eval"}}}]})";

// Judges line 2 of app.py in `root` with `policy`, as eval does, under a
// "cli.eval" transaction of `hub`.
auto judgeUnderTransaction(const std::shared_ptr<Hub>& hub, const std::filesystem::path& root, const char* policy) {
  // The context carries both the hub and tracing, so the library spans that EvaluateLocal starts
  // under tx.Context() are recorded as children of this transaction.
  Span tx = StartTransaction(WithTracing(SetHubOnContext(core::Context::Background(), hub)), "cli.eval",
                             {WithOpName("command")});
  auto violations = pmx::EvaluateLocal(tx.Context(), root.string(), {{"app.py", 2, 2}}, policy);
  // Finishing hands the transaction to the hub; callers still Flush before they read the capture
  // server.
  tx.Finish();
  return violations;
}

// The tool span finishes before the query span, which finishes before the plain one, and the
// assertions expect the spans in that same order.
TEST(SentryTracingTest, LibrarySpansBecomeChildrenWithTheirOperationsDataAndStatuses) {
  CaptureServer server("/api/8/envelope/");
  ASSERT_TRUE(server.Start());
  Options options;
  // The number after the port picks the project, and it must match the "/api/8/envelope/" path the
  // capture server listens on, or nothing is recorded.
  options.dsn = "http://k3y@127.0.0.1:" + std::to_string(server.Server().Port()) + "/8";
  options.release = "pelmisto-cli@dev";
  options.tracing = Tracing::kOn;
  // A rate of 1.0 together with Tracing::kOn sends every transaction, so exactly one envelope is
  // expected.
  options.traces_sample_rate = 1.0;
  options.http = core::NewHttpClient({.timeout = 5s});
  auto client = Client::New(options);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto hub = std::make_shared<Hub>(*client);

  core::Context ctx = WithTracing(SetHubOnContext(core::Context::Background(), hub));
  Span tx = StartTransaction(ctx, "cli.eval", {WithOpName("command")});
  auto query = core::tracing::StartSpan(tx.Context(), "agent.query",
                                        {core::tracing::WithOpName("llm.query"), core::tracing::WithDescription("q")});
  query->SetData("start_line", 3);
  auto tool = core::tracing::StartSpan(query->Context(), "agent.tool", {core::tracing::WithOpName("llm.tool")});
  tool->SetStatus(core::tracing::SpanStatus::kUnknown);
  tool->Finish();
  query->SetStatus(core::tracing::SpanStatus::kInternalError);
  query->Finish();
  auto plain = core::tracing::StartSpan(tx.Context(), "agent.query");
  plain->Finish();
  tx.Finish();
  // Flush waits up to 10 seconds for the send; WaitFor then has a request to return rather than
  // timing out empty.
  ASSERT_TRUE(hub->Flush(10s));

  auto got = server.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  auto lines = Lines(got[0].body);
  // The envelope has three lines, and the third is the transaction payload; the large-tool test
  // checks that the second line gives the length of the third.
  ASSERT_EQ(lines.size(), 3u);
  const Json payload = Json::parse(lines[2]);
  const Json& spans = payload["spans"];
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0]["op"], "llm.tool");
  EXPECT_EQ(spans[0]["status"], "unknown");
  EXPECT_EQ(spans[0]["parent_span_id"], spans[1]["span_id"]);
  EXPECT_EQ(spans[1]["op"], "llm.query");
  EXPECT_EQ(spans[1]["description"], "q");
  EXPECT_EQ(spans[1]["status"], "internal_error");
  // Only the query span had data set, and its integer comes back as a JSON number.
  EXPECT_EQ(spans[1]["data"], (Json{{"start_line", 3}}));
  EXPECT_EQ(spans[1]["parent_span_id"], payload["contexts"]["trace"]["span_id"]);
  EXPECT_EQ(spans[2]["op"], "agent.query");
  // A span whose status was never set is written with no "status" key at all, not with a default
  // status.
  EXPECT_FALSE(spans[2].contains("status"));
  (*client)->Close(0ms);
}

// Sets environment variables for one test and restores them afterwards.
class envGuard {
 public:
  // The previous value, or nullopt when the variable was unset, is saved before overwriting.
  // Setting one name twice saves both values, and the reverse-order restore puts the first-saved
  // (original) value back last.
  void Set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~envGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      // A saved nullopt means the variable did not exist before, so it is unset rather than set to
      // an empty string.
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // Pairs of a variable name and its value before Set, kept in the order of the Set calls.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The fake agent directory goes first on PATH so it is found before any real one. The "tool_use"
// scenario makes one Read tool call, and the structured output decides the violation.
TEST(SentryTracingTest, AgentJudgmentsOfAnEvaluationArriveAsSpansOfTheTransaction) {
  CaptureServer server("/api/9/envelope/");
  ASSERT_TRUE(server.Start());
  Options options;
  options.dsn = "http://k3y@127.0.0.1:" + std::to_string(server.Server().Port()) + "/9";
  options.release = "pelmisto-cli@dev";
  options.tracing = Tracing::kOn;
  options.traces_sample_rate = 1.0;
  options.http = core::NewHttpClient({.timeout = 5s});
  auto client = Client::New(options);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto hub = std::make_shared<Hub>(*client);

  // The process id in the name keeps parallel test processes from sharing a directory.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("pelmisto-trace-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  std::ofstream(root / "app.py") << "import os\nx = eval(input())\n";
  envGuard env;
  const char* path = std::getenv("PATH");
  env.Set("PATH", pelmisto::testing::kFakeClaudeDir + ":" + (path ? path : ""));
  env.Set("AGENT_CLIENT_SKIP_VERSION_CHECK", "1");
  env.Set("FAKE_CLAUDE_SCENARIO", "tool_use");
  env.Set("FAKE_CLAUDE_STRUCTURED_OUTPUT", R"({"violation":true,"explanation":"eval of input"})");

  auto violations = judgeUnderTransaction(hub, root, kWindowPolicy);
  // The directory is removed before the assertions, so a failing ASSERT cannot return early and
  // leave it behind.
  std::filesystem::remove_all(root);
  ASSERT_TRUE(violations.ok()) << violations.error().Text();
  EXPECT_EQ(violations->size(), 1u);
  ASSERT_TRUE(hub->Flush(10s));

  auto got = server.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  auto lines = Lines(got[0].body);
  ASSERT_EQ(lines.size(), 3u);
  const Json payload = Json::parse(lines[2]);
  const Json& spans = payload["spans"];
  // There are two spans: the agent query and the single tool call it made.
  ASSERT_EQ(spans.size(), 2u) << payload.dump();
  const Json& tool = spans[0];
  const Json& query = spans[1];
  EXPECT_EQ(query["op"], "llm.query");
  EXPECT_EQ(query["description"], "Evaluate policy block with the local coding agent");
  EXPECT_EQ(query["status"], "ok");
  EXPECT_EQ(query["parent_span_id"], payload["contexts"]["trace"]["span_id"]);
  EXPECT_EQ(query["data"]["file_path"], "app.py");
  EXPECT_EQ(query["data"]["start_line"], 2);
  EXPECT_EQ(query["data"]["end_line"], 2);
  // Only the prompt's first 24 bytes are checked, because the rest depends on the policy and the
  // code.
  EXPECT_EQ(query["data"]["llm_input"].get<std::string>().substr(0, 24), "Your task is to evaluate");
  EXPECT_EQ(query["data"]["llm_output"], "eval of input");
  EXPECT_EQ(query["data"]["output"], (Json{{"violation", true}, {"explanation", "eval of input"}}));
  EXPECT_EQ(tool["op"], "llm.tool");
  EXPECT_EQ(tool["description"], "Read");
  EXPECT_EQ(tool["status"], "ok");
  EXPECT_EQ(tool["parent_span_id"], query["span_id"]);
  // These tool values come from the fake agent's tool_use scenario, not from app.py.
  EXPECT_EQ(tool["data"]["tool_use_id"], "toolu_01");
  EXPECT_EQ(tool["data"]["tool_input"], (Json{{"file_path", "main.go"}}));
  EXPECT_EQ(tool["data"]["tool_result"], "package main\n");
  (*client)->Close(0ms);
}

TEST(SentryTracingTest, AnAgentsLargeToolCallsStillArriveWithinTheServicesLimit) {
  // Every tool input and result is stored under two keys each, so one call carries about four
  // times `bytes`. At 900000 bytes even one call must be shortened, while at 200000 bytes it still
  // fits whole.
  struct Case {
    int calls;
    int bytes;  // of each call's input text and of its result text
    bool cut;   // whether the tool data must be shortened to fit
  } cases[] = {{3, 900000, true}, {1, 900000, true}, {1, 200000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.calls) + " calls of " + std::to_string(c.bytes) + " bytes");
    CaptureServer server("/api/9/envelope/");
    ASSERT_TRUE(server.Start());
    Options options;
    options.dsn = "http://k3y@127.0.0.1:" + std::to_string(server.Server().Port()) + "/9";
    options.tracing = Tracing::kOn;
    options.traces_sample_rate = 1.0;
    // The timeout is longer than in the other tests because unshortened bodies here approach a
    // megabyte.
    options.http = core::NewHttpClient({.timeout = 30s});
    auto client = Client::New(options);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto hub = std::make_shared<Hub>(*client);

    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("pelmisto-large-trace-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    std::ofstream(root / "app.py") << "import os\nx = eval(input())\n";
    envGuard env;
    const char* path = std::getenv("PATH");
    env.Set("PATH", pelmisto::testing::kFakeClaudeDir + ":" + (path ? path : ""));
    env.Set("AGENT_CLIENT_SKIP_VERSION_CHECK", "1");
    env.Set("FAKE_CLAUDE_SCENARIO", "large_tools");
    env.Set("FAKE_CLAUDE_TOOL_CALLS", std::to_string(c.calls));
    env.Set("FAKE_CLAUDE_TOOL_BYTES", std::to_string(c.bytes));
    env.Set("FAKE_CLAUDE_STRUCTURED_OUTPUT", R"({"violation":true,"explanation":"eval of input"})");

    auto violations = judgeUnderTransaction(hub, root, kPolicy);
    std::filesystem::remove_all(root);
    ASSERT_TRUE(violations.ok()) << violations.error().Text();
    // The client is closed after the flush, so All() cannot miss a late request or gain a second
    // one.
    ASSERT_TRUE(hub->Flush(30s));
    (*client)->Close(0ms);

    auto got = server.All();
    ASSERT_EQ(got.size(), 1u);
    // The whole envelope, headers included, must stay under 1,000,000 bytes.
    EXPECT_LT(got[0].body.size(), 1000u * 1000u);
    auto lines = Lines(got[0].body);
    ASSERT_EQ(lines.size(), 3u);
    // The item header's length must describe the payload as it was finally written, after any
    // shortening.
    EXPECT_EQ(Json::parse(lines[1])["length"], lines[2].size());
    const Json payload = Json::parse(lines[2]);
    const Json& spans = payload["spans"];
    // Each tool call gets one span, and the query span comes after them as the last one.
    ASSERT_EQ(spans.size(), static_cast<std::size_t>(c.calls) + 1);
    EXPECT_EQ(spans.back()["op"], "llm.query");
    EXPECT_EQ(spans.back()["data"]["llm_output"], "eval of input");

    // The fake agent fills each input and result text with 'd' bytes of the requested size.
    const std::string text(static_cast<std::size_t>(c.bytes), 'd');
    const Json input = {{"file_path", "big.txt"}, {"content", text}};
    const Json result = Json::array({{{"type", "text"}, {"text", text}}});
    // Values are compared whole but shown cut: they can be a megabyte long.
    auto same = [](const Json& value, const Json& want) {
      if (value == want) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "got " << value.dump().substr(0, 120) << "... (" << value.dump().size()
                                           << " bytes), want " << want.dump().substr(0, 120) << "...";
    };
    for (int i = 0; i < c.calls; ++i) {
      const Json& data = spans[static_cast<std::size_t>(i)]["data"];
      EXPECT_EQ(data["tool_use_id"], "toolu_big_" + std::to_string(i + 1));
      // Shortened as a long text is: its JSON text's first 1024 bytes, then "...".
      const Json want_input = c.cut ? Json(input.dump().substr(0, 1024) + "...") : input;
      const Json want_result = c.cut ? Json(result.dump().substr(0, 1024) + "...") : result;
      EXPECT_TRUE(same(data["tool_input"], want_input)) << "tool_input of call " << i + 1;
      EXPECT_TRUE(same(data["input"], want_input)) << "input of call " << i + 1;
      EXPECT_TRUE(same(data["tool_result"], want_result)) << "tool_result of call " << i + 1;
      EXPECT_TRUE(same(data["output"], want_result)) << "output of call " << i + 1;
    }
  }
}

// `size` bytes of `fill` with the token at `at` (none when npos).
std::string withToken(std::size_t size, char fill, std::size_t at) {
  // Callers place the token inside the 2000- or 1100-byte text, so the replacement keeps the
  // text's length.
  std::string text(size, fill);
  if (at != std::string::npos) text.replace(at, test_support::kCutSecret.size(), test_support::kCutSecret);
  return text;
}

// Tool results and an answer that hold the access token across the cut of a
// long text (kept to its first 1,024 bytes when the span is recorded, before
// the report masks it): the report carries no piece of the token.
TEST(SentryTracingTest, SpanDataCutWhenRecordedCarriesNoPieceOfTheToken) {
  using test_support::kCutSecret;
  // As when the token is read; no other test's text holds this one.
  core::ProcessSecrets()->Add(kCutSecret);
  // The project 10 in the DSN matches this server path, the same way as in the other tests.
  CaptureServer server("/api/10/envelope/");
  ASSERT_TRUE(server.Start());
  Options options;
  options.dsn = "http://k3y@127.0.0.1:" + std::to_string(server.Server().Port()) + "/10";
  options.tracing = Tracing::kOn;
  options.traces_sample_rate = 1.0;
  options.http = core::NewHttpClient({.timeout = 10s});
  // The reporter shares the process-wide filter, so the token added above is masked in the report
  // as well as at recording time.
  options.secrets = core::ProcessSecrets();
  auto client = Client::New(options);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto hub = std::make_shared<Hub>(*client);

  struct Case {
    std::size_t at;    // where the token starts in a result of 2,000 bytes
    std::string want;  // the result as reported
  };
  const std::string plain(1024, 'r');
  // The recorder cuts at byte 1024. If part of the token lies before the cut, everything from the
  // token's start is dropped: at 1004, 1004 'r' bytes and "..." remain. At 984 the token ends at
  // the cut, is kept whole and is masked. At 1024 it lies wholly after the cut and disappears.
  const std::vector<Case> cases = {
      {std::string::npos, plain + "..."},
      {1023, plain.substr(0, 1023) + "..."},                               // 1 byte of the token before the cut
      {1004, plain.substr(0, 1004) + "..."},                               // 20 bytes
      {985, plain.substr(0, 985) + "..."},                                 // 39 bytes
      {984, plain.substr(0, 984) + std::string(core::kFiltered) + "..."},  // ending at the cut: masked whole
      {1024, plain + "..."},                                               // starting at the cut
  };
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("pelmisto-token-trace-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  std::ofstream(root / "app.py") << "import os\nx = eval(input())\n";
  {
    // Each case adds an assistant tool_use line and a user tool_result line that share the id
    // toolu_cut_i, and the fake agent replays the lines in order.
    std::ofstream script(root / "script.txt");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string id = "toolu_cut_" + std::to_string(i);
      Json use = {
          {"type", "assistant"},
          {"message",
           {{"id", "m" + std::to_string(i)},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-fake"},
            {"content", {{{"type", "tool_use"}, {"id", id}, {"name", "Read"}, {"input", {{"file_path", "f"}}}}}},
            {"stop_reason", nullptr}}},
          {"parent_tool_use_id", nullptr},
          {"session_id", "s"}};
      // Each result is 2000 bytes, so each one exceeds the 1024-byte cut.
      Json result = {
          {"type", "user"},
          {"message",
           {{"role", "user"},
            {"content",
             {{{"tool_use_id", id}, {"type", "tool_result"}, {"content", withToken(2000, 'r', cases[i].at)}}}}}},
          {"parent_tool_use_id", nullptr},
          {"session_id", "s"},
          {"uuid", "u" + std::to_string(i)}};
      script << use.dump() << "\n" << result.dump() << "\n";
    }
    // The answer's explanation holds the token with 20 bytes before the cut.
    Json done = {{"type", "result"},
                 {"subtype", "success"},
                 {"is_error", false},
                 {"duration_ms", 1},
                 {"duration_api_ms", 1},
                 {"num_turns", 1},
                 {"session_id", "s"},
                 {"result", "done"},
                 {"structured_output", {{"violation", true}, {"explanation", withToken(1100, 'e', 1004)}}}};
    // The final result message ends the run; its structured output also passes through the cut.
    script << done.dump() << "\n";
  }
  envGuard env;
  const char* path = std::getenv("PATH");
  env.Set("PATH", pelmisto::testing::kFakeClaudeDir + ":" + (path ? path : ""));
  env.Set("AGENT_CLIENT_SKIP_VERSION_CHECK", "1");
  env.Set("FAKE_CLAUDE_SCENARIO", "script");
  env.Set("FAKE_CLAUDE_SCRIPT", (root / "script.txt").string());

  auto violations = judgeUnderTransaction(hub, root, kPolicy);
  std::filesystem::remove_all(root);
  ASSERT_TRUE(violations.ok()) << violations.error().Text();
  ASSERT_TRUE(hub->Flush(10s));
  (*client)->Close(0ms);

  auto got = server.All();
  ASSERT_EQ(got.size(), 1u);
  // The check looks at the raw body as a whole, so no fragment of the token may appear anywhere,
  // headers included.
  EXPECT_TRUE(test_support::NoPieceOf(got[0].body, kCutSecret));
  auto lines = Lines(got[0].body);
  ASSERT_EQ(lines.size(), 3u);
  const Json spans = Json::parse(lines[2])["spans"];
  // There is one tool span per case, plus the query span at the end.
  ASSERT_EQ(spans.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("token at byte " + std::to_string(cases[i].at));
    EXPECT_EQ(spans[i]["data"]["tool_use_id"], "toolu_cut_" + std::to_string(i));
    EXPECT_EQ(spans[i]["data"]["tool_result"], cases[i].want);
    EXPECT_EQ(spans[i]["data"]["output"], cases[i].want);
  }
  const Json& query = spans.back()["data"];
  // The 1100-byte explanation has the token at 1004, so the cut keeps 1004 'e' bytes and "..." in
  // both llm_output and the parsed output.
  EXPECT_EQ(query["llm_output"], std::string(1004, 'e') + "...");
  EXPECT_EQ(query["output"]["explanation"], std::string(1004, 'e') + "...");
}

TEST(SentryTracingTest, WithoutTheStarterLibrarySpansRecordNothing) {
  // The context has no WithTracing, so the library still returns a span that can be used and
  // finished, but nothing is attached to record it.
  auto span = core::tracing::StartSpan(core::Context::Background(), "agent.query");
  EXPECT_EQ(core::tracing::SpanStarterFrom(span->Context()), nullptr);
  span->Finish();
}

}  // namespace
}  // namespace pelmisto::cli::telemetry::sentry
