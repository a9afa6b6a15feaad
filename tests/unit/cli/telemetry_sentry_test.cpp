#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "cli/telemetry/secret_filter.h"
#include "cli/telemetry/sentry.h"
#include "telemetry_test_util.h"

namespace pelmisto::cli::telemetry::sentry {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using telemetry::testing::CaptureServer;
using telemetry::testing::FakeHttpClient;
using telemetry::testing::IsHex;
using telemetry::testing::Lines;
using telemetry::testing::Received;

constexpr const char* kKey = "0123abcdpublickey";

// One envelope as received: its header, item header and payload.
struct Envelope {
  Json header;
  Json item;
  Json payload;
  std::string payload_text;
};

Envelope parseEnvelope(const std::string& body) {
  auto lines = Lines(body);
  EXPECT_EQ(lines.size(), 3u) << body;
  if (lines.size() < 3) return {};
  return {Json::parse(lines[0]), Json::parse(lines[1]), Json::parse(lines[2]), lines[2]};
}

TEST(SentryDsnTest, ParsesTheEnvelopeAddress) {
  struct Case {
    const char* dsn;
    const char* url;
  } cases[] = {
      {"https://key@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/"},
      {"http://key@127.0.0.1:8080/7", "http://127.0.0.1:8080/api/7/envelope/"},
      {"https://key@host/base/path/9", "https://host/base/path/api/9/envelope/"},
      {"https://key:oldsecret@host/3/", "https://host/api/3/envelope/"},
  };
  for (const auto& c : cases) {
    auto dsn = Dsn::Parse(c.dsn);
    ASSERT_TRUE(dsn.ok()) << c.dsn << ": " << dsn.error().Text();
    EXPECT_EQ(dsn->EnvelopeUrl(), c.url) << c.dsn;
    EXPECT_EQ(dsn->PublicKey(), "key") << c.dsn;
  }
}

TEST(SentryDsnTest, RejectsMalformedDsnsWithoutQuotingThem) {
  const char* cases[] = {"",
                         "o1.ingest.example.io/42",
                         "ftp://secretkey@host/1",
                         "https://host/1",
                         "https://@host/1",
                         "https://secretkey@/1",
                         "https://secretkey@host",
                         "https://secretkey@host/"};
  for (const char* text : cases) {
    auto dsn = Dsn::Parse(text);
    ASSERT_FALSE(dsn.ok()) << text;
    EXPECT_EQ(dsn.error().Text().rfind("invalid DSN: ", 0), 0u) << dsn.error().Text();
    EXPECT_EQ(dsn.error().Text().find("secretkey"), std::string::npos) << dsn.error().Text();
  }
}

TEST(SentryEnvelopeTest, ItemLengthCountsBytes) {
  std::string payload = R"({"message":"café ✓"})";
  std::string env = BuildEnvelope("abc", "https://k@h/1", "event", payload, std::chrono::system_clock::now());
  auto lines = Lines(env);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Json::parse(lines[1]), (Json{{"type", "event"}, {"length", payload.size()}}));
  EXPECT_EQ(lines[2], payload);
  EXPECT_EQ(env.back(), '\n');
}

TEST(SentryTransportTest, RetryAfterReadsSecondsAndFallsBack) {
  struct Case {
    const char* value;
    std::chrono::seconds want;
  } cases[] = {{"", 60s}, {"5", 5s}, {"0", 0s}, {"2.5", 3s}, {"Wed, 21 Oct 2015 07:28:00 GMT", 60s}, {"-3", 60s}};
  for (const auto& c : cases) {
    core::HttpResponse resp{429, {}, ""};
    if (*c.value) resp.headers.emplace_back("retry-after", c.value);
    EXPECT_EQ(RetryAfter(resp), c.want) << c.value;
  }
}

