// The login's loopback callback server: one thread that polls every
// connection, so no wait in it is unbounded; stopping it answers the
// connections it holds within a short bound, whatever the clients do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "cli/commands/login_request.h"
#include "core/context.h"
#include "core/pipe.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace pelmisto::cli {

// An answer to one request.
struct callbackReply {
  int status = 200;          // HTTP status
  std::string content_type;  // "Content-Type", left out when empty
  std::string body;          // the body
};

// The bounds the server keeps for every connection.
struct serverLimits {
  // A request's line and headers must arrive whole within this time from
  // the connection's start; after it the connection is dropped.
  std::chrono::milliseconds request_deadline{2000};
  // Time to send an answer (and read what the client still sends) before
  // the connection is closed.
  std::chrono::milliseconds answer_deadline{2000};
  // Once told to stop, time the connections held have to send their
  // requests and take their answers before they are closed.
  std::chrono::milliseconds end_deadline{500};
  // Header lines and bytes (request line included) a request may have.
  size_t max_headers = 100;
  size_t max_header_bytes = 64 * 1024;
  // Open connections at once; past it the oldest one is dropped.
  size_t max_connections = 256;
};

// Serves HTTP/1.x on 127.0.0.1 with one request per connection. A request
// whose Host is not this server's loopback address gets 403; one to another
// path than "/callback" gets 404; the handler answers the rest.
class CallbackServer {
 public:
  // The handler of "/callback"; runs on the server's thread.
  using Handler = std::function<callbackReply(const callbackRequest&)>;

  explicit CallbackServer(Handler handler, serverLimits limits = {});
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;
  // Stops the server as Stop does.
  ~CallbackServer();

  // Listens on `host` at a port the system chooses and serves on a thread
  // started through `ctx`; returns the port.
  core::Result<int> Start(const core::Context& ctx, const std::string& host);

  // Closes the listener, taking in first the clients the system already
  // connected; answers the requests the connections held bring within the
  // end bound, closes them all and joins the thread.
  void Stop();

 private:
  // The serving loop.
  void serve();

  Handler handler_;                // answers "/callback"
  serverLimits limits_;            // per-connection bounds
  core::UniqueFd listener_;        // the listening socket
  core::Pipe wake_;                // written to stop the loop
  int port_ = 0;                   // the port listened on
  std::atomic<bool> stop_{false};  // set by Stop
  std::thread thread_;             // the serving thread
};

}  // namespace pelmisto::cli
