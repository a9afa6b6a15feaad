/*
 * Posts envelopes over HTTP from one sender thread: Send appends to a bounded queue, run pops them
 * one at a time and deliver posts each under a context that Close cancels. The queued_ and
 * handled_ counters let Flush wait for exactly what was accepted before it. Close flushes,
 * discards the rest while counting it as handled, wakes run and joins it.
 */
#include "cli/telemetry/sentry_transport.h"

#include <cmath>
#include <cstdlib>

#include "core/thread_start.h"

namespace pelmisto::cli::telemetry::sentry {

Transport::Transport(std::shared_ptr<core::HttpClient> http, std::string url, std::string auth)
    : http_(std::move(http)), url_(std::move(url)), auth_(std::move(auth)) {
  // A context of the transport's own, not the caller's, so only Close (through cancel_) ends a
  // request in flight.
  std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background());
}

core::Result<std::unique_ptr<Transport>> Transport::Start(std::shared_ptr<core::HttpClient> http, std::string url,
                                                          std::string auth) {
  std::unique_ptr<Transport> transport(new Transport(std::move(http), std::move(url), std::move(auth)));
  // The thread gets a raw pointer; Close, called by the destructor, joins it before the object
  // goes away.
  auto sender = core::StartThread(core::Context::Background(), [t = transport.get()] { t->run(); });
  if (!sender.ok()) return core::Error::Wrap("error reporter sender not started", sender.error());
  transport->thread_ = std::move(*sender);
  return transport;
}

// A zero limit skips the flush, so queued envelopes are abandoned.
Transport::~Transport() { Close(std::chrono::milliseconds(0)); }

void Transport::Send(std::string envelope) {
  {
    std::lock_guard lock(mu_);
    if (closing_ || queue_.size() >= kQueueCapacity) return;
    queue_.push_back(std::move(envelope));
    ++queued_;
  }
  cv_.notify_all();
}

bool Transport::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // A snapshot of the accepted count, so envelopes sent after this call do not lengthen the wait.
  const std::uint64_t target = queued_;
  return cv_.wait_for(lock, limit, [&] { return handled_ >= target; });
}

void Transport::Close(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return;
  if (limit.count() > 0) Flush(limit);
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // Dropped envelopes count as handled, so a Flush waiting in another thread can return true.
    handled_ += queue_.size();
    queue_.clear();
  }
  cv_.notify_all();
  cancel_();  // ends an exchange still in flight
  thread_.join();
}

void Transport::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    // Close empties the queue in the same locked step that sets closing_, so waking to an empty
    // queue ends the thread.
    if (queue_.empty()) return;
    std::string envelope = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    deliver(envelope);
    lock.lock();
    ++handled_;
    cv_.notify_all();
  }
}

void Transport::deliver(const std::string& envelope) {
  // During a pause or after cancellation the envelope is dropped, yet run still counts it as
  // handled.
  if (ctx_.Done() || std::chrono::steady_clock::now() < paused_until_) return;
  core::HttpRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth_}};
  req.body = envelope;
  auto resp = http_->Do(ctx_, req);
  if (resp.ok() && resp->status == 429) paused_until_ = std::chrono::steady_clock::now() + RetryAfter(*resp);
}

std::chrono::seconds RetryAfter(const core::HttpResponse& response) {
  std::string value = response.Header("Retry-After");
  if (value.empty()) return Transport::kDefaultRetryAfter;
  char* end = nullptr;
  double secs = std::strtod(value.c_str(), &end);
  // For example "2.5" gives 3 seconds, while "-1", "7x" or anything above 86400 gives
  // kDefaultRetryAfter.
  if (end == value.c_str() || *end != '\0' || !std::isfinite(secs) || secs < 0 || secs > 86400) {
    return Transport::kDefaultRetryAfter;  // an HTTP date or garbage
  }
  return std::chrono::seconds(static_cast<long long>(std::ceil(secs)));
}

}  // namespace pelmisto::cli::telemetry::sentry
