// Test helpers for the telemetry clients: a loopback capture server that
// records what the services would receive, and a small fake HTTP client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "loopback_server.h"

namespace pelmisto::cli::telemetry::testing {

// One request as the capture server saw it.
struct Received {
  std::string path;
  std::string body;
  httplib::Headers headers;
  // The first header of that name, or empty.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// How the capture server answers.
using Answer = std::function<void(const Received&, httplib::Response&)>;

// A loopback server that records every POST to `path` and answers 200
// unless told otherwise.
class CaptureServer {
 public:
  explicit CaptureServer(const std::string& path) {
    server_.Http().Post(path, [this](const httplib::Request& req, httplib::Response& res) {
      Received got{req.path, req.body, req.headers};
      Answer answer;
      {
        std::lock_guard lock(mu_);
        received_.push_back(got);
        answer = answer_;
      }
      cv_.notify_all();
      res.status = 200;
      res.set_content("{}", "application/json");
      if (answer) answer(got, res);
    });
  }
  // Stops serving before the recorded state goes away.
  ~CaptureServer() { server_.Stop(); }
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;
  // Starts serving; false when no port could be bound.
  bool Start() { return !server_.Start(); }
  // Sets how later requests are answered.
  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // "http://127.0.0.1:<port>".
  std::string BaseUrl() const { return server_.BaseUrl(); }
  // The underlying server (for handlers that hang until Stop).
  pelmisto::testing::LoopbackServer& Server() { return server_; }
  // Waits up to `limit` until at least `n` requests arrived; returns them all.
  std::vector<Received> WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
    return received_;
  }
  // Everything received so far.
  std::vector<Received> All() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  pelmisto::testing::LoopbackServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  Answer answer_;
};

// An HTTP client that records requests and answers 200 at once, or, when
// told to hang, waits until the request's context ends.
class FakeHttpClient : public core::HttpClient {
 public:
  // Whether requests hang until their context ends.
  enum class Mode { kAnswer, kHang };
  explicit FakeHttpClient(Mode mode = Mode::kAnswer) : mode_(mode) {}

  core::Result<core::HttpResponse> Do(const core::Context& ctx, const core::HttpRequest& req) override {
    std::unique_lock lock(mu_);
    requests_.push_back(req);
    cv_.notify_all();
    if (mode_ == Mode::kHang) {
      ctx.WaitFor(cv_, lock, [] { return false; });
      return ctx.Err() ? ctx.Err() : core::Error::New("ended");
    }
    return core::HttpResponse{200, {}, "{}"};
  }
  // The requests so far.
  std::vector<core::HttpRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until at least `n` requests arrived (at most 10 seconds).
  void WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
  }

 private:
  Mode mode_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::HttpRequest> requests_;
};

// The lines of `text`, split at "\n" (a final empty piece dropped).
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// True when `s` is `n` lower-case hexadecimal digits.
inline bool IsHex(const std::string& s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace pelmisto::cli::telemetry::testing
