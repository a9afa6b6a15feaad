#include "pmx/agent_trace.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "recording_tracer.h"

namespace pelmisto::pmx {
namespace {

using core::tracing::SpanStatus;
using nlohmann::ordered_json;
using testing::RecordingStarter;

TEST(SummarizeForSentry, CutsOnlyLongTexts) {
  const std::string exact(1024, 'a');
  EXPECT_EQ(summarizeForSentry(exact), exact);
  EXPECT_EQ(summarizeForSentry(exact + "b"), exact + "...");
  EXPECT_EQ(summarizeForSentry(std::string(5000, 'z')).get<std::string>().size(), 1027u);
  EXPECT_EQ(summarizeForSentry(""), "");
  const ordered_json object = {{"text", std::string(2000, 'x')}};
  EXPECT_EQ(summarizeForSentry(object), object);
  EXPECT_EQ(summarizeForSentry(42), 42);
  EXPECT_EQ(summarizeForSentry(nullptr), nullptr);
}

TEST(QuerySpan, StartsUnderAgentQueryAndReportsLlmQuery) {
  auto starter = std::make_shared<RecordingStarter>();
  const std::string prompt(5000, 'p');
  auto span = StartQuerySpan(starter->Install(core::Context::Background()), "src/a.go", 3, 9, prompt);
  span->Finish();
  auto spans = starter->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].startOp, "agent.query");
  EXPECT_EQ(spans[0].ops, std::vector<std::string>{"llm.query"});
  EXPECT_EQ(spans[0].description, "Evaluate policy block with the local coding agent");
  const std::string cut = std::string(1024, 'p') + "...";
  EXPECT_EQ(
      spans[0].data.dump(),
      ordered_json({{"file_path", "src/a.go"}, {"start_line", 3}, {"end_line", 9}, {"llm_input", cut}, {"input", cut}})
          .dump());
}

TEST(QuerySpan, WithoutAStarterNothingIsRecorded) {
  auto ctx = core::Context::Background();
  auto span = StartQuerySpan(ctx, "a", 1, 1, "p");
  span->SetStatus(SpanStatus::kOk);
  span->Finish();
  EXPECT_EQ(core::tracing::SpanStarterFrom(span->Context()), nullptr);
}

TEST(RecordVerdict, StructuredAndFallbackData) {
  auto starter = std::make_shared<RecordingStarter>();
  auto ctx = starter->Install(core::Context::Background());
  auto structured = StartQuerySpan(ctx, "a", 1, 1, "p");
  RecordVerdict(*structured, {true, VerdictSource::kStructured}, {true, "uses eval"}, "ignored text");
  auto fallback = StartQuerySpan(ctx, "a", 1, 1, "p");
  RecordVerdict(*fallback, {false, VerdictSource::kFallback}, {}, "just words");
  auto spans = starter->Spans();
  EXPECT_EQ(spans[0].data["llm_output"], "uses eval");
  EXPECT_EQ(spans[0].data["output"].dump(), R"({"violation":true,"explanation":"uses eval"})");
  EXPECT_EQ(spans[0].status, SpanStatus::kOk);
  EXPECT_EQ(spans[1].data["llm_output"], "just words");
  EXPECT_EQ(spans[1].data["output"].dump(), R"({"violation":false,"raw":"just words"})");
  EXPECT_EQ(spans[1].status, SpanStatus::kOk);
}

TEST(ToolSpanTable, OpensChildrenAndClosesThemOnceByResult) {
  auto starter = std::make_shared<RecordingStarter>();
  auto query = StartQuerySpan(starter->Install(core::Context::Background()), "a", 1, 1, "p");
  ToolSpanTable table(query);
  const ordered_json input = {{"file_path", std::string(3000, 'f')}};
  table.Open("t1", "Read", input);
  table.Open("t2", "Grep", {{"pattern", "x"}});
  table.Open("t3", "Glob", {});
  table.Close("t1", std::string(1500, 'r'), false);
  table.Close("t2", ordered_json::array({{{"type", "text"}}}), true);
  table.Close("unknown", "x", false);
  table.Close("t1", "again", true);  // already closed: ignored
  table.FinishAll(SpanStatus::kUnknown);
  table.FinishAll(SpanStatus::kInternalError);  // nothing left

  auto spans = starter->Spans();
  ASSERT_EQ(spans.size(), 4u);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(spans[i].parent, spans[0].id);
    EXPECT_EQ(spans[i].startOp, "agent.tool");
    EXPECT_EQ(spans[i].ops, std::vector<std::string>{"llm.tool"});
    EXPECT_EQ(spans[i].finished, 1) << i;
  }
  EXPECT_EQ(spans[1].description, "Read");
  EXPECT_EQ(spans[1].data["tool_name"], "Read");
  EXPECT_EQ(spans[1].data["tool_use_id"], "t1");
  EXPECT_EQ(spans[1].data["tool_input"], input);  // not cut
  EXPECT_EQ(spans[1].data["input"], input);
  EXPECT_EQ(spans[1].data["tool_result"], std::string(1024, 'r') + "...");
  EXPECT_EQ(spans[1].status, SpanStatus::kOk);
  EXPECT_EQ(spans[2].data["output"].dump(), R"([{"type":"text"}])");
  EXPECT_EQ(spans[2].status, SpanStatus::kInternalError);
  EXPECT_EQ(spans[3].status, SpanStatus::kUnknown);
  EXPECT_FALSE(spans[3].data.contains("output"));
}

