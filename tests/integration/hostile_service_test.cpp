// The built pelmisto against a hostile service on 127.0.0.1: replies that
// never end or are huge, replies that echo the request's credentials, and a
// password in the service address. Nothing grows without bound, and no
// secret reaches standard output, standard error or the log file.
#include <gtest/gtest.h>

#include <string>

#include "cli_support.h"
#include "loopback_server.h"

namespace pelmisto::testing {
namespace {

constexpr const char* kSecretToken = "tok-hostile-SECRET-7f3a9c";
constexpr const char* kUrlPassword = "hunter2-url-password";

class HostileServiceTest : public CliTest {
 protected:
  void SetUp() override {
    // A reply that never ends: spaces as fast as the client takes them.
    server_.Http().Get("/endless/api/policies/", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        static const std::string kChunk(256 * 1024, ' ');
        return sink.write(kChunk.data(), kChunk.size());
      });
    });
    // A 404 with a 50 MB body.
    server_.Http().Get("/huge/api/policies/", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(std::string(50u << 20, 'x'), "text/plain");
    });
    // A 404 that echoes the request, credentials and all.
    server_.Http().Get("/echo/api/policies/", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such route; you sent Authorization: " + req.get_header_value("Authorization"), "text/plain");
    });
    ASSERT_FALSE(server_.Start());
    env_.Set("PELMISTO_TOKEN", kSecretToken);
  }

  // The base URL of one of the server's routes.
  std::string route(const std::string& name) const { return server_.BaseUrl() + "/" + name; }

  LoopbackServer server_;
};

TEST_F(HostileServiceTest, EndlessReplyFailsAtTheSizeLimit) {
  env_.Set("PELMISTO_API_URL", route("endless"));
  auto r = Run({"sync"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\n  Error: Failed to fetch policies: failed to read response body: Get \"" + route("endless") +
                       "/api/policies/\": reply body larger than the limit of 64 MB\n\n");
}

TEST_F(HostileServiceTest, HugeErrorBodyIsQuotedOnlyInPart) {
  env_.Set("PELMISTO_API_URL", route("huge"));
  const std::string quoted = std::string(512, 'x') + "... [cut: 52428800 bytes in all]";
  auto text = Run({"sync"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err, "\n  Error: Failed to fetch policies: unexpected response status 404: " + quoted + "\n\n");
  repo_.Write("src/app.js", "console.log(1);\n");
  auto json = Run({"eval", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_LT(json.out.size(), 2048u);
  EXPECT_NE(json.out.find(quoted), std::string::npos) << json.out.substr(0, 2048);
}

// Every text the run printed or logged, for the secret checks.
std::string everything(const CliRun& r, const std::filesystem::path& log) { return r.out + r.err + ReadFile(log); }

TEST_F(HostileServiceTest, EchoedTokenIsMaskedInPrintsJsonAndLogs) {
  env_.Set("PELMISTO_API_URL", route("echo"));
  repo_.Write("src/app.js", "console.log(1);\n");
  const auto log = tmp_ / "logs" / "run.log";
  const std::vector<std::vector<std::string>> runs = {
      {"sync"},
      {"sync", "--json"},
      {"eval"},
      {"eval", "--json"},
      {"--log-level", "debug", "--log-file", log.string(), "eval"},
      {"--log-level", "debug", "--log-format", "json", "--log-file", log.string(), "sync"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args.back());
    auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    const std::string all = everything(r, log);
    EXPECT_EQ(all.find(kSecretToken), std::string::npos) << all;
    EXPECT_NE(all.find("Authorization: Bearer [Filtered]"), std::string::npos) << all;
  }
}

TEST_F(HostileServiceTest, PasswordInTheServiceAddressIsMasked) {
  // Nothing listens there: the failure text quotes the address.
  LoopbackServer closed;
  ASSERT_FALSE(closed.Start());
  const int port = closed.Port();
  closed.Stop();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  env_.Set("PELMISTO_API_URL", "http://pelmisto:" + std::string(kUrlPassword) + "@" + host);
  repo_.Write("src/app.js", "console.log(1);\n");
  const auto log = tmp_ / "logs" / "run.log";
  const std::vector<std::vector<std::string>> runs = {
      {"sync"},
      {"sync", "--json"},
      {"eval", "--json"},
      {"--log-level", "debug", "--log-file", log.string(), "eval"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args.back());
    auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    const std::string all = everything(r, log);
    EXPECT_EQ(all.find(kUrlPassword), std::string::npos) << all;
    EXPECT_NE(all.find("http://pelmisto:xxxxx@" + host + "/api/policies/"), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace pelmisto::testing
