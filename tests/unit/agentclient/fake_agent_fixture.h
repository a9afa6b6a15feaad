// A test fixture that puts the fake `claude` program first on PATH, gives each
// test its own temporary directory (TMPDIR) and record directory, and checks
// at the end that no temporary file was left behind.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentclient/transport.h"
#include "fake_claude.h"
#include "support/leftovers.h"

namespace pelmisto::agentclient {

// Everything one connection delivered until both queues ended.
struct Delivered {
  std::vector<Message> messages;
  std::vector<core::Error> errors;
  bool ended = false;  // both queues reached their end
};

// Reads both queues of `streams` to their end, or until `ctx` ends (then
// `out.ended` stays false).
inline Delivered DrainStreams(const MessageStreams& streams, const core::Context& ctx = core::Context::Background()) {
  Delivered out;
  bool messages_open = true, errors_open = true;
  while (messages_open || errors_open) {
    Message m;
    core::Error e;
    core::TakeStatus ms = streams.messages->TryGet(m);
    core::TakeStatus es = streams.errors->TryGet(e);
    if (ms == core::TakeStatus::kItem) out.messages.push_back(std::move(m));
    if (es == core::TakeStatus::kItem) out.errors.push_back(e);
    messages_open = ms != core::TakeStatus::kClosed;
    errors_open = es != core::TakeStatus::kClosed;
    if (ms == core::TakeStatus::kItem || es == core::TakeStatus::kItem) continue;
    if (ctx.Done()) return out;
    if (messages_open && errors_open) {
      core::WaitAny(ctx, *streams.messages, *streams.errors);
    } else if (messages_open) {
      core::WaitAny(ctx, *streams.messages);
    } else if (errors_open) {
      core::WaitAny(ctx, *streams.errors);
    }
  }
  out.ended = true;
  return out;
}

// The kinds of `messages`, in order.
inline std::vector<std::string> Kinds(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.emplace_back(Type(m));
  return out;
}

class FakeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agentclient-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    tmp_ = root_ / "tmp";
    record_ = root_ / "record";
    std::filesystem::create_directories(tmp_);
    std::filesystem::create_directories(record_);
    const char* path = std::getenv("PATH");
    setEnv("PATH", testing::kFakeClaudeDir + ":" + (path ? path : "/usr/bin:/bin"));
    setEnv("TMPDIR", tmp_.string());
    setEnv("FAKE_CLAUDE_RECORD_DIR", record_.string());
  }

  void TearDown() override {
    const std::vector<std::string> left = test_support::LeftIn(tmp_);
    EXPECT_TRUE(left.empty()) << "temporary files left behind: " << ::testing::PrintToString(left);
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::filesystem::remove_all(root_);
  }

  // Sets a variable of this process for the test (children inherit it).
  void setEnv(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  // The runs of the fake that got a prompt (version probes left out).
  std::vector<testing::FakeClaudeInvocation> promptRuns() const {
    std::vector<testing::FakeClaudeInvocation> out;
    for (auto& r : testing::ReadFakeClaudeInvocations(record_.string())) {
      if (r["argv"].size() > 1 && r["argv"][1] != "-v") out.push_back(r);
    }
    return out;
  }

  // Waits (polling the record directory of the other process) until a run
  // has recorded its prompt; its process id, or -1 after 10 seconds.
  long waitForPromptRun() const {
    for (int i = 0; i < 1000; ++i) {
      for (auto& r : promptRuns()) {
        if (r.contains("prompt")) return r["pid"].get<long>();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // True while a process with this id exists.
  static bool processExists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

  std::filesystem::path root_;
  std::filesystem::path tmp_;
  std::filesystem::path record_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace pelmisto::agentclient
