// What the parts of the fake `claude` program share: the record of a run, the
// output helpers and the streaming-mode loop.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_claude_scenarios.h"

extern char** environ;

namespace pelmisto::testing::fake {

// Waits `ms` milliseconds (nothing for 0 or less).
void sleepMs(long ms);
// Writes all of `data` to `fd`; ends the run when the reader went away.
void writeAll(int fd, const std::string& data);
// Runs the steps of one answer; returns only when the steps do not end the run.
void play(const std::vector<Step>& steps, long delay_ms);
// Flushes, notes the end of the run and exits with `code`.
[[noreturn]] void finish(int code);
// The text of a user input line ({"type":"user","message":{"content":...}}), or
// nothing for another line.
std::optional<std::string> userPrompt(const nlohmann::json& j);

// What one run records about itself in FAKE_CLAUDE_RECORD_DIR.
class Recorder {
 public:
  Recorder(int argc, char** argv) {
    const char* dir = std::getenv("FAKE_CLAUDE_RECORD_DIR");
    dir_ = dir != nullptr ? dir : "";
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
    struct rlimit nofile {};
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) record_["nofile"] = static_cast<long long>(nofile.rlim_cur);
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

  // Appends `value` to the list under `key` and rewrites the record.
  void Append(const std::string& key, const nlohmann::json& value) {
    record_[key].push_back(value);
    Save();
  }
  // Sets `record[key][member]` and rewrites the record.
  void SetMember(const std::string& key, const std::string& member, const nlohmann::json& value) {
    record_[key][member] = value;
    Save();
  }
  // Sets `record[key]` once: a later call keeps the first value.
  void SetOnce(const std::string& key, const nlohmann::json& value) {
    if (record_.contains(key)) return;
    record_[key] = value;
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
// Streaming mode: answers control requests, plays the stream script
// (FAKE_CLAUDE_STREAM_SCRIPT) and answers each user message with the scenario
// until the input ends.
void runStreaming(Recorder& rec, Settings& settings);

}  // namespace pelmisto::testing::fake
