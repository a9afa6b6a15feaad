#include <gtest/gtest.h>

#include "cli/logging/log_setup.h"
#include "cli/telemetry/sentry.h"
#include "cli/telemetry/sentry_log_handler.h"
#include "core/log/writer.h"
#include "telemetry_test_util.h"

namespace pelmisto::cli::telemetry::sentry {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using telemetry::testing::CaptureServer;
using telemetry::testing::Lines;
namespace log = core::log;

// A logger built as the process builds it, whose reporter posts to a loopback server.
class LogHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    Options options;
    options.dsn = "http://0f1e2d3c4b5a@127.0.0.1:" + std::to_string(server_.Server().Port()) + "/8";
    options.release = "pelmisto-cli@2.0.0";
    options.environment = "development";
    options.http = core::NewHttpClient({.timeout = 5s});
    auto client = Client::New(options);
    ASSERT_TRUE(client.ok());
    hub_ = std::make_shared<Hub>(*client);
    ctx_ = SetHubOnContext(core::Context::Background(), hub_);
  }
  void TearDown() override { hub_->GetClient()->Close(0ms); }

  log::Logger logger(std::string_view level = "info") {
    return newLogger(core::Context::Background(), level, "text", std::make_shared<log::DiscardWriter>(),
                     StdoutTerminal::kNo, NewLogHandler);
  }
  // The payloads of the events received after a flush.
  std::vector<Json> events(std::size_t want) {
    EXPECT_TRUE(hub_->Flush(10s));
    std::vector<Json> out;
    for (const auto& got : server_.WaitFor(want)) out.push_back(Json::parse(Lines(got.body).at(2)));
    return out;
  }

  CaptureServer server_{"/api/8/envelope/"};
  std::shared_ptr<Hub> hub_;
  core::Context ctx_;
};

TEST_F(LogHandlerTest, AnErrorRecordBecomesAnEventWithAttributesAndSource) {
  hub_->ConfigureScope([](Scope& scope) { scope.SetTag("is_tty", "false"); });
  log::Logger lg = logger().With({{"component", "eval"}}).WithGroup("policy");
  int line = __LINE__ + 1;
  lg.Error(ctx_, "policy evaluation failed", {{"id", "r1"}, {"blocks", 3}, {"error", core::Error::New("boom")}});

  auto got = events(1);
  ASSERT_EQ(got.size(), 1u);
  const Json& e = got[0];
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["message"]["formatted"], "policy evaluation failed");
  EXPECT_EQ(e["extra"], (Json{{"component", "eval"}, {"policy", {{"id", "r1"}, {"blocks", 3}, {"error", "boom"}}}}));
  EXPECT_EQ(e["tags"], (Json{{"is_tty", "false"}}));
  EXPECT_EQ(e["release"], "pelmisto-cli@2.0.0");
  const Json& source = e["contexts"]["source"];
  EXPECT_NE(source["file"].get<std::string>().find("telemetry_log_handler_test.cpp"), std::string::npos);
  EXPECT_EQ(source["line"], line);
  EXPECT_NE(source["function"].get<std::string>().find("TestBody"), std::string::npos);
}

TEST_F(LogHandlerTest, OnlyErrorAndFatalRecordsAreSent) {
  log::Logger lg = logger("debug");
  lg.Debug(ctx_, "debug");
  lg.Info(ctx_, "info");
  lg.Warn(ctx_, "Sentry initialization failed", {{"error", "x"}});
  lg.Log(ctx_, static_cast<log::Level>(10), "between error and fatal");
  lg.Log(ctx_, log::Level::kFatal, "fatal one");
  lg.Error(ctx_, "error one");
  auto got = events(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["level"], "fatal");
  EXPECT_EQ(got[0]["message"]["formatted"], "fatal one");
  EXPECT_EQ(got[1]["level"], "error");
  EXPECT_EQ(server_.All().size(), 2u);
}

TEST_F(LogHandlerTest, ARecordBelowTheLocalLevelIsStillSentAtErrorButNotWarn) {
  log::Logger lg = logger("error");
  lg.Warn(ctx_, "quiet");
  lg.Error(ctx_, "loud");
  auto got = events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["message"]["formatted"], "loud");
}

TEST_F(LogHandlerTest, TheRecordsHubWinsAndItsSpanLinksTheTrace) {
  // A record whose context carries no hub goes to the current hub, which has
  // no client here: nothing is sent.
  logger().Error(core::Context::Background(), "to the current hub");
  Span tx = StartTransaction(ctx_, "cli.eval", {WithOpName("command")});
  logger().Error(tx.Context(), "inside the transaction");
  auto got = events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["message"]["formatted"], "inside the transaction");
  EXPECT_EQ(got[0]["contexts"]["trace"]["trace_id"], tx.TraceId());
  EXPECT_EQ(got[0]["contexts"]["trace"]["span_id"], tx.SpanId());
}

TEST(LogHandlerAttrsTest, GroupsNestAndEmptyOnesVanish) {
  std::vector<log::Attr> attrs = {{"a", 1},
                                  log::Group("g", {{"b", true}, log::Group("h", {{"c", 1.5}})}),
                                  log::Group("", {{"inline", "yes"}}),
                                  log::Group("empty", {}),
                                  {"u", std::uint64_t{18446744073709551615u}}};
  EXPECT_EQ(
      Json::parse(AttrsToJson(attrs).dump()),
      (Json{{"a", 1}, {"g", {{"b", true}, {"h", {{"c", 1.5}}}}}, {"inline", "yes"}, {"u", 18446744073709551615u}}));
  LogHandler handler(core::Context::Background(), {});
  EXPECT_FALSE(handler.Enabled({}, log::Level::kWarn));
  EXPECT_TRUE(handler.Enabled({}, log::Level::kError));
  EXPECT_TRUE(handler.Enabled({}, log::Level::kFatal));
}

}  // namespace
}  // namespace pelmisto::cli::telemetry::sentry
