/*
 * Builds the JSON that tests write as policy configurations and cache files, runs a loopback
 * server that keeps every analytics batch it receives, and sets up the fixture each CLI test
 * starts from. The rest helps a test watch a running child: reading its standard output line by
 * line, closing that pipe under it, polling a file its agents fill, and waiting for its end with a
 * deadline.
 */
#include "cli_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/unique_fd.h"

namespace pelmisto::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Nests the stages inside out: a "" suffix makes the regex match the first stage, while ".js"
// wraps it in a FilterByFileSuffix stage whose "then" is that match.
std::string RegexConfig(const std::string& pattern, const std::string& comment, const std::string& suffix) {
  Json report = {{"type", "ReportViolation"}, {"comment", comment}};
  Json match = {{"type", "MatchLinesViaRegex"}, {"regex_patterns", {pattern}}, {"then", report}};
  Json first = suffix.empty() ? match : Json{{"type", "FilterByFileSuffix"}, {"suffix", {suffix}}, {"then", match}};
  Json policy = {{"version", "1"}, {"actions", {{{"action", "ListAddedOrChangedBlocks"}, {"then", first}}}}};
  return Json{{"policy", policy}}.dump();
}

// Only id, name and pmx_config are set; every other field keeps FakeRule's own default.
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
    // A config of nullopt is written as JSON null; otherwise the string is parsed, which throws if
    // it is not valid JSON.
    p["pmx_config"] = r.pmx_config ? Json::parse(*r.pmx_config) : Json(nullptr);
    // Unset repositories become null rather than an empty array, so a cache can hold either form.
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
  // The handler may run while a test reads Events, so each body is stored under mu_.
  server_.Http().Post("/batch/", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
    }
    res.status = 200;
    res.set_content("{}", "application/json");
  });
  // Start gives back a false value on success; if it fails, the test is marked failed but
  // construction goes on.
  EXPECT_FALSE(server_.Start());
}

std::vector<CapturedEvent> AnalyticsCapture::Events() {
  std::lock_guard lock(mu_);
  std::vector<CapturedEvent> out;
  for (const auto& body : bodies_) {
    // A body that does not parse or has no "batch" is skipped; an event without "event" or
    // "properties" gets "" or JSON null.
    auto batch = nlohmann::json::parse(body, nullptr, false);
    if (batch.is_discarded() || !batch.contains("batch")) continue;
    for (const auto& e : batch["batch"]) out.push_back({e.value("event", ""), e.value("properties", nlohmann::json())});
  }
  return out;
}

// Every call parses all bodies again, so a batch that arrived since the last call is found too.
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

// The members are built in declaration order, so tmp_ exists before home_, repo_ and env_ take
// paths inside it; the fixed umask keeps the modes of created files from depending on the umask
// the test inherited.
CliTest::CliTest() : home_(tmp_ / "home"), repo_(tmp_ / "repo"), env_(tmp_ / "home") {
  ::umask(022);
  fs::create_directories(home_);
  repo_.Write("src/app.js", "export function add(a, b) {\n  return a + b;\n}\n");
  repo_.Write("README.md", "# demo\n");
  repo_.CommitAll("initial");
}

void CliTest::StartService() {
  // A failed start returns from StartService only, leaving PELMISTO_API_URL unset.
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

// Every launch made from this uses the same two files, "out" and "err".
core::ProcessSpec CliTest::launchToFiles(const std::string& program, const std::vector<std::string>& args) const {
  core::ProcessSpec launch;
  launch.program = program;
  launch.args = args;
  launch.env = env_.Entries();
  launch.dir = repo_.Dir().string();
  launch.stdout_mode = core::OutputMode::kFile;
  launch.stdout_path = (tmp_ / "out").string();
  launch.stderr_mode = core::OutputMode::kFile;
  launch.stderr_path = (tmp_ / "err").string();
  return launch;
}

// On a failed start the failure is recorded and nullptr is returned, so a caller must check before
// use.
std::unique_ptr<core::Child> CliTest::startReadOut(const std::string& program, const std::vector<std::string>& args) {
  core::ProcessSpec launch = launchToFiles(program, args);
  launch.stdout_mode = core::OutputMode::kPipe;
  launch.stdout_path.clear();
  auto child = core::Child::Start(launch);
  EXPECT_TRUE(child.ok()) << child.error().Text();
  return child.ok() ? std::move(*child) : nullptr;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out.empty() ? "(none)" : out;
}

// Gives 0 when stat fails; the 07777 mask keeps the permission, setuid, setgid and sticky bits, so
// a regular file with mode 0100644 gives 0644.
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

// Only whole lines are searched; a line still missing its end stays in `text` until its newline
// arrives. An empty mark is found at offset 0 of any line, so the first line end ends the read.
// The 100 ms poll lets the deadline be checked, and end of file or a read error ends the loop
// early.
std::string readOutTo(core::Child& child, const std::string& mark) {
  std::string text;
  size_t line = 0;  // where the first line not yet looked at starts
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    for (size_t end; (end = text.find('\n', line)) != std::string::npos; line = end + 1) {
      if (text.substr(line, end - line).find(mark) != std::string::npos) return text;
    }
    pollfd p{child.StdoutFd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(child.StdoutFd(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

void closeOut(core::Child& child) {
  // The Child owns the descriptor: /dev/null takes its place, which closes
  // the pipe's only read end now.
  core::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // dup2 keeps the descriptor number the Child owns, so its later close closes /dev/null; dup2
  // also clears close-on-exec on that number, hence the fcntl after it.
  EXPECT_EQ(::dup2(null.Get(), child.StdoutFd()), child.StdoutFd()) << std::strerror(errno);
  ::fcntl(child.StdoutFd(), F_SETFD, FD_CLOEXEC);
}

std::string readOneLineAndClose(core::Child& child) {
  const std::string text = readOutTo(child);
  closeOut(child);
  // With no line end read, find gives npos, npos + 1 wraps to 0, and the result is empty.
  return text.substr(0, text.find('\n') + 1);
}

std::vector<long> awaitAgents(const fs::path& started, size_t wanted, core::Child& pelmisto,
                              std::chrono::milliseconds poll) {
  std::vector<long> agents;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       agents.size() < wanted && std::chrono::steady_clock::now() < until && !pelmisto.TryWait();) {
    std::ifstream in(started);
    agents.clear();
    for (long pid; in >> pid;) agents.push_back(pid);
    std::this_thread::sleep_for(poll);
  }
  return agents;
}

core::ExitStatus awaitEnd(core::Child& child, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto status = child.TryWait()) return *status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After the kill, Wait reaps the child, so the status returned is its end by that signal.
  ADD_FAILURE() << "pelmisto did not end within " << limit.count() << "s";
  (void)child.Signal(SIGKILL);
  return child.Wait();
}

}  // namespace pelmisto::testing
