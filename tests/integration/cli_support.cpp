#include "cli_support.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <sstream>

namespace pelmisto::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string RegexConfig(const std::string& pattern, const std::string& comment, const std::string& suffix) {
  Json report = {{"type", "ReportViolation"}, {"comment", comment}};
  Json match = {{"type", "MatchLinesViaRegex"}, {"regex_patterns", {pattern}}, {"then", report}};
  Json first = suffix.empty() ? match : Json{{"type", "FilterByFileSuffix"}, {"suffix", {suffix}}, {"then", match}};
  Json policy = {{"version", "1"}, {"actions", {{{"action", "ListAddedOrChangedBlocks"}, {"then", first}}}}};
  return Json{{"policy", policy}}.dump();
}

FakeRule Rule(const std::string& id, const std::string& name, std::optional<std::string> config) {
  FakeRule r;
  r.id = id;
  r.name = name;
  r.pmx_config = std::move(config);
  return r;
}

std::string CacheJson(const std::vector<FakeRule>& rules) {
  Json policies = Json::array();
  for (const auto& r : rules) {
    Json p = {{"id", r.id}, {"name", r.name}, {"enabled_status", r.enabled_status}};
    p["pmx_config"] = r.pmx_config ? Json::parse(*r.pmx_config) : Json(nullptr);
    if (r.policy_repositories) {
      Json repos = Json::array();
      for (const auto& repo : *r.policy_repositories) {
        repos.push_back({{"id", repo.id}, {"name", repo.name}, {"owner", repo.owner}});
      }
      p["policy_repositories"] = repos;
    } else {
      p["policy_repositories"] = nullptr;
    }
    policies.push_back(p);
  }
  return Json{{"fetched_at", "2026-01-02T03:04:05Z"}, {"policies", policies}}.dump(2);
}

AnalyticsCapture::AnalyticsCapture() {
  server_.Http().Post("/batch/", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
    }
    res.status = 200;
    res.set_content("{}", "application/json");
  });
  EXPECT_FALSE(server_.Start());
}

std::vector<CapturedEvent> AnalyticsCapture::Events() {
  std::lock_guard lock(mu_);
  std::vector<CapturedEvent> out;
  for (const auto& body : bodies_) {
    auto batch = nlohmann::json::parse(body, nullptr, false);
    if (batch.is_discarded() || !batch.contains("batch")) continue;
    for (const auto& e : batch["batch"]) out.push_back({e.value("event", ""), e.value("properties", nlohmann::json())});
  }
  return out;
}

std::optional<CapturedEvent> AnalyticsCapture::Find(const std::string& name) {
  for (auto& e : Events()) {
    if (e.event == name) return e;
  }
  return std::nullopt;
}

std::vector<std::string> AnalyticsCapture::Names() {
  std::vector<std::string> out;
  for (const auto& e : Events()) out.push_back(e.event);
  return out;
}

CliTest::CliTest() : home_(tmp_ / "home"), repo_(tmp_ / "repo"), env_(tmp_ / "home") {
  ::umask(022);
  fs::create_directories(home_);
  repo_.Write("src/app.js", "export function add(a, b) {\n  return a + b;\n}\n");
  repo_.Write("README.md", "# demo\n");
  repo_.CommitAll("initial");
}

void CliTest::StartService() {
  ASSERT_FALSE(service_.Start());
  env_.Set("PELMISTO_API_URL", service_.BaseUrl());
}

CliRun CliTest::Run(const std::vector<std::string>& args) { return RunPelmisto(args, env_, repo_.Dir()); }

CliRun CliTest::RunIn(const fs::path& cwd, const std::vector<std::string>& args) {
  return RunPelmisto(args, env_, cwd);
}

void CliTest::UseAnalytics(const AnalyticsCapture& capture) {
  env_.Set("POSTHOG_WRITE_KEY", "phc_integration").Set("POSTHOG_HOST", capture.BaseUrl());
}

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void MakeOld(const fs::path& p) { fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1)); }

}  // namespace pelmisto::testing
