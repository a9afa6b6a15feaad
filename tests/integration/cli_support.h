// Shared pieces of the tests that run the built pelmisto: rules and policy
// cache files, an analytics capture server, a fixture with its own HOME,
// a git repository and the stand-in policy service, and the waits and reads
// of tests that watch a run (and its agents) while it goes on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "harness.h"
#include "loopback_server.h"
#include "policy_service.h"
#include "support/leftovers.h"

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
  // The launch of `program` with `args` in the repository, with this test's
  // environment, standard output and standard error appended to the files
  // "out" and "err" of the test's folder.
  core::ProcessSpec launchToFiles(const std::string& program, const std::vector<std::string>& args) const;
  // Starts `program` with `args` in the repository, standard output to a
  // pipe this test reads, standard error to a file.
  std::unique_ptr<core::Child> startReadOut(const std::string& program, const std::vector<std::string>& args);

  TempDir tmp_;
  std::filesystem::path home_;
  GitRepo repo_;
  Env env_;
  FakePolicyService service_{kToken};
};

// The words joined by single spaces, as a trace names a command line;
// "(none)" for no word.
std::string Joined(const std::vector<std::string>& words);

// The file's permission bits.
unsigned ModeOf(const std::filesystem::path& p);

// The whole file.
std::string ReadFile(const std::filesystem::path& p);

// Dates the file an hour back, as what a run killed long ago left: a live
// run's temporary file is younger, or locked.
void MakeOld(const std::filesystem::path& p);

// Reads `child`'s standard output up to the end of the first line that holds
// `mark` (the first line end when `mark` is empty), waiting at most a minute;
// gives back all that was read.
std::string readOutTo(core::Child& child, const std::string& mark = "");

// Closes the read end of `child`'s standard output pipe now, as a reader
// that quits does.
void closeOut(core::Child& child);

// Reads `child`'s standard output to its first line end (waiting at most a
// minute), then closes the pipe as a reader that quits does; gives back
// the first line.
std::string readOneLineAndClose(core::Child& child);

// The process ids of the agents that fake agents wrote to `started`, once
// there are `wanted` of them (or a minute passed, or pelmisto ended),
// looking every `poll`: the file is another process's.
std::vector<long> awaitAgents(const std::filesystem::path& started, size_t wanted, core::Child& pelmisto,
                              std::chrono::milliseconds poll);

// The names left in a temporary folder, passing over the sanitizer's own.
using test_support::LeftIn;

// How pelmisto ended, waiting at most `limit` (then it is killed and the
// test fails).
core::ExitStatus awaitEnd(core::Child& child, std::chrono::seconds limit);

}  // namespace pelmisto::testing