// Keeps, for each span it starts, the values the span was given to share.
class sharingStarter : public core::tracing::SpanStarter {
 public:
  using Shared = std::map<std::string, core::tracing::SharedData>;

  core::tracing::SpanPtr Start(const core::Context& ctx, std::string) const override {
    std::lock_guard lock(mu_);
    spans_.push_back(std::make_shared<Shared>());
    return std::make_shared<span>(ctx, &mu_, spans_.back());
  }
  // What each span shared, in start order.
  std::vector<Shared> Spans() const {
    std::lock_guard lock(mu_);
    std::vector<Shared> out;
    for (const auto& s : spans_) out.push_back(*s);
    return out;
  }

 private:
  class span : public core::tracing::Span {
   public:
    span(core::Context ctx, std::mutex* mu, std::shared_ptr<Shared> into)
        : ctx_(std::move(ctx)), mu_(mu), into_(std::move(into)) {}
    void SetOperation(std::string) override {}
    void SetDescription(std::string) override {}
    void SetData(const std::string&, ordered_json) override {}
    void SetSharedData(const std::string& key, core::tracing::SharedData value) override {
      std::lock_guard lock(*mu_);
      (*into_)[key] = std::move(value);
    }
    void SetStatus(SpanStatus) override {}
    void Finish() override {}
    const core::Context& Context() const override { return ctx_; }

   private:
    core::Context ctx_;
    std::mutex* mu_;
    std::shared_ptr<Shared> into_;
  };
  mutable std::mutex mu_;
  mutable std::vector<std::shared_ptr<Shared>> spans_;
};

TEST(AgentTraceData, ValuesSetUnderTwoKeysAreKeptOnce) {
  auto starter = std::make_shared<sharingStarter>();
  auto ctx = core::tracing::WithSpanStarter(core::Context::Background(), starter);
  auto query = StartQuerySpan(ctx, "a", 1, 1, std::string(5000, 'p'));
  ToolSpanTable table(query);
  const ordered_json input = {{"content", std::string(100000, 'i')}};
  const ordered_json result = ordered_json::array({{{"type", "text"}, {"text", std::string(100000, 'r')}}});
  table.Open("t1", "Read", input);
  table.Close("t1", result, false);

  auto spans = starter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  struct Pair {
    std::size_t span;
    const char* one;
    const char* other;
  } pairs[] = {{0, "llm_input", "input"}, {1, "tool_input", "input"}, {1, "tool_result", "output"}};
  for (const auto& p : pairs) {
    auto& shared = spans[p.span];
    ASSERT_TRUE(shared[p.one]) << p.one;
    EXPECT_EQ(shared[p.one], shared[p.other]) << p.one << " and " << p.other << " hold copies";
  }
  EXPECT_EQ(*spans[0]["llm_input"], std::string(1024, 'p') + "...");
  EXPECT_EQ(*spans[1]["tool_input"], input);  // whole: shortened only when a transaction would not fit
  EXPECT_EQ(*spans[1]["tool_result"], result);
}

TEST(ToolSpanTable, ASecondUseOfAnIdReplacesTheFirstWhichStaysOpen) {
  auto starter = std::make_shared<RecordingStarter>();
  auto query = StartQuerySpan(starter->Install(core::Context::Background()), "a", 1, 1, "p");
  ToolSpanTable table(query);
  table.Open("t1", "Read", {});
  table.Open("t1", "Edit", {});
  table.FinishAll(SpanStatus::kInternalError);
  auto spans = starter->Spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[1].finished, 0);
  EXPECT_EQ(spans[2].finished, 1);
  EXPECT_EQ(spans[2].status, SpanStatus::kInternalError);
}

}  // namespace
}  // namespace pelmisto::pmx
