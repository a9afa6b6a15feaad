// A real HTTP server on 127.0.0.1 for tests: cpp-httplib on a port the system
// picks, served from a thread this object owns and joins.
//
//   LoopbackServer srv;
//   srv.Http().Get("/x", [](const httplib::Request&, httplib::Response& res) { ... });
//   ASSERT_FALSE(srv.Start());
//   client->Do(ctx, {.url = srv.BaseUrl() + "/x"});
//
// Handlers that must hang (a stalled body, a slow answer) wait with
// WaitUntilStopped / WaitFor so that Stop (or the destructor) never waits for
// them longer than it takes to wake them.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"

namespace pelmisto::testing {

// One loopback HTTP server and the thread that serves it.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { Stop(); }

  // The server, to register handlers on before Start.
  httplib::Server& Http() { return server_; }

  // Binds 127.0.0.1 on a system-chosen port and starts serving.
  core::Error Start();
  // Wakes hanging handlers, stops serving and joins the thread; idempotent.
  void Stop();

  // The bound port (0 before Start).
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // For handlers: blocks until Stop is called.
  void WaitUntilStopped();
  // For handlers: blocks for `d` or until Stop; false when Stop came first.
  bool WaitFor(std::chrono::milliseconds d);

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

}  // namespace pelmisto::testing
