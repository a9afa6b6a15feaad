#include <gtest/gtest.h>

#include <chrono>

#include "cli/telemetry/posthog_client.h"
#include "core/time_format.h"
#include "telemetry_test_util.h"

namespace pelmisto::cli::telemetry::posthog {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using telemetry::testing::CaptureServer;
using telemetry::testing::FakeHttpClient;
using telemetry::testing::Received;

constexpr const char* kWriteKey = "phc_writekey123";

class PosthogClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  Config config() {
    Config c;
    c.endpoint = server_.BaseUrl();
    c.http = core::NewHttpClient({.timeout = 5s});
    c.interval = 1h;  // only full batches and Close send
    return c;
  }
  std::unique_ptr<Client> newClient(Config c) {
    auto client = Client::New(kWriteKey, std::move(c));
    EXPECT_TRUE(client.ok()) << client.error().Text();
    return client.ok() ? std::move(client).value() : nullptr;
  }
  static Capture capture(std::string event, Json properties = Json::object()) {
    Capture c;
    c.event = std::move(event);
    c.distinct_id = "cli_host";
    c.properties = nlohmann::ordered_json::parse(properties.dump());
    return c;
  }
  std::vector<Json> batches() {
    std::vector<Json> out;
    for (const auto& got : server_.All()) out.push_back(Json::parse(got.body));
    return out;
  }

  CaptureServer server_{"/batch/"};
};

TEST_F(PosthogClientTest, CloseSendsTheQueuedMessagesAsOneBatch) {
  auto client = newClient(config());
  ASSERT_FALSE(client->Enqueue(capture("cli.start", {{"subcommand", "eval"}})));
  ASSERT_FALSE(client->Enqueue(capture("cli.exit", {{"exit_code", 1}})));
  EXPECT_TRUE(server_.All().empty());  // nothing before a full batch, the interval or Close
  client->Close();

  auto got = server_.All();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/batch/");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  Json body = Json::parse(got[0].body);
  EXPECT_EQ(body["api_key"], kWriteKey);
  ASSERT_EQ(body["batch"].size(), 2u);
  const Json& first = body["batch"][0];
  EXPECT_EQ(first["event"], "cli.start");
  EXPECT_EQ(first["distinct_id"], "cli_host");
  EXPECT_EQ(first["properties"], (Json{{"subcommand", "eval"}}));
  std::string ts = first["timestamp"];
  auto when = core::ParseRFC3339(ts);
  ASSERT_TRUE(when.ok()) << ts;
  EXPECT_EQ(ts.back(), 'Z');
  EXPECT_LT(std::chrono::system_clock::now() - when->ToSystemClock(), 1min);
  std::string uuid = first["uuid"];
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(uuid, body["batch"][1]["uuid"]);
  EXPECT_EQ(body["batch"][1]["properties"]["exit_code"], 1);
  // Members stand in the documented order.
  std::string text = got[0].body;
  EXPECT_LT(text.find("\"event\""), text.find("\"distinct_id\""));
  EXPECT_LT(text.find("\"distinct_id\""), text.find("\"properties\""));
  EXPECT_LT(text.find("\"properties\""), text.find("\"timestamp\""));
  EXPECT_LT(text.find("\"timestamp\""), text.find("\"uuid\""));

  EXPECT_TRUE(client->Enqueue(capture("late")));  // closed
}