// A client bound to a hub that posts to a loopback capture server.
class SentryCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    hub_ = std::make_shared<Hub>(newClient(Tracing::kOn, 1.0));
    ctx_ = SetHubOnContext(core::Context::Background(), hub_);
  }
  void TearDown() override {
    if (auto client = hub_->GetClient()) client->Close(0ms);
  }

  std::shared_ptr<Client> newClient(Tracing tracing, double rate) {
    Options options;
    options.dsn = "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(server_.Server().Port()) + "/42";
    options.release = "pelmisto-cli@1.2.3";
    options.environment = "test";
    options.tracing = tracing;
    options.traces_sample_rate = rate;
    options.http = core::NewHttpClient({.timeout = 5s});
    auto client = Client::New(options);
    EXPECT_TRUE(client.ok()) << client.error().Text();
    return client.ok() ? *client : nullptr;
  }

  // Flushes and returns every envelope received.
  std::vector<Envelope> flushed(std::size_t want) {
    EXPECT_TRUE(hub_->Flush(10s));
    std::vector<Envelope> out;
    for (const auto& got : server_.WaitFor(want)) out.push_back(parseEnvelope(got.body));
    return out;
  }

  CaptureServer server_{"/api/42/envelope/"};
  std::shared_ptr<Hub> hub_;
  core::Context ctx_;
};

