#include "loopback_server.h"

namespace pelmisto::testing {

core::Error LoopbackServer::Start() {
  // One request per connection: no idle keep-alive connection delays Stop.
  server_.set_keep_alive_max_count(1);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return core::Error::New("cannot bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Stop only reaches a server that runs; the socket already listens, so this
  // wait is short and no request is lost meanwhile.
  while (!server_.is_running()) std::this_thread::yield();
  return {};
}

void LoopbackServer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

void LoopbackServer::WaitUntilStopped() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopping_; });
}

bool LoopbackServer::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

}  // namespace pelmisto::testing
