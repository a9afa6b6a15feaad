#include "cli/commands/login_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/files.h"
#include "core/thread_start.h"

namespace pelmisto::cli {

namespace {

using Clock = std::chrono::steady_clock;

// How long the listener is left alone after the system ran out of
// descriptors with no connection to drop for room.
constexpr std::chrono::milliseconds kAcceptPause{100};

// Where a connection stands.
enum class phase { kReading, kWriting, kDraining, kClosed };

// One client connection.
struct connection {
  connection(int socket, Clock::time_point until, const serverLimits& limits)
      : fd(socket), deadline(until), reader(limits.max_headers, limits.max_header_bytes) {}
  core::UniqueFd fd;           // the socket
  Clock::time_point deadline;  // when the current phase must have ended
  requestReader reader;        // the request so far
  std::string out;             // the answer
  size_t sent = 0;             // bytes of `out` sent
  phase at = phase::kReading;  // where it stands
};

// Sets close-on-exec and non-blocking mode; false on failure.
bool prepareSocket(int fd) {
  const int fd_flags = ::fcntl(fd, F_GETFD);
  const int fl_flags = ::fcntl(fd, F_GETFL);
  if (fd_flags < 0 || fl_flags < 0) return false;
  if (::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0) return false;
  if (::fcntl(fd, F_SETFL, fl_flags | O_NONBLOCK) != 0) return false;
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return true;
}

// Sends what it can without raising SIGPIPE.
ssize_t sendSome(int fd, const char* data, size_t size) {
#ifdef MSG_NOSIGNAL
  return ::send(fd, data, size, MSG_NOSIGNAL);
#else
  return ::send(fd, data, size, 0);
#endif
}

// The reason phrase of the statuses the server gives.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// The bytes of `reply` as an HTTP/1.1 answer that closes the connection.
std::string answerBytes(const callbackReply& reply) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reasonPhrase(reply.status));
  if (!reply.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", reply.content_type);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size());
  return out + reply.body;
}

// True when the request names this server as its one Host, by the loopback
// address or by "localhost", with the port.
bool hostIsLoopback(const callbackRequest& req, int port) {
  const auto hosts = req.Headers("Host");
  if (hosts.size() != 1) return false;
  std::string host = hosts.front();
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

// The connections and what the loop does to them.
class connectionSet {
 public:
  connectionSet(const serverLimits& limits, const CallbackServer::Handler& handler, int port)
      : limits_(limits), handler_(handler), port_(port) {}

  // Accepts every waiting client; past the cap the oldest connection goes.
  // When the system runs out of descriptors or buffers, a connection from an
  // earlier round makes room (when `make_room`), never one accepted in this
  // round; false when there is none left to drop, so the caller stops
  // watching the listener for a while instead of waking at once for the same
  // waiting client.
  bool AcceptAll(int listener, bool make_room = true) {
    size_t earlier = conns_.size();  // the front ones, accepted before this round
    while (true) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          if (earlier == 0 || !make_room) return false;
          conns_.erase(conns_.begin());
          --earlier;
          continue;
        }
        return true;
      }
      if (!prepareSocket(fd)) {
        ::close(fd);
        continue;
      }
      if (conns_.size() >= limits_.max_connections) {
        conns_.erase(conns_.begin());
        if (earlier > 0) --earlier;
      }
      conns_.push_back(std::make_unique<connection>(fd, Clock::now() + limits_.request_deadline, limits_));
    }
  }

  // Poll entries for the connections, appended to `fds` in order.
  void AddPollEntries(std::vector<pollfd>& fds) const {
    for (const auto& c : conns_) {
      fds.push_back({c->fd.Get(), static_cast<short>(c->at == phase::kWriting ? POLLOUT : POLLIN), 0});
    }
  }

  // Serves the connections whose entries (from `first` on) report events,
  // then drops the closed and the late ones.
  void Serve(const std::vector<pollfd>& fds, size_t first) {
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (fds[first + i].revents != 0) step(*conns_[i]);
    }
    const auto now = Clock::now();
    std::erase_if(conns_, [now](const auto& c) { return c->at == phase::kClosed || now >= c->deadline; });
  }

  // True when no connection is left.
  bool Empty() const { return conns_.empty(); }

  // Milliseconds until the nearest deadline, at most `cap`.
  int WaitMillis(std::chrono::milliseconds cap) const {
    auto wait = cap;
    const auto now = Clock::now();
    for (const auto& c : conns_) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(c->deadline - now));
    }
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
  }

 private:
  // Moves one connection on by what its socket allows.
  void step(connection& c) {
    if (c.at == phase::kWriting) return sendMore(c);
    char buf[16 * 1024];
    const ssize_t n = ::recv(c.fd.Get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      c.at = phase::kClosed;
      return;
    }
    if (c.at == phase::kDraining) return;
    switch (c.reader.Feed(std::string_view(buf, static_cast<size_t>(n)))) {
      case readState::kMore:
        return;
      case readState::kTooLarge:
        c.at = phase::kClosed;
        return;
      case readState::kMalformed:
        return answer(c, callbackReply{400, "", ""});
      case readState::kComplete:
        return answer(c, route(c.reader.Request()));
    }
  }

  // The answer to a whole request.
  callbackReply route(const callbackRequest& req) const {
    if (!hostIsLoopback(req, port_)) return callbackReply{403, "", ""};
    if (req.path != "/callback") return callbackReply{404, "", ""};
    return handler_(req);
  }

  // Starts sending `reply`; the connection then has its own time to finish.
  void answer(connection& c, const callbackReply& reply) {
    c.out = answerBytes(reply);
    c.at = phase::kWriting;
    c.deadline = Clock::now() + limits_.answer_deadline;
    sendMore(c);
  }

  // Sends what the socket takes; once all is sent, reads what the client
  // still has to say until it closes, so the answer is not lost to a reset.
  void sendMore(connection& c) {
    while (c.sent < c.out.size()) {
      const ssize_t n = sendSome(c.fd.Get(), c.out.data() + c.sent, c.out.size() - c.sent);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        c.at = phase::kClosed;
        return;
      }
      c.sent += static_cast<size_t>(n);
    }
    ::shutdown(c.fd.Get(), SHUT_WR);
    c.at = phase::kDraining;
  }

  const serverLimits& limits_;                      // per-connection bounds
  const CallbackServer::Handler& handler_;          // answers "/callback"
  int port_;                                        // for the Host check
  std::vector<std::unique_ptr<connection>> conns_;  // oldest first
};