TEST_F(SentryCaptureTest, TransactionCarriesChildSpansWithDataAndStatuses) {
  hub_->ConfigureScope([](Scope& scope) {
    scope.SetUser({"member-1", ""});
    scope.SetTag("stytch_member_id", "member-1");
  });
  Span tx = StartTransaction(ctx_, "cli.eval", {WithOpName("command")});
  hub_->ConfigureScope([](Scope& scope) { scope.SetTags({{"parent_process", "zsh"}, {"is_tty", "false"}}); });

  Span query =
      StartSpan(tx.Context(), "agent.query",
                {WithOpName("llm.query"), WithDescription("Evaluate policy block with the local coding agent")});
  query.SetData("file_path", "src/a.go");
  query.SetData("start_line", 3);
  query.SetData("end_line", 4);
  Span read = StartSpan(query.Context(), "agent.tool", {WithOpName("llm.tool"), WithDescription("Read")});
  read.SetData("tool_name", "Read");
  read.SetData("tool_input", Json::object({{"path", "a.go"}}));
  read.SetStatus(SpanStatus::kOk);
  read.Finish();
  read.SetStatus(SpanStatus::kInternalError);  // after Finish: not recorded
  read.Finish();                               // a second Finish records nothing more
  Span open = StartSpan(query.Context(), "agent.tool", {WithOpName("llm.tool"), WithDescription("Grep")});
  open.SetStatus(SpanStatus::kUnknown);
  open.Finish();
  query.SetData("output", Json::object({{"violation", true}, {"explanation", "x"}}));
  query.SetStatus(SpanStatus::kOk);
  query.Finish();
  tx.Finish();
  Span late = StartSpan(tx.Context(), "agent.query");
  late.Finish();  // after its transaction: dropped
  tx.Finish();

  auto envelopes = flushed(1);
  ASSERT_EQ(server_.All().size(), 1u);
  const Received got = server_.All()[0];
  EXPECT_EQ(got.Header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_EQ(got.Header("X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_key=" + std::string(kKey) + ", sentry_client=pelmisto/" PELMISTO_VERSION);

  const Envelope& env = envelopes[0];
  EXPECT_TRUE(IsHex(env.header["event_id"], 32));
  EXPECT_EQ(env.header["event_id"], env.payload["event_id"]);
  EXPECT_EQ(env.header["sent_at"].get<std::string>().back(), 'Z');
  EXPECT_EQ(env.item["type"], "transaction");
  EXPECT_EQ(env.item["length"], env.payload_text.size());

  const Json& p = env.payload;
  EXPECT_EQ(p["type"], "transaction");
  EXPECT_EQ(p["transaction"], "cli.eval");
  EXPECT_EQ(p["release"], "pelmisto-cli@1.2.3");
  EXPECT_EQ(p["environment"], "test");
  EXPECT_EQ(p["user"], (Json{{"id", "member-1"}}));
  EXPECT_EQ(p["tags"], (Json{{"stytch_member_id", "member-1"}, {"parent_process", "zsh"}, {"is_tty", "false"}}));
  const Json& trace = p["contexts"]["trace"];
  EXPECT_EQ(trace["op"], "command");
  EXPECT_TRUE(IsHex(trace["trace_id"], 32));
  EXPECT_TRUE(IsHex(trace["span_id"], 16));
  EXPECT_LE(p["start_timestamp"].get<std::string>(), p["timestamp"].get<std::string>());

  ASSERT_EQ(p["spans"].size(), 3u);
  const Json& s_read = p["spans"][0];
  const Json& s_open = p["spans"][1];
  const Json& s_query = p["spans"][2];
  for (const Json* s : {&s_read, &s_open, &s_query}) {
    EXPECT_EQ((*s)["trace_id"], trace["trace_id"]);
    EXPECT_TRUE(IsHex((*s)["span_id"], 16));
  }
  EXPECT_EQ(s_query["parent_span_id"], trace["span_id"]);
  EXPECT_EQ(s_query["op"], "llm.query");
  EXPECT_EQ(s_query["description"], "Evaluate policy block with the local coding agent");
  EXPECT_EQ(s_query["status"], "ok");
  EXPECT_EQ(s_query["data"], (Json{{"file_path", "src/a.go"},
                                   {"start_line", 3},
                                   {"end_line", 4},
                                   {"output", {{"violation", true}, {"explanation", "x"}}}}));
  EXPECT_EQ(s_read["parent_span_id"], s_query["span_id"]);
  EXPECT_EQ(s_read["op"], "llm.tool");
  EXPECT_EQ(s_read["description"], "Read");
  EXPECT_EQ(s_read["status"], "ok");
  EXPECT_EQ(s_read["data"]["tool_input"], (Json{{"path", "a.go"}}));
  EXPECT_EQ(s_open["status"], "unknown");
  EXPECT_EQ(s_open["parent_span_id"], s_query["span_id"]);
}

TEST_F(SentryCaptureTest, SpanDataKeepsTheOrderItWasSetIn) {
  Span tx = StartTransaction(ctx_, "cli.sync", {WithOpName("command")});
  Span span = StartSpan(tx.Context(), "agent.query", {WithOpName("llm.query")});
  for (const char* key : {"file_path", "start_line", "end_line", "llm_input", "input"}) span.SetData(key, key);
  span.Finish();
  tx.Finish();
  auto envelopes = flushed(1);
  ASSERT_EQ(envelopes.size(), 1u);
  std::string text = envelopes[0].payload_text;
  auto at = [&](const char* key) { return text.find("\"" + std::string(key) + "\":\"" + key + "\""); };
  EXPECT_LT(at("file_path"), at("start_line"));
  EXPECT_LT(at("start_line"), at("end_line"));
  EXPECT_LT(at("end_line"), at("llm_input"));
  EXPECT_LT(at("llm_input"), at("input"));
}

TEST_F(SentryCaptureTest, NothingIsSentWhenTracingIsOffOrSampledOut) {
  for (auto [tracing, rate] : {std::pair{Tracing::kOff, 1.0}, std::pair{Tracing::kOn, 0.0}}) {
    auto hub = std::make_shared<Hub>(newClient(tracing, rate));
    Span tx = StartTransaction(SetHubOnContext(core::Context::Background(), hub), "cli.eval");
    EXPECT_FALSE(tx.Sampled());
    StartSpan(tx.Context(), "agent.query").Finish();
    tx.Finish();
    EXPECT_TRUE(hub->Flush(5s));
    hub->GetClient()->Close(0ms);
  }
  EXPECT_TRUE(server_.All().empty());
}

TEST_F(SentryCaptureTest, SpanWithoutTransactionStartsOneAndNoHubSendsNothing) {
  Span root = StartSpan(ctx_, "agent.query", {WithOpName("llm.query")});
  EXPECT_TRUE(root.Sampled());
  root.Finish();
  auto envelopes = flushed(1);
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0].payload["contexts"]["trace"]["op"], "llm.query");

  auto unbound = std::make_shared<Hub>();
  Span none = StartTransaction(SetHubOnContext(core::Context::Background(), unbound), "cli.eval");
  EXPECT_FALSE(none.Sampled());
  none.Finish();
  Span noop;
  noop.SetData("k", 1);
  noop.Finish();
  EXPECT_TRUE(noop.TraceId().empty());
  EXPECT_EQ(server_.All().size(), 1u);
}

