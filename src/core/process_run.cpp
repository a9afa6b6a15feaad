// Run: a child driven to its end by one poll loop that feeds its stdin,
// collects its stdout and stderr, and kills it when the context or the
// time limit ends, or when its output passes the limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/body_excerpt.h"
#include "core/pipe.h"
#include "core/process.h"
#include "core/process_spawn.h"

namespace pelmisto::core {

namespace {

using process_internal::SetNonBlocking;

constexpr size_t kChunk = 64 * 1024;
// Without a pidfd the loop looks for the child's end this often.
constexpr int kReapTickMs = 20;
// Once the output grace has passed, what is waiting in each pipe is read up
// to this much (at least what a full pipe holds) and for at most this long:
// something outside the child's group that keeps a pipe full must not keep
// the run reading.
constexpr size_t kDrainCap = size_t{1} << 20;
constexpr auto kDrainTime = std::chrono::milliseconds(100);

// A pipe written by the context's cancel callback to wake the poll loop.
// Shared with the callback, which may still run after Run has returned.
struct Waker {
  UniqueFd read_end;
  UniqueFd write_end;
};

// The waker, or the error of its pipe.
Result<std::shared_ptr<Waker>> makeWaker() {
  auto p = MakePipe();
  if (!p) return p.error();
  auto w = std::make_shared<Waker>();
  w->read_end = std::move(p->read_end);
  w->write_end = std::move(p->write_end);
  SetNonBlocking(w->read_end.Get());
  SetNonBlocking(w->write_end.Get());
  return w;
}

// Milliseconds until `deadline` for poll, rounded up; -1 for none.
int pollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// The state of one Run between poll calls.
class RunLoop {
 public:
  RunLoop(Child& child, const ProcessSpec& launch, int exit_fd, RunResult& result)
      : child_(child),
        exit_fd_(exit_fd),
        input_(launch.stdin_data),
        grace_(launch.output_grace),
        sink_(launch.stdout_sink),
        limit_(launch.output_limit),
        result_(result) {
    if (launch.stderr_keep == CaptureKeep::kExcerpt) errExcerpt_.emplace();
  }

  // Drives the child until it has ended and both outputs are at end of file,
  // or until the context or time limit ends (the reason is returned).
  Error Drive(const Context& ctx, std::optional<Clock::time_point> deadline, int wake_fd);
  // The child's status once reaped.
  const std::optional<ExitStatus>& Exited() const { return exited_; }
  // The failure of a collected stream that passed the output limit, else
  // no error.
  const Error& OverLimit() const { return over_; }
  // Puts the excerpt of standard error, when one is kept, into the result;
  // called once reading has ended.
  void KeepExcerpt();

 private:
  void writeInput();
  // Reads up to `size` bytes into `buf`; how many, 0 when nothing was
  // waiting or the output ended (then `fd` becomes -1).
  size_t readSome(int& fd, char* buf, size_t size);
  // Reads one chunk of a collected stream, of which `held` bytes were
  // collected so far, and hands what fits within the output limit to
  // `keep`; a stream that passes it sets over_, naming `stream`. How many
  // bytes were read, as readSome.
  template <typename Keep>
  size_t collect(int& fd, size_t held, const Keep& keep, const char* stream);
  // Reads one chunk of standard output into the result or the sink.
  size_t readStdout();
  // Reads one chunk of standard error into the result.
  size_t readStderr();
  void checkExit();
  // Reads what is waiting in the output pipes, within kDrainCap and
  // kDrainTime, and stops reading them.
  void drainOutput();
  // The earlier of `deadline` and the end of the output grace.
  std::optional<Clock::time_point> wakeAt(std::optional<Clock::time_point> deadline) const;

