// Delivers envelopes to the error reporter's service from a background
// thread, so that reporting never holds up the command.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/http.h"
#include "core/result.h"

namespace pelmisto::cli::telemetry::sentry {

// A queue of envelopes and the one thread that posts them, in order. The
// service's "429 Too Many Requests" with Retry-After pauses delivery: the
// envelopes handed over meanwhile are dropped, as the service asks.
class Transport {
 public:
  // Most envelopes waiting at once; more are dropped.
  static constexpr std::size_t kQueueCapacity = 100;
  // Pause after a 429 that names no usable Retry-After.
  static constexpr std::chrono::seconds kDefaultRetryAfter{60};

  // Starts the sender; `url` is the envelope endpoint, `auth` the X-Sentry-Auth
  // value. Fails when the sender thread cannot start.
  static core::Result<std::unique_ptr<Transport>> Start(std::shared_ptr<core::HttpClient> http, std::string url,
                                                        std::string auth);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Queues one envelope without waiting; dropped when full or closed.
  void Send(std::string envelope);
  // Waits until everything queued before the call has been delivered or
  // dropped, or `limit` has passed; true when nothing was left.
  bool Flush(std::chrono::milliseconds limit);
  // Flushes within `limit`, then abandons whatever is still queued or in
  // flight and joins the sender. Later calls do nothing.
  void Close(std::chrono::milliseconds limit);

 private:
  // A transport whose sender is not started yet.
  Transport(std::shared_ptr<core::HttpClient> http, std::string url, std::string auth);
  void run();
  void deliver(const std::string& envelope);

  std::shared_ptr<core::HttpClient> http_;
  std::string url_;
  std::string auth_;
  core::Context ctx_;
  core::CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::uint64_t queued_ = 0;   // envelopes accepted so far
  std::uint64_t handled_ = 0;  // envelopes delivered or dropped so far
  bool closing_ = false;
  std::chrono::steady_clock::time_point paused_until_{};  // sender thread only
  std::thread thread_;
};

// How long a 429 answer asks to wait: its Retry-After in seconds, else the default.
std::chrono::seconds RetryAfter(const core::HttpResponse& response);

}  // namespace pelmisto::cli::telemetry::sentry
