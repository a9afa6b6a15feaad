/*
 * Turns capture messages into compact JSON strings with secrets masked and queues them under a
 * mutex; one sender thread posts them in batches to the endpoint's /batch/ path. Enqueue wakes the
 * sender only when a full batch is waiting; otherwise the sender wakes at each interval. Close
 * sets the closing flag and waits up to the close timeout for the sender to empty the queue. It
 * then cancels the context, which ends a request in flight or a retry wait, and joins the thread.
 * The sender releases the lock while a request runs, so enqueueing never waits on the network.
 */
#include "cli/telemetry/posthog_client.h"

#include "cli/telemetry/random_id.h"
#include "cli/telemetry/timestamp.h"
#include "core/thread_start.h"

namespace pelmisto::cli::telemetry::posthog {
namespace {

using Json = nlohmann::ordered_json;

// Compact JSON. Invalid UTF-8 is replaced rather than throwing, so a malformed property cannot
// abort Enqueue.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool validEndpoint(std::string_view endpoint) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (endpoint.substr(0, scheme.size()) == scheme) {
      std::string_view host = endpoint.substr(scheme.size());
      return !host.empty() && host.front() != '/' && host.front() != ':';
    }
  }
  return false;
}

// Bytes of the batch body around its messages.
std::size_t envelopeBytes(std::string_view write_key) { return write_key.size() + 64; }

}  // namespace

core::Result<std::unique_ptr<Client>> Client::New(std::string write_key, Config config) {
  if (write_key.empty()) return core::Error::New("analytics write key is empty");
  if (!validEndpoint(config.endpoint)) return core::Error::New("analytics endpoint is not an http or https address");
  if (!config.http) return core::Error::New("analytics client needs an HTTP client");
  // A batch size of 0 would make takeBatch return nothing while the wake-up predicate stays true,
  // and attempts below 1 would send nothing. Both are raised to the smallest usable value.
  if (config.batch_size == 0) config.batch_size = 1;
  if (config.attempts < 1) config.attempts = 1;
  std::unique_ptr<Client> client(new Client(std::move(write_key), std::move(config)));
  // The thread gets a raw pointer and stays valid because the destructor's Close joins it. If the
  // start fails, the client is destroyed without a thread and its Close returns at once.
  auto sender = core::StartThread(core::Context::Background(), [c = client.get()] { c->run(); });
  if (!sender.ok()) return core::Error::Wrap("analytics sender not started", sender.error());
  client->thread_ = std::move(*sender);
  return client;
}

Client::Client(std::string write_key, Config config) : write_key_(std::move(write_key)), config_(std::move(config)) {
  std::string base = config_.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  url_ = base + "/batch/";
  // The key is in the client's own filter, so it is masked inside properties even when no process
  // filter is configured.
  secrets_.Add(write_key_);
  std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background());
}

Client::~Client() { Close(); }

core::Error Client::Enqueue(Capture message) {
  Json properties = std::move(message.properties);
  if (!properties.is_object()) properties = Json::object();
  secrets_.ScrubJson(properties);
  if (config_.secrets) config_.secrets->ScrubJson(properties);
  Json item = Json::object();
  item["event"] = std::move(message.event);
  item["distinct_id"] = std::move(message.distinct_id);
  item["properties"] = std::move(properties);
  item["timestamp"] = FormatTimestamp(message.timestamp);
  item["uuid"] = NewUuid();
  std::string text = dump(item);
  // Checked before the lock, on the serialized text. A message that passes always fits in a batch
  // on its own.
  if (text.size() + envelopeBytes(write_key_) > kMaxBatchBytes) return core::Error::New("analytics message too large");
  {
    std::lock_guard lock(mu_);
    if (closing_) return core::Error::New("analytics client is closed");
    if (queue_.size() >= config_.queue_capacity) return core::Error::New("analytics queue is full");
    queue_.push_back(std::move(text));
    // Below a full batch the sender is not woken; it picks the message up at its next interval.
    if (queue_.size() < config_.batch_size) return {};
  }
  cv_.notify_all();  // a full batch goes out at once
  return {};
}

void Client::Close() {
  if (!thread_.joinable()) return;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    cv_.notify_all();
    // Waits for run to set drained_ after emptying the queue. If the timeout passes first, what
    // remains is dropped when run exits.
    cv_.wait_for(lock, config_.close_timeout, [&] { return drained_; });
  }
  cancel_();  // abandons a batch still in flight and any retry wait
  thread_.join();
}

std::vector<std::string> Client::takeBatch() {
  std::vector<std::string> batch;
  std::size_t bytes = envelopeBytes(write_key_);
  while (!queue_.empty() && batch.size() < config_.batch_size) {
    // Each message costs its length plus one for the comma that separates it from the next. For
    // example, with batch_size 250 and 300 small messages queued, 250 go and 50 wait.
    std::size_t next = queue_.front().size() + 1;
    // The first message is always taken, so a batch is never empty while the queue is not.
    if (!batch.empty() && bytes + next > kMaxBatchBytes) break;
    bytes += next;
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return batch;
}

void Client::run() {
  std::unique_lock lock(mu_);
  auto next_send = std::chrono::steady_clock::now() + config_.interval;
  for (;;) {
    // Wakes at the interval, on closing, or once a full batch waits. After closing the predicate
    // stays true, so batches go out back to back until the queue is empty.
    cv_.wait_until(lock, next_send, [&] { return closing_ || queue_.size() >= config_.batch_size; });
    // After cancellation nothing more is sent. Cancellation only follows closing, so the loop ends
    // here.
    if (queue_.empty() || ctx_.Done()) {
      if (closing_) break;
      next_send = std::chrono::steady_clock::now() + config_.interval;
      continue;
    }
    std::vector<std::string> batch = takeBatch();
    // Unlocked during the request so Enqueue and Close can take the mutex meanwhile.
    lock.unlock();
    sendBatch(std::move(batch));
    lock.lock();
    // With a full batch still queued, the deadline is left alone; the predicate is already true,
    // so the next batch goes out at once.
    if (queue_.size() < config_.batch_size) next_send = std::chrono::steady_clock::now() + config_.interval;
  }
  // Whatever cancellation left unsent is dropped before Close is told the sender is done.
  queue_.clear();
  drained_ = true;
  cv_.notify_all();
}

void Client::sendBatch(std::vector<std::string> messages) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "application/json"}};
  // The body is {"api_key":...,"batch":[m1,m2,...]}, with the key escaped as a JSON string and the
  // messages joined as already serialized.
  req.body = "{\"api_key\":" + dump(Json(write_key_)) + ",\"batch\":[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) req.body += ',';
    req.body += messages[i];
  }
  req.body += "]}";
  // With 3 attempts: try, wait 500 ms, try, wait 1 s, try, give up. When SleepFor reports false,
  // as after Close cancels, no further try is made.
  auto backoff = std::chrono::milliseconds(500);
  for (int attempt = 1; attempt <= config_.attempts; ++attempt) {
    auto resp = config_.http->Do(ctx_, req);
    // A refused batch (4xx other than 429) would be refused again.
    if (resp.ok() && resp->status < 500 && resp->status != 429) return;
    if (attempt == config_.attempts || !ctx_.SleepFor(backoff)) return;
    backoff *= 2;
  }
}

}  // namespace pelmisto::cli::telemetry::posthog