  Child& child_;
  int exit_fd_;
  std::string_view input_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<ExitStatus> exited_;
  std::optional<Clock::duration> grace_;
  std::optional<Clock::time_point> graceEnd_;          // set once the child is reaped
  const std::function<void(std::string_view)>& sink_;  // empty: standard output is collected
  size_t limit_;                                       // the most bytes collected from each stream
  Error over_;                                         // set once a collected stream passed limit_
  std::optional<OutputExcerpt> errExcerpt_;            // standard error, when only its excerpt is kept
  RunResult& result_;
};

Error RunLoop::Drive(const Context& ctx, std::optional<Clock::time_point> deadline, int wake_fd) {
  out_fd_ = child_.StdoutFd();
  err_fd_ = child_.StderrFd();
  for (int fd : {child_.StdinFd(), out_fd_, err_fd_}) {
    if (fd >= 0) SetNonBlocking(fd);
  }
  if (input_.empty()) child_.CloseStdin();
  std::vector<pollfd> fds;
  while (!exited_ || out_fd_ >= 0 || err_fd_ >= 0) {
    if (Error e = ctx.Err()) return e;
    if (graceEnd_ && Clock::now() >= *graceEnd_) {
      drainOutput();
      break;
    }
    int timeout = pollTimeout(wakeAt(deadline));
    if (timeout == 0 && pollTimeout(deadline) == 0) return DeadlineExceeded();
    if (!exited_ && exit_fd_ < 0 && (timeout < 0 || timeout > kReapTickMs)) timeout = kReapTickMs;
    fds.clear();
    fds.push_back({wake_fd, POLLIN, 0});
    if (child_.StdinFd() >= 0) fds.push_back({child_.StdinFd(), POLLOUT, 0});
    if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
    if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
    if (!exited_ && exit_fd_ >= 0) fds.push_back({exit_fd_, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("poll: ") + std::strerror(errno));
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == child_.StdinFd()) writeInput();
      if (p.fd == out_fd_) readStdout();
      if (p.fd == err_fd_) readStderr();
    }
    if (over_) return over_;
    if (!exited_) checkExit();
  }
  return over_;
}

void RunLoop::writeInput() {
  ssize_t n = WriteNoSigpipe(child_.StdinFd(), input_.data(), std::min(input_.size(), kChunk));
  if (n < 0 && errno == EAGAIN) return;
  // A child that stops reading early (EPIPE) is not a failure of the run.
  if (n < 0) input_ = {};
  if (n > 0) input_.remove_prefix(static_cast<size_t>(n));
  if (input_.empty()) child_.CloseStdin();
}

size_t RunLoop::readSome(int& fd, char* buf, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0 || errno != EAGAIN) fd = -1;  // end of file; the Child closes it
  return 0;
}

template <typename Keep>
size_t RunLoop::collect(int& fd, size_t held, const Keep& keep, const char* stream) {
  // One byte more than there is room for tells that the stream passed the
  // limit; nothing past the limit is kept.
  const size_t room = limit_ - std::min(limit_, held);
  std::array<char, kChunk> buf;
  const size_t n = readSome(fd, buf.data(), room < buf.size() ? room + 1 : buf.size());
  keep(std::string_view(buf.data(), std::min(n, room)));
  if (n > room && !over_) {
    over_ = Error::New(std::string(stream) + " passed the limit of " + std::to_string(limit_) + " bytes");
  }
  return n;
}

size_t RunLoop::readStdout() {
  if (!sink_) {
    return collect(
        out_fd_, result_.out.size(), [this](std::string_view piece) { result_.out.append(piece); }, "standard output");
  }
  std::array<char, kChunk> buf;
  const size_t read = readSome(out_fd_, buf.data(), buf.size());
  if (read > 0) sink_(std::string_view(buf.data(), read));
  return read;
}

size_t RunLoop::readStderr() {
  if (errExcerpt_) {
    return collect(
        err_fd_, errExcerpt_->Size(), [this](std::string_view piece) { errExcerpt_->Add(piece); }, "standard error");
  }
  return collect(
      err_fd_, result_.err.size(), [this](std::string_view piece) { result_.err.append(piece); }, "standard error");
}