TEST_F(SentryCaptureTest, ChildSpansFinishedOnManyThreadsAreAllRecorded) {
  Span tx = StartTransaction(ctx_, "cli.eval", {WithOpName("command")});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Span span = StartSpan(tx.Context(), "agent.query", {WithOpName("llm.query")});
      span.SetData("index", i);
      Span tool = StartSpan(span.Context(), "agent.tool", {WithOpName("llm.tool")});
      tool.SetStatus(SpanStatus::kOk);
      tool.Finish();
      span.SetStatus(SpanStatus::kOk);
      span.Finish();
    });
  }
  for (auto& t : threads) t.join();
  tx.Finish();
  auto envelopes = flushed(1);
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0].payload["spans"].size(), 16u);
}

TEST_F(SentryCaptureTest, ExceptionsAndMessagesCarryTheScopeSetBeforeThem) {
  hub_->CaptureException("std::runtime_error", "boom");
  hub_->ConfigureScope([](Scope& scope) {
    scope.SetUser({"m1", "a@example.com"});
    scope.SetTags({{"is_tty", "true"}});
  });
  hub_->CaptureMessage("second", Level::kWarning);
  hub_->ConfigureScope([](Scope& scope) {
    scope.SetUser({"m2", ""});
    scope.SetTag("is_tty", "false");
  });
  hub_->CaptureMessage("third", Level::kError);

  auto envelopes = flushed(3);
  ASSERT_EQ(envelopes.size(), 3u);
  const Json& first = envelopes[0].payload;
  EXPECT_EQ(envelopes[0].item["type"], "event");
  EXPECT_TRUE(IsHex(first["event_id"], 32));
  EXPECT_EQ(first["level"], "error");
  EXPECT_EQ(first["exception"], (Json{{"values", {{{"type", "std::runtime_error"}, {"value", "boom"}}}}}));
  EXPECT_FALSE(first.contains("user"));
  EXPECT_FALSE(first.contains("tags"));
  EXPECT_EQ(first["release"], "pelmisto-cli@1.2.3");
  EXPECT_EQ(first["environment"], "test");

  const Json& second = envelopes[1].payload;
  EXPECT_EQ(second["level"], "warning");
  EXPECT_EQ(second["message"], (Json{{"formatted", "second"}}));
  EXPECT_EQ(second["user"], (Json{{"id", "m1"}, {"email", "a@example.com"}}));
  EXPECT_EQ(second["tags"], (Json{{"is_tty", "true"}}));

  const Json& third = envelopes[2].payload;
  EXPECT_EQ(third["user"], (Json{{"id", "m2"}}));  // replaced entirely: no e-mail left over
  EXPECT_EQ(third["tags"], (Json{{"is_tty", "false"}}));
}

TEST_F(SentryCaptureTest, ACaughtFailureIsCapturedWithItsTypeAndText) {
  EXPECT_EQ(CaptureCurrentException(hub_), "");  // nothing is being handled
  try {
    throw std::out_of_range("index 7 out of range");
  } catch (...) {
    EXPECT_TRUE(IsHex(CaptureCurrentException(hub_), 32));
  }
  try {
    throw 42;
  } catch (...) {
    CaptureCurrentException(hub_);
  }
  auto envelopes = flushed(2);
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_EQ(envelopes[0].payload["exception"]["values"][0],
            (Json{{"type", "std::out_of_range"}, {"value", "index 7 out of range"}}));
  EXPECT_EQ(envelopes[1].payload["exception"]["values"][0], (Json{{"type", "unknown"}, {"value", "unknown"}}));
}