// A socket listening on `host` at a port the system chooses.
core::Result<core::UniqueFd> listenOn(const std::string& host, int& port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return core::MakeSystemError("listen tcp", host + ":0", EADDRNOTAVAIL);
  }
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return core::MakeSystemError("listen tcp", host + ":0", errno);
  socklen_t len = sizeof addr;
  if (!prepareSocket(fd.Get()) || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.Get(), 128) != 0 || ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return core::MakeSystemError("listen tcp", host + ":0", errno);
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// What a stopping server does before it returns: the clients whose
// connections the system completed before the stop are taken in, nothing
// newer is (the listener closes at once), and the connections held get until
// `end_deadline` has passed to send their requests and take their answers, so
// none is reset unanswered. A first round serves whatever is ready however
// late it comes, so a request that arrived whole before the stop is answered.
void answerHeld(connectionSet& conns, core::UniqueFd& listener, std::chrono::milliseconds end_deadline) {
  const auto end_by = Clock::now() + end_deadline;
  conns.AcceptAll(listener.Get(), /*make_room=*/false);
  listener.Reset();
  std::vector<pollfd> fds;
  while (!conns.Empty()) {
    const auto left =
        std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(end_by - Clock::now()));
    fds.clear();
    conns.AddPollEntries(fds);
    if (::poll(fds.data(), fds.size(), conns.WaitMillis(left)) < 0 && errno != EINTR) return;
    conns.Serve(fds, 0);
    if (Clock::now() >= end_by) return;
  }
}

}  // namespace

CallbackServer::CallbackServer(Handler handler, serverLimits limits) : handler_(std::move(handler)), limits_(limits) {}

CallbackServer::~CallbackServer() { Stop(); }

core::Result<int> CallbackServer::Start(const core::Context& ctx, const std::string& host) {
  auto fd = listenOn(host, port_);
  if (!fd) return fd.error();
  auto wake = core::MakePipe();
  if (!wake) return wake.error();
  listener_ = std::move(*fd);
  wake_ = std::move(*wake);
  auto thread = core::StartThread(ctx, [this] { serve(); });
  if (!thread) return thread.error();
  thread_ = std::move(*thread);
  return port_;
}

void CallbackServer::Stop() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  const char byte = 0;
  (void)!::write(wake_.write_end.Get(), &byte, 1);
  thread_.join();
}

void CallbackServer::serve() {
  connectionSet conns(limits_, handler_, port_);
  std::vector<pollfd> fds;
  // While out of descriptors the listener is left alone until this time;
  // waiting clients stay queued and are accepted once a descriptor is free.
  Clock::time_point listen_again{};
  while (!stop_.load()) {
    const auto now = Clock::now();
    const bool paused = now < listen_again;
    fds.clear();
    fds.push_back({wake_.read_end.Get(), POLLIN, 0});
    fds.push_back({paused ? -1 : listener_.Get(), POLLIN, 0});
    conns.AddPollEntries(fds);
    // Deadlines are checked at least once a second even when nothing happens.
    auto cap = std::chrono::milliseconds(std::chrono::seconds(1));
    if (paused) cap = std::min(cap, std::chrono::ceil<std::chrono::milliseconds>(listen_again - now));
    const int n = ::poll(fds.data(), fds.size(), conns.WaitMillis(cap));
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    conns.Serve(fds, 2);
    if ((fds[1].revents & POLLIN) != 0 && !conns.AcceptAll(listener_.Get())) {
      listen_again = Clock::now() + kAcceptPause;
    }
  }
  answerHeld(conns, listener_, limits_.end_deadline);
}

}  // namespace pelmisto::cli