void RunLoop::KeepExcerpt() {
  if (errExcerpt_) result_.err = errExcerpt_->Text();
}

void RunLoop::checkExit() {
  exited_ = child_.TryWait();
  if (!exited_) return;
  // Nobody reads the rest of the input any more.
  child_.CloseStdin();
  if (grace_) graceEnd_ = Clock::now() + *grace_;
}

void RunLoop::drainOutput() {
  // The pipes are non-blocking: each read ends at what is waiting.
  const auto until = Clock::now() + kDrainTime;
  auto drain = [&](int& fd, auto readOne) {
    for (size_t read = 0; fd >= 0 && !over_ && read < kDrainCap && Clock::now() < until;) {
      const size_t n = readOne();
      if (n == 0) break;
      read += n;
    }
  };
  drain(out_fd_, [this] { return readStdout(); });
  drain(err_fd_, [this] { return readStderr(); });
  out_fd_ = -1;
  err_fd_ = -1;
}

std::optional<Clock::time_point> RunLoop::wakeAt(std::optional<Clock::time_point> deadline) const {
  if (!graceEnd_) return deadline;
  if (!deadline || *graceEnd_ < *deadline) return graceEnd_;
  return deadline;
}

// The earlier of the context's deadline and the launch's time limit.
std::optional<Clock::time_point> runDeadline(const Context& ctx, const ProcessSpec& launch) {
  auto deadline = ctx.Deadline();
  if (launch.timeout) {
    auto limit = Clock::now() + *launch.timeout;
    if (!deadline || limit < *deadline) deadline = limit;
  }
  return deadline;
}

}  // namespace

RunResult Run(const Context& ctx, const ProcessSpec& launch) {
  RunResult result;
  if (launch.stdin_mode == InputMode::kPipe || launch.stdout_mode == OutputMode::kPipe ||
      launch.stderr_mode == OutputMode::kPipe) {
    result.error = Error::New("process: pipes for the caller need Child::Start");
    return result;
  }
  if (Error e = ctx.Err()) {
    result.error = e;
    return result;
  }
  auto deadline = runDeadline(ctx, launch);
  auto made = makeWaker();
  if (!made) {
    result.error = made.error();
    return result;
  }
  std::shared_ptr<Waker> waker = std::move(*made);
  auto child = Child::start(launch);
  if (!child) {
    result.error = child.error();
    return result;
  }
  DoneCallback on_cancel = ctx.OnCancel([waker] {
    char byte = 1;
    if (::write(waker->write_end.Get(), &byte, 1) < 0) {
      // The pipe is full: the loop is already awake.
    }
  });
  RunLoop loop(**child, launch, (*child)->exitFd(), result);
  Error stopped = loop.Drive(ctx, deadline, waker->read_end.Get());
  loop.KeepExcerpt();
  if (loop.OverLimit()) {
    // Nobody reads the rest: a child still running is ended (a leader with
    // its group when reaped), or it could wait on a full pipe for ever.
    if (!loop.Exited()) (void)(*child)->Signal(SIGKILL);
    result.status = loop.Exited() ? *loop.Exited() : (*child)->Wait();
    result.error = loop.OverLimit();
    return result;
  }
  if (stopped && !loop.Exited()) {
    (void)(*child)->Signal(SIGKILL);
    result.status = (*child)->Wait();
    result.error = Error::Typed(result.status.Text(), std::make_shared<ExitError>(result.status), stopped);
    return result;
  }
  if (stopped) {
    // The child ended, but something it started still holds its output open.
    result.status = *loop.Exited();
    result.error = Error::Wrap("reading output", stopped);
    return result;
  }
  result.status = *loop.Exited();
  if (!result.status.Success()) {
    result.error = Error::Typed(result.status.Text(), std::make_shared<ExitError>(result.status));
  }
  return result;
}

}  // namespace pelmisto::core