TEST_F(SentryCaptureTest, SecretsNeverLeaveInAPayload) {
  SecretFilter filter;
  filter.Add("tok-abc-123");
  Event event;
  event.message = std::string("key ") + kKey + " and token tok-abc-123";
  event.extra["token"] = "Bearer tok-abc-123";
  event.extra["tok-abc-123"] = 1;
  hub_->CaptureEvent(event);
  auto envelopes = flushed(1);
  ASSERT_EQ(envelopes.size(), 1u);
  // The DSN key is the client's own secret: it only appears where the protocol puts it.
  EXPECT_EQ(envelopes[0].payload_text.find(kKey), std::string::npos);
  EXPECT_EQ(envelopes[0].payload["message"]["formatted"], "key [Filtered] and token tok-abc-123");

  filter.Add("short");  // too short to be a credential: ordinary words stay whole
  EXPECT_EQ(filter.Scrub("a short note"), "a short note");
  std::string scrubbed = filter.Scrub(envelopes[0].payload_text);
  EXPECT_EQ(scrubbed.find("tok-abc-123"), std::string::npos);
  nlohmann::ordered_json value = {{"a", "x tok-abc-123"}, {"tok-abc-123", {"tok-abc-123", 5}}};
  filter.ScrubJson(value);
  EXPECT_EQ(value.dump(), R"({"a":"x [Filtered]","[Filtered]":["[Filtered]",5]})");
}

TEST_F(SentryCaptureTest, ProcessSecretsAreFilteredFromEvents) {
  Options options;
  options.dsn = "http://otherkey@127.0.0.1:" + std::to_string(server_.Server().Port()) + "/42";
  options.http = core::NewHttpClient({.timeout = 5s});
  auto secrets = std::make_shared<SecretFilter>();
  secrets->Add("session-jwt-xyz");
  options.secrets = secrets;
  auto client = Client::New(options);
  ASSERT_TRUE(client.ok());
  Hub hub(*client);
  hub.CaptureMessage("failed with session-jwt-xyz", Level::kError);
  ASSERT_TRUE(hub.Flush(10s));
  auto got = server_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body.find("session-jwt-xyz"), std::string::npos);
  EXPECT_NE(got[0].body.find("failed with [Filtered]"), std::string::npos);
  (*client)->Close(0ms);
}

TEST_F(SentryCaptureTest, TooManyRequestsPausesDelivery) {
  server_.SetAnswer([](const Received&, httplib::Response& res) {
    res.status = 429;
    res.set_header("Retry-After", "60");
  });
  hub_->CaptureMessage("first", Level::kError);
  ASSERT_TRUE(hub_->Flush(10s));
  hub_->CaptureMessage("second", Level::kError);
  hub_->CaptureMessage("third", Level::kError);
  EXPECT_TRUE(hub_->Flush(10s));  // dropped envelopes count as handled
  EXPECT_EQ(server_.All().size(), 1u);
}

