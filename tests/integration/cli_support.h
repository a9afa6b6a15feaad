// Shared pieces of the tests that run the built pelmisto: rules and policy
// cache files, an analytics capture server, and a fixture with its own HOME,
// a git repository and the stand-in policy service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "loopback_server.h"
#include "policy_service.h"

namespace pelmisto::testing {

// The access token the stand-in service accepts.
inline constexpr const char* kToken = "tok-integration-1";

// A PMX configuration ({"policy": ...}) that reports every changed block
// with a line matching `pattern`, optionally only in files ending in `suffix`.
std::string RegexConfig(const std::string& pattern, const std::string& comment, const std::string& suffix = "");

// A rule of the service (enabled, unscoped) with `config` as its pmx_config.
FakeRule Rule(const std::string& id, const std::string& name, std::optional<std::string> config);

// The policy cache file holding `rules`, as the service would list them.
std::string CacheJson(const std::vector<FakeRule>& rules);

// One analytics event as the capture server received it.
struct CapturedEvent {
  std::string event;
  nlohmann::json properties;
};

// A loopback stand-in for the analytics endpoint: records every batch.
class AnalyticsCapture {
 public:
  AnalyticsCapture();
  ~AnalyticsCapture() { server_.Stop(); }
  AnalyticsCapture(const AnalyticsCapture&) = delete;
  AnalyticsCapture& operator=(const AnalyticsCapture&) = delete;
  // "http://127.0.0.1:<port>", for POSTHOG_HOST.
  std::string BaseUrl() const { return server_.BaseUrl(); }
  // Every event received so far, in order.
  std::vector<CapturedEvent> Events();
  // The first event named `name`, or nullopt.
  std::optional<CapturedEvent> Find(const std::string& name);
  // The names of the events received so far, in order.
  std::vector<std::string> Names();

 private:
  LoopbackServer server_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

// Each test: a HOME of its own, a repository with one commit at Repo(), and
// the stand-in service (not started until StartService).
class CliTest : public ::testing::Test {
 protected:
  CliTest();

  // Starts the stand-in service and points PELMISTO_API_URL at it.
  void StartService();
  // Runs pelmisto with `args` in the repository (or in `cwd`).
  CliRun Run(const std::vector<std::string>& args);
  CliRun RunIn(const std::filesystem::path& cwd, const std::vector<std::string>& args);
  // Writes the policy cache with `rules`.
  void WriteCache(const std::vector<FakeRule>& rules) { WritePolicyCache(home_, CacheJson(rules)); }
  // Sends analytics to `capture`.
  void UseAnalytics(const AnalyticsCapture& capture);

  TempDir tmp_;
  std::filesystem::path home_;
  GitRepo repo_;
  Env env_;
  FakePolicyService service_{kToken};
};

// The file's permission bits.
unsigned ModeOf(const std::filesystem::path& p);

// The whole file.
std::string ReadFile(const std::filesystem::path& p);

// Dates the file an hour back, as what a run killed long ago left: a live
// run's temporary file is younger, or locked.
void MakeOld(const std::filesystem::path& p);

}  // namespace pelmisto::testing
