// Library spans (core tracing) reported through the error reporter.
#include <gtest/gtest.h>

#include <chrono>

#include "cli/telemetry/sentry.h"
#include "cli/telemetry/sentry_tracing.h"
#include "core/tracing.h"
#include "telemetry_test_util.h"

namespace pelmisto::cli::telemetry::sentry {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using telemetry::testing::CaptureServer;
using telemetry::testing::Lines;

TEST(SentryTracingTest, LibrarySpansBecomeChildrenWithTheirOperationsDataAndStatuses) {
  CaptureServer server("/api/8/envelope/");
  ASSERT_TRUE(server.Start());
  Options options;
  options.dsn = "http://k3y@127.0.0.1:" + std::to_string(server.Server().Port()) + "/8";
  options.release = "pelmisto-cli@dev";
  options.tracing = Tracing::kOn;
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
  ASSERT_TRUE(hub->Flush(10s));

  auto got = server.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  auto lines = Lines(got[0].body);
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
  EXPECT_EQ(spans[1]["data"], (Json{{"start_line", 3}}));
  EXPECT_EQ(spans[1]["parent_span_id"], payload["contexts"]["trace"]["span_id"]);
  EXPECT_EQ(spans[2]["op"], "agent.query");
  EXPECT_FALSE(spans[2].contains("status"));
  (*client)->Close(0ms);
}

TEST(SentryTracingTest, WithoutTheStarterLibrarySpansRecordNothing) {
  auto span = core::tracing::StartSpan(core::Context::Background(), "agent.query");
  EXPECT_EQ(core::tracing::SpanStarterFrom(span->Context()), nullptr);
  span->Finish();
}

}  // namespace
}  // namespace pelmisto::cli::telemetry::sentry
