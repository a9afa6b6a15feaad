// The analytics client: capture messages are queued in memory and sent in
// batches to the analytics service's batch endpoint from a background thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/telemetry/secret_filter.h"
#include "core/context.h"
#include "core/http.h"
#include "core/result.h"

namespace pelmisto::cli::telemetry::posthog {

// Settings of a client; only the endpoint has no default.
struct Config {
  std::string endpoint;                           // "https://host[:port][/path]"
  std::shared_ptr<core::HttpClient> http;         // sends the batches
  std::chrono::milliseconds interval{5000};       // how often queued messages are sent
  std::size_t batch_size = 250;                   // most messages per batch; a full batch goes at once
  std::size_t queue_capacity = 10000;             // most messages waiting; more are refused
  std::chrono::milliseconds close_timeout{3000};  // longest Close waits for the queue to go out
  int attempts = 3;                               // tries per batch when the service fails
  std::shared_ptr<const SecretFilter> secrets;    // the process's secrets, also kept out (optional)
};

// One event to capture.
struct Capture {
  std::string event;
  std::string distinct_id;
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
};

// Largest batch body sent in one request (the service takes up to 20 MB).
inline constexpr std::size_t kMaxBatchBytes = 5 * 1024 * 1024;

// A running client. Safe for concurrent use.
class Client {
 public:
  // A client for `write_key` (not empty) and `config` (an http or https
  // endpoint and an HTTP client), its sender thread started; errors (also a
  // thread that cannot start) never quote the key.
  static core::Result<std::unique_ptr<Client>> New(std::string write_key, Config config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues `message`; fails when the client is closed, the queue is full or
  // the message alone is too large to send.
  core::Error Enqueue(Capture message);
  // Sends what is queued, waiting at most the close timeout, then stops the
  // sender; what could not go out by then is dropped. Later calls do nothing.
  void Close();
  // Registers a secret that must never leave in a property.
  void AddSecret(std::string_view secret) { secrets_.Add(secret); }

 private:
  Client(std::string write_key, Config config);
  void run();
  void sendBatch(std::vector<std::string> messages);
  std::vector<std::string> takeBatch();

  std::string write_key_;
  Config config_;
  std::string url_;
  SecretFilter secrets_;
  core::Context ctx_;
  core::CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // each message as compact JSON
  bool closing_ = false;
  bool drained_ = false;
  std::thread thread_;
};

}  // namespace pelmisto::cli::telemetry::posthog
