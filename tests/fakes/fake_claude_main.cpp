// The fake `claude` program: see fake_claude.h for what it does and how tests
// steer it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_claude_scenarios.h"

extern char** environ;

namespace pelmisto::testing::fake {
namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? fallback : std::string(v);
}

void sleepMs(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- Recording -------------------------------------------------------------

// What one run records about itself in FAKE_CLAUDE_RECORD_DIR.
class Recorder {
 public:
  Recorder(int argc, char** argv) : dir_(envOr("FAKE_CLAUDE_RECORD_DIR", "")) {
    for (int i = 0; i < argc; ++i) record_["argv"].push_back(argv[i]);
    record_["environ"] = nlohmann::json::array();
    record_["env"] = nlohmann::json::object();
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      record_["environ"].push_back(entry);
      size_t eq = entry.find('=');
      if (eq != std::string::npos) record_["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    char buf[4096];
    record_["cwd"] = getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
    record_["pid"] = static_cast<long>(getpid());
    record_["stdin"] = nlohmann::json::array();
    auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
    name_ = "invocation-" + std::to_string(getpid()) + "-" + std::to_string(stamp) + ".json";
  }

  // True when runs are recorded.
  bool Enabled() const { return !dir_.empty(); }
  // The record directory.
  const std::string& Dir() const { return dir_; }
  // The working directory of this run.
  std::string Cwd() const { return record_["cwd"].get<std::string>(); }

  // Notes the prompt and rewrites the record.
  void SetPrompt(const std::string& prompt) {
    record_["prompt"] = prompt;
    Save();
  }
  // Notes one line read from standard input and rewrites the record.
  void AddStdinLine(const std::string& line) {
    record_["stdin"].push_back(line);
    Save();
  }

  // Writes the record to a temporary name and renames it into place.
  void Save() const {
    if (!Enabled()) return;
    std::string tmp = dir_ + "/." + name_ + ".tmp";
    std::string text = record_.dump(2);
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), (dir_ + "/" + name_).c_str());
  }

 private:
  std::string dir_;
  std::string name_;
  nlohmann::json record_;
};

// Adds `delta` to the running count in "concurrency.txt" under an exclusive
// flock, raising the peak and (for a start) the total.
void adjustRunning(const std::string& dir, int delta) {
  if (dir.empty()) return;
  int fd = open((dir + "/concurrency.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX) == 0) {
    char buf[128] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    long running = 0, peak = 0, total = 0;
    if (n > 0) std::sscanf(buf, "%ld %ld %ld", &running, &peak, &total);
    running += delta;
    if (delta > 0) total += delta;
    if (running > peak) peak = running;
    std::string text = std::to_string(running) + " " + std::to_string(peak) + " " + std::to_string(total) + "\n";
    if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, text.data(), text.size(), 0);
    flock(fd, LOCK_UN);
  }
  close(fd);
}

std::string g_record_dir;

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  adjustRunning(g_record_dir, -1);
  std::_Exit(code);
}

// ---- Signals -----------------------------------------------------------------

char g_signal_log[4096];
bool g_ignore_sigterm = false;

void onSignal(int sig) {
  if (g_signal_log[0] != '\0') {
    int fd = open(g_signal_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const char* text = sig == SIGTERM ? "SIGTERM\n" : "SIGINT\n";
      (void)!write(fd, text, std::strlen(text));
      close(fd);
    }
  }
  if (sig == SIGTERM && g_ignore_sigterm) return;
  signal(sig, SIG_DFL);
  raise(sig);
}

void installSignals(const std::string& dir) {
  signal(SIGPIPE, SIG_IGN);
  g_ignore_sigterm = !envOr("FAKE_CLAUDE_IGNORE_SIGTERM", "").empty();
  if (!dir.empty()) {
    std::string path = dir + "/signals-" + std::to_string(getpid()) + ".log";
    std::snprintf(g_signal_log, sizeof g_signal_log, "%s", path.c_str());
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// ---- Output -------------------------------------------------------------------

void writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) finish(1);  // the reader went away
    off += static_cast<size_t>(n);
  }
}