TEST_F(PosthogClientTest, FullBatchesGoAtOnceAndTheRestOnClose) {
  Config c = config();
  c.batch_size = 2;
  auto client = newClient(c);
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(client->Enqueue(capture("e" + std::to_string(i))));
  server_.WaitFor(2);
  client->Close();
  std::vector<std::string> events;
  std::vector<std::size_t> sizes;
  for (const auto& body : batches()) {
    sizes.push_back(body["batch"].size());
    for (const auto& m : body["batch"]) events.push_back(m["event"]);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(events, (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4"}));
}

TEST_F(PosthogClientTest, TheIntervalSendsWithoutClose) {
  Config c = config();
  c.interval = 20ms;
  auto client = newClient(c);
  ASSERT_FALSE(client->Enqueue(capture("tick")));
  auto got = server_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  client->Close();
  EXPECT_EQ(server_.All().size(), 1u);
}

TEST_F(PosthogClientTest, ServerErrorsAreRetriedAndRefusalsAreNot) {
  Config c = config();
  c.attempts = 3;
  int calls = 0;
  server_.SetAnswer([&calls](const Received&, httplib::Response& res) { res.status = ++calls == 1 ? 503 : 200; });
  auto client = newClient(c);
  ASSERT_FALSE(client->Enqueue(capture("retry-me")));
  client->Close();
  EXPECT_EQ(server_.All().size(), 2u);

  CaptureServer refusing("/batch/");
  ASSERT_TRUE(refusing.Start());
  refusing.SetAnswer([](const Received&, httplib::Response& res) { res.status = 400; });
  c.endpoint = refusing.BaseUrl() + "/";  // a trailing slash is not doubled
  auto other = newClient(c);
  ASSERT_FALSE(other->Enqueue(capture("bad")));
  other->Close();
  EXPECT_EQ(refusing.All().size(), 1u);
}

TEST_F(PosthogClientTest, AHangingEndpointNeverDelaysClosePastItsBound) {
  server_.SetAnswer([this](const Received&, httplib::Response&) { server_.Server().WaitUntilStopped(); });
  Config c = config();
  c.close_timeout = 300ms;
  auto client = newClient(c);
  ASSERT_FALSE(client->Enqueue(capture("stuck")));
  auto start = std::chrono::steady_clock::now();
  client->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // the request alone would wait 5 seconds
  EXPECT_EQ(server_.WaitFor(1).size(), 1u);
}

TEST(PosthogClientFakeTest, ADeadEndpointIsAbandonedAtTheCloseBound) {
  auto http = std::make_shared<FakeHttpClient>(FakeHttpClient::Mode::kHang);
  Config c;
  c.endpoint = "http://127.0.0.1:9";
  c.http = http;
  c.close_timeout = 50ms;
  auto client = Client::New(kWriteKey, c);
  ASSERT_TRUE(client.ok());
  for (int i = 0; i < 3; ++i) ASSERT_FALSE((*client)->Enqueue(Capture{"e", "d", {}, {}}));
  (*client)->Close();  // returns although the request never ends by itself
  auto requests = http->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "http://127.0.0.1:9/batch/");
}

TEST(PosthogClientFakeTest, RefusesBadSettingsWithoutQuotingTheKey) {
  struct Case {
    std::string key;
    std::string endpoint;
  } cases[] = {{"", "https://us.i.posthog.com"},
               {kWriteKey, ""},
               {kWriteKey, "us.i.posthog.com"},
               {kWriteKey, "ftp://host"},
               {kWriteKey, "https://"}};
  for (const auto& c : cases) {
    Config config;
    config.endpoint = c.endpoint;
    config.http = std::make_shared<FakeHttpClient>();
    auto client = Client::New(c.key, config);
    ASSERT_FALSE(client.ok()) << c.endpoint;
    EXPECT_EQ(client.error().Text().find(kWriteKey), std::string::npos);
  }
}

TEST(PosthogClientFakeTest, SecretsAreFilteredFromProperties) {
  auto http = std::make_shared<FakeHttpClient>();
  Config c;
  c.endpoint = "https://analytics.example";
  c.http = http;
  auto secrets = std::make_shared<SecretFilter>();
  secrets->Add("tok-99999");
  c.secrets = secrets;
  auto client = Client::New(kWriteKey, c);
  ASSERT_TRUE(client.ok());
  Capture m{"e", "d", {{"note", std::string("key ") + kWriteKey}, {"auth", "Bearer tok-99999"}}, {}};
  ASSERT_FALSE((*client)->Enqueue(m));
  (*client)->Close();
  auto requests = http->Requests();
  ASSERT_EQ(requests.size(), 1u);
  Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body["batch"][0]["properties"], (Json{{"note", "key [Filtered]"}, {"auth", "Bearer [Filtered]"}}));
  EXPECT_EQ(body["api_key"], kWriteKey);  // where the protocol puts it, and only there
}

TEST(PosthogClientFakeTest, LargeQueuesAreSplitUnderTheBodyLimit) {
  auto http = std::make_shared<FakeHttpClient>();
  Config c;
  c.endpoint = "https://analytics.example";
  c.http = http;
  c.interval = 1h;
  auto client = Client::New(kWriteKey, c);
  ASSERT_TRUE(client.ok());
  std::string big(kMaxBatchBytes / 3, 'x');
  for (int i = 0; i < 4; ++i) ASSERT_FALSE((*client)->Enqueue(Capture{"e", "d", {{"blob", big}}, {}}));
  EXPECT_TRUE((*client)->Enqueue(Capture{"e", "d", {{"blob", std::string(kMaxBatchBytes, 'y')}}, {}}));
  (*client)->Close();
  auto requests = http->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_LE(r.body.size(), kMaxBatchBytes);
  EXPECT_EQ(Json::parse(requests[0].body)["batch"].size() + Json::parse(requests[1].body)["batch"].size(), 4u);
}

}  // namespace
}  // namespace pelmisto::cli::telemetry::posthog
