#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "cli/telemetry/metrics.h"
#include "cli/utils/process.h"
#include "telemetry_test_util.h"

namespace pelmisto::cli::telemetry {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using telemetry::testing::CaptureServer;
using telemetry::testing::FakeHttpClient;

// Each test starts with analytics off and both variables unset.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("POSTHOG_WRITE_KEY");
    unsetenv("POSTHOG_HOST");
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    Close();
    unsetenv("POSTHOG_WRITE_KEY");
    unsetenv("POSTHOG_HOST");
  }
  // The messages of every batch received, in order.
  std::vector<Json> messages() {
    std::vector<Json> out;
    for (const auto& got : server_.All()) {
      Json body = Json::parse(got.body);
      for (const auto& m : body["batch"]) out.push_back(m);
    }
    return out;
  }

  CaptureServer server_{"/batch/"};
};

TEST_F(MetricsTest, WithoutAWriteKeyNothingIsSentOrRead) {
  for (const char* key : {static_cast<const char*>(nullptr), ""}) {
    if (key) setenv("POSTHOG_WRITE_KEY", key, 1);
    setenv("POSTHOG_HOST", server_.BaseUrl().c_str(), 1);  // a host alone does nothing
    Init(core::NewHttpClient({.timeout = 5s}));
    Properties props = {{"subcommand", "eval"}};
    Track("cli.start", &props);
    Track("cli.exit");
    EXPECT_EQ(props, (Properties{{"subcommand", "eval"}}));  // not even the common properties are read
    Close();
  }
  EXPECT_TRUE(server_.All().empty());
}

TEST_F(MetricsTest, EventsCarryTheCallersAndTheCommonPropertiesInOrder) {
  setenv("POSTHOG_WRITE_KEY", "phc_test_key", 1);
  setenv("POSTHOG_HOST", server_.BaseUrl().c_str(), 1);
  SetVersion("1.4.0");
  Init(core::NewHttpClient({.timeout = 5s}));

  Properties props = {{"subcommand", "eval"}, {"os", "plan9"}, {"cwd", "/nowhere"}};
  Track("cli.start", &props);
  Track("cli.exit", nullptr);
  Close();

  auto got = server_.All();
  ASSERT_EQ(got.size(), 1u);
  Json body = Json::parse(got[0].body);
  EXPECT_EQ(body["api_key"], "phc_test_key");
  auto all = messages();
  ASSERT_EQ(all.size(), 2u);
  const Json& start = all[0];
  EXPECT_EQ(start["event"], "cli.start");
  EXPECT_EQ(start["distinct_id"], "cli_" + getHostname());
#if defined(__APPLE__)
  const char* os = "darwin";
#else
  const char* os = "linux";
#endif
#if defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "amd64";
#endif
  Json want = {{"subcommand", "eval"},
               {"os", os},
               {"cwd", getCwd()},
               {"$process_person_profile", false},
               {"arch", arch},
               {"cli_version", "1.4.0"},
               {"os_user", getUser()},
               {"hostname", getHostname()},
               {"parent_process", utils::GetParentProcess()}};
  EXPECT_EQ(start["properties"], want);
  // The common properties follow the caller's, in the documented order.
  std::string text = got[0].body.substr(0, got[0].body.find("cli.exit"));
  std::vector<std::string> order = {
      "\"subcommand\"",  "\"os\"",      "\"cwd\"",      "\"$process_person_profile\"", "\"arch\"",
      "\"cli_version\"", "\"os_user\"", "\"hostname\"", "\"parent_process\""};
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(text.find(order[i - 1]), text.find(order[i])) << order[i];

  // The caller's map holds the common properties afterwards.
  EXPECT_EQ(Json::parse(props.dump()), want);
  EXPECT_EQ(all[1]["event"], "cli.exit");
  EXPECT_EQ(all[1]["properties"].size(), 8u);
}

TEST_F(MetricsTest, EmptyHostSelectsTheBuiltInEndpoint) {
  setenv("POSTHOG_WRITE_KEY", "phc_test_key", 1);
  setenv("POSTHOG_HOST", "", 1);
  auto http = std::make_shared<FakeHttpClient>();
  Init(http);
  Track("cli.start");
  Close();
  auto requests = http->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, std::string(kDefaultAnalyticsHost) + "/batch/");
}

TEST_F(MetricsTest, AccessTokenAndWriteKeyNeverBecomeProperties) {
  setenv("POSTHOG_WRITE_KEY", "phc_secret_key", 1);
  setenv("POSTHOG_HOST", server_.BaseUrl().c_str(), 1);
  Init(core::NewHttpClient({.timeout = 5s}));
  AddSecret("eyJ.session.jwt");
  Properties props = {{"error", "request with eyJ.session.jwt failed"}, {"key", "phc_secret_key"}};
  Track("cli.auto_update", &props);
  Close();
  auto all = messages();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["properties"]["error"], "request with [Filtered] failed");
  EXPECT_EQ(all[0]["properties"]["key"], "[Filtered]");
}

TEST_F(MetricsTest, ConcurrentTrackCallsAreAllSent) {
  setenv("POSTHOG_WRITE_KEY", "phc_test_key", 1);
  setenv("POSTHOG_HOST", server_.BaseUrl().c_str(), 1);
  Init(core::NewHttpClient({.timeout = 5s}));
  std::thread other([] {
    for (int i = 0; i < 20; ++i) Track("cli.auto_update");
  });
  for (int i = 0; i < 20; ++i) Track("catch.run");
  other.join();
  Close();
  EXPECT_EQ(messages().size(), 40u);
}

TEST(MetricsHelpersTest, DistinctIdNamesTheHost) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(getHostname(), host);
  EXPECT_EQ(getDistinctId(), std::string("cli_") + host);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(getCwd(), cwd);
  EXPECT_FALSE(getUser().empty());
}

}  // namespace
}  // namespace pelmisto::cli::telemetry