// Runs the steps of one answer; returns only when the steps do not end the run.
void play(const std::vector<Step>& steps, long delay_ms) {
  for (const Step& st : steps) {
    switch (st.kind) {
      case Step::Kind::kLine:
        sleepMs(delay_ms);
        writeAll(STDOUT_FILENO, st.text + "\n");
        break;
      case Step::Kind::kRaw:
        sleepMs(delay_ms);
        writeAll(STDOUT_FILENO, st.text);
        break;
      case Step::Kind::kStderr:
        writeAll(STDERR_FILENO, st.text + "\n");
        break;
      case Step::Kind::kSleep:
        sleepMs(st.number);
        break;
      case Step::Kind::kExit:
        finish(static_cast<int>(st.number));
      case Step::Kind::kHang:
        for (;;) pause();
    }
  }
}

// ---- Input --------------------------------------------------------------------

// The text of a user input line ({"type":"user","message":{"content":...}}), or
// nothing for another line.
std::optional<std::string> userPrompt(const nlohmann::json& j) {
  if (!j.is_object() || j.value("type", "") != "user") return std::nullopt;
  auto msg = j.find("message");
  if (msg == j.end() || !msg->is_object()) return std::string();
  auto content = msg->find("content");
  if (content == msg->end()) return std::string();
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  if (content->is_array()) {
    for (const auto& b : *content) {
      if (b.is_object() && b.value("type", "") == "text") text += b.value("text", "");
    }
  }
  return text;
}

std::string controlSuccess(const nlohmann::json& req) {
  nlohmann::ordered_json resp;
  resp["type"] = "control_response";
  resp["response"] = {
      {"subtype", "success"}, {"request_id", req.value("request_id", "")}, {"response", nlohmann::json::object()}};
  return resp.dump() + "\n";
}

// Streaming input: control requests are answered, each user message is answered
// with the scenario; the end of input ends the run.
void runStreaming(Recorder& rec, Settings& settings) {
  for (std::string text; std::getline(std::cin, text);) {
    rec.AddStdinLine(text);
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object() && j.value("type", "") == "control_request") {
      writeAll(STDOUT_FILENO, controlSuccess(j));
      continue;
    }
    if (auto prompt = userPrompt(j)) {
      rec.SetPrompt(*prompt);
      play(BuildScenario(settings, *prompt), settings.delay_ms);
    }
  }
}

// One-shot input over standard input: everything up to its end, the prompt being
// the first user message.
std::string readStdinPrompt(Recorder& rec) {
  std::optional<std::string> prompt;
  for (std::string text; std::getline(std::cin, text);) {
    rec.AddStdinLine(text);
    if (!prompt) prompt = userPrompt(nlohmann::json::parse(text, nullptr, false));
  }
  return prompt.value_or("");
}

struct Args {
  bool version = false;
  bool streaming = false;
  bool print = false;
  std::optional<std::string> prompt;
};

Args parseArgs(int argc, char** argv) {
  Args a;
  if (argc >= 2 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "--version") == 0)) a.version = true;
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    if (w == "--print") {
      a.print = true;
      if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) a.prompt = argv[++i];
    } else if (w == "--input-format" && i + 1 < argc && std::string(argv[i + 1]) == "stream-json") {
      a.streaming = true;
    }
  }
  return a;
}

int run(int argc, char** argv) {
  Recorder rec(argc, argv);
  g_record_dir = rec.Dir();
  installSignals(rec.Dir());
  adjustRunning(rec.Dir(), +1);
  rec.Save();
  Args args = parseArgs(argc, argv);
  if (args.version) {
    sleepMs(std::strtol(envOr("FAKE_CLAUDE_VERSION_DELAY_MS", "0").c_str(), nullptr, 10));
    writeAll(STDOUT_FILENO, envOr("FAKE_CLAUDE_VERSION", "2.1.0 (Claude Code)") + "\n");
    finish(static_cast<int>(std::strtol(envOr("FAKE_CLAUDE_VERSION_EXIT_CODE", "0").c_str(), nullptr, 10)));
  }
  Settings settings = ReadSettings();
  settings.cwd = rec.Cwd();
  sleepMs(std::strtol(envOr("FAKE_CLAUDE_LATENCY_MS", "0").c_str(), nullptr, 10));
  if (args.streaming) {
    runStreaming(rec, settings);
  } else {
    std::string prompt = args.prompt ? *args.prompt : readStdinPrompt(rec);
    rec.SetPrompt(prompt);
    play(BuildScenario(settings, prompt), settings.delay_ms);
  }
  finish(settings.exit_code < 0 ? 0 : static_cast<int>(settings.exit_code));
}

}  // namespace
}  // namespace pelmisto::testing::fake

int main(int argc, char** argv) { return pelmisto::testing::fake::run(argc, argv); }