TEST_F(SentryCaptureTest, FlushOfAHangingServerReturnsAtItsLimit) {
  server_.SetAnswer([this](const Received&, httplib::Response&) { server_.Server().WaitUntilStopped(); });
  hub_->CaptureMessage("stuck", Level::kError);
  server_.WaitFor(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hub_->Flush(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // the delivery itself would wait for 5 seconds
  // Closing abandons the delivery in flight instead of waiting for it.
  start = std::chrono::steady_clock::now();
  hub_->GetClient()->Close(0ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  hub_->CaptureMessage("after close", Level::kError);  // dropped, never blocks
}

TEST(SentryTransportTest, CloseEndsADeliveryThatNeverAnswers) {
  auto http = std::make_shared<FakeHttpClient>(FakeHttpClient::Mode::kHang);
  auto started = Transport::Start(http, "http://127.0.0.1:9/api/1/envelope/", "auth");
  ASSERT_TRUE(started.ok()) << started.error().Text();
  Transport& transport = **started;
  transport.Send("one");
  transport.Send("two");
  http->WaitFor(1);
  EXPECT_FALSE(transport.Flush(50ms));
  transport.Close(50ms);  // returns: the hanging request is cancelled, "two" is dropped
  EXPECT_EQ(http->Requests().size(), 1u);
  EXPECT_TRUE(transport.Flush(0ms));
}

TEST(SentryStartTest, EmptyDsnLeavesReportingOffAndInvalidDsnFails) {
  EXPECT_FALSE(Init(Options{}));
  EXPECT_EQ(CurrentHub()->GetClient(), nullptr);
  EXPECT_TRUE(Flush(10ms));
  EXPECT_EQ(CurrentHub()->CaptureMessage("nowhere"), "");
  SetUserContext("m1", "");  // the scope still changes
  EXPECT_EQ(CurrentHub()->ScopeSnapshot().user.id, "m1");

  Options bad;
  bad.dsn = "https://secretkey@host";
  core::Error err = Init(bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("secretkey"), std::string::npos);
  EXPECT_EQ(CurrentHub()->GetClient(), nullptr);
  EXPECT_EQ(BuiltInDsn(), PELMISTO_SENTRY_DSN_FOR_TEST);
}

TEST(SentryScopeHelpersTest, UserIsReplacedWholeAndTagsAreSetOneByOne) {
  SetUserContext("member-1", "one@example.com");
  SetUserContext("member-2", "");
  ScopeData scope = CurrentHub()->ScopeSnapshot();
  EXPECT_EQ(scope.user.id, "member-2");
  EXPECT_EQ(scope.user.email, "");  // not kept from the first user

  SetGlobalTags({{"parent_process", "zsh"}, {"is_tty", "false"}});
  SetGlobalTags({{"is_tty", "true"}, {"stytch_member_id", "member-2"}});
  scope = CurrentHub()->ScopeSnapshot();
  EXPECT_EQ(scope.tags.at("parent_process"), "zsh");
  EXPECT_EQ(scope.tags.at("is_tty"), "true");
  EXPECT_EQ(scope.tags.at("stytch_member_id"), "member-2");
}

TEST(SentryStartTest, ProcessHubCarriesUserAndTagsOntoLaterEvents) {
  CaptureServer server("/api/5/envelope/");
  ASSERT_TRUE(server.Start());
  Options options;
  options.dsn = "http://k3y@127.0.0.1:" + std::to_string(server.Server().Port()) + "/5";
  options.release = "pelmisto-cli@dev";
  ASSERT_FALSE(Init(options));
  SetUserContext("member-9", "");
  SetGlobalTags({{"stytch_member_id", "member-9"}});
  SetGlobalTags({{"is_tty", "true"}});
  core::Context ctx = SetHubOnContext(core::Context::Background(), CurrentHub());
  EXPECT_EQ(HubFor(ctx), CurrentHub());
  EXPECT_EQ(HubFor(core::Context::Background()), CurrentHub());
  CurrentHub()->CaptureException("panic", "index out of range");
  EXPECT_TRUE(Flush(10s));
  Close(1s);
  EXPECT_EQ(CurrentHub()->GetClient(), nullptr);
  auto got = server.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  Json payload = parseEnvelope(got[0].body).payload;
  EXPECT_EQ(payload["user"], (Json{{"id", "member-9"}}));
  EXPECT_EQ(payload["tags"], (Json{{"is_tty", "true"}, {"stytch_member_id", "member-9"}}));
}

}  // namespace
}  // namespace pelmisto::cli::telemetry::sentry
