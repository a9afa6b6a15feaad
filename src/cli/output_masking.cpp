#include "cli/output_masking.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "cli/signal_shutdown.h"
#include "core/files.h"
#include "core/pipe.h"
#include "core/secret_filter.h"

namespace pelmisto::cli {

namespace {

// The cause kept for a write whose wait an ending signal cut short: the run
// ends by that signal, so nothing names it.
constexpr int kWaitEnded = ECANCELED;

// The largest piece handed to the descriptor in one write: what a pipe holds
// (64 KiB on Linux and macOS), so that a write into an emptied pipe never
// waits part-way for its reader.
constexpr std::size_t kPiece = std::size_t{64} << 10;

// True when SIGPIPE is ignored now (it was at start: nothing here changes it).
bool sigpipeIgnored() {
  struct sigaction now = {};
  return ::sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

}  // namespace

// Waits for a stream that cannot take more yet, until the context given to
// EndWaitsWith is cancelled. The pipe that wakes the waiters is made only
// when a first wait comes (most runs never wait); when it cannot be made,
// the waits look at the context every few milliseconds instead.
class MaskedStandardStreams::waitEnd {
 public:
  // How a wait ended.
  enum class Outcome { kRoom, kEnded, kFailed };

  void EndWith(const core::Context& ctx) {
    std::lock_guard lock(mu_);
    endable_ = true;
    on_cancel_ = ctx.OnCancel([this] { end(); });
    if (ctx.Done()) end();
  }

  // Waits until `fd` can take more, or the run is ending.
  Outcome ForRoom(int fd) {
    const int wake = wakeFd();
    for (;;) {
      if (ended_.load()) return Outcome::kEnded;
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};  // a negative fd is passed over
      const int ready = ::poll(p, 2, wake >= 0 ? -1 : kTickMs);
      if (ready < 0 && errno != EINTR) return Outcome::kFailed;
      if (ready > 0 && p[0].revents != 0) return Outcome::kRoom;
    }
  }

 private:
  static constexpr int kTickMs = 10;

  // Marks the run as ending and wakes every waiter; on the cancelling thread.
  void end() {
    ended_.store(true);
    const int wake = wake_write_.load();
    const unsigned char byte = 1;
    if (wake >= 0) (void)!::write(wake, &byte, 1);  // never read: every later poll sees it too
  }

  // The read end of the waking pipe, made on first use; -1 without one.
  int wakeFd() {
    if (const int fd = wake_read_.load(); fd >= 0) return fd;
    std::lock_guard lock(mu_);
    if (!made_ && endable_) {
      made_ = true;
      if (auto pipe = core::MakePipe(); pipe.ok()) {
        pipe_ = std::move(*pipe);
        wake_write_.store(pipe_.write_end.Get());
        wake_read_.store(pipe_.read_end.Get());
        // An end that came before the write end was known wakes nobody: the
        // waiter sees ended_ before it polls.
      }
    }
    return wake_read_.load();
  }

  std::mutex mu_;
  bool endable_ = false;  // a context can end the waits; guarded by mu_
  bool made_ = false;     // guarded by mu_
  core::Pipe pipe_;      // set once, under mu_
  std::atomic<int> wake_read_{-1};
  std::atomic<int> wake_write_{-1};
  std::atomic<bool> ended_{false};
  core::DoneCallback on_cancel_;  // destroyed first: no end() runs once the pipe closes
};

// A standard stream's descriptor, with no buffer of its own (the masking
// buffer before it passes whole lines and large pieces on): every write
// reaches the descriptor at once, in pieces a pipe holds whole, and a failed
// one is seen on the thread that made it, with its cause.
class MaskedStandardStreams::streamSink : public std::streambuf {
 public:
  // What a failed write does to the writes after it.
  enum class Failures {
    kKeep,  // the first failure is kept and nothing more is written (standard output)
    kDrop,  // the text is dropped and later writes are tried (standard error)
  };

  streamSink(int fd, bool closed_at_start, Failures failures, std::shared_ptr<waitEnd> wait_end)
      : fd_(fd),
        closed_at_start_(closed_at_start),
        failures_(failures),
        pipe_ignored_(sigpipeIgnored()),
        wait_end_(std::move(wait_end)) {}

  // The cause (an errno value) of the first failed write, or 0.
  int Failure() const { return failure_.load(); }

  // Writes all of `data`; false when the writer must call AfterFailure.
  bool Put(std::string_view data) {
    const auto size = static_cast<std::streamsize>(data.size());
    return xsputn(data.data(), size) == size;
  }

  // Called after a write reported a failure, with no lock held: a closed
  // pipe ends the run here, through the dying path, when the process can die
  // of SIGPIPE.
  void AfterFailure() const {
    if (met_closed_pipe_.load() && !pipe_ignored_) SignalShutdown::DieNowOf(SIGPIPE);
  }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

  // Returns n, unless the write failed and the failure is one to report:
  // any on standard output, a closed pipe that ends the run on standard error.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Once a write of standard output failed, the rest of it is lost:
    // nothing more is tried, so the failure is named once.
    if (failures_ == Failures::kKeep && failure_.load() != 0) return 0;
    const int cause = closed_at_start_ ? EBADF : write(s, static_cast<std::size_t>(n));
    if (cause == 0) return n;
    int none = 0;
    failure_.compare_exchange_strong(none, cause);
    if (cause == EPIPE) met_closed_pipe_.store(true);
    if (failures_ == Failures::kKeep || (cause == EPIPE && !pipe_ignored_)) return 0;
    return n;
  }

 private:
  // Writes all of `data` to the descriptor; 0, or the cause of the failure.
  int write(const char* data, std::size_t size) {
    // SIGPIPE for a write goes to the writing thread: blocked here, a closed
    // pipe is an EPIPE this code acts on, whichever thread wrote and whatever
    // the signal's action is this moment.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    std::size_t done = 0;
    int cause = 0;
    while (done < size) {
      const ssize_t wrote = ::write(fd_, data + done, std::min(size - done, kPiece));
      if (wrote > 0) {
        done += static_cast<std::size_t>(wrote);
        continue;
      }
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A non-blocking descriptor that is full: wait for its reader.
        const waitEnd::Outcome waited = wait_end_->ForRoom(fd_);
        if (waited == waitEnd::Outcome::kRoom) continue;
        cause = waited == waitEnd::Outcome::kEnded ? kWaitEnded : EAGAIN;
        break;
      }
      cause = wrote < 0 ? errno : EIO;
      break;
    }
    // The SIGPIPE of a closed pipe stays blocked and pending on this thread
    // until the dying path lets the process die of it.
    if (cause != EPIPE || pipe_ignored_) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return cause;
  }

  const int fd_;
  const bool closed_at_start_;
  const Failures failures_;
  const bool pipe_ignored_;  // SIGPIPE was ignored when the process started
  const std::shared_ptr<waitEnd> wait_end_;
  std::atomic<int> failure_{0};
  std::atomic<bool> met_closed_pipe_{false};
};

namespace {

using streamSink = MaskedStandardStreams::streamSink;

// Log lines written to standard output: straight to the descriptor, each
// whole line beside (never inside) a report line that the masking buffer
// holds, and a failed write handled as the report's is.
class outputLogWriter : public core::log::Writer {
 public:
  explicit outputLogWriter(std::shared_ptr<streamSink> sink) : sink_(std::move(sink)) {}
  core::Error Write(std::string_view data) override {
    if (sink_->Put(data)) return {};
    sink_->AfterFailure();
    return core::MakeSystemError("write", "standard output", sink_->Failure());
  }

 private:
  std::shared_ptr<streamSink> sink_;
};

// Log lines written to standard error, as every other text on it: a closed
// pipe ends the run, any other failure drops the line.
class errorLogWriter : public core::log::Writer {
 public:
  explicit errorLogWriter(std::shared_ptr<streamSink> sink) : sink_(std::move(sink)) {}
  core::Error Write(std::string_view data) override {
    if (!sink_->Put(data)) sink_->AfterFailure();
    return {};
  }

 private:
  std::shared_ptr<streamSink> sink_;
};

}  // namespace

MaskedStandardStreams::MaskedStandardStreams(core::ClosedStandardDescriptors closed)
    : out_original_(std::cout.rdbuf()),
      err_original_(std::cerr.rdbuf()),
      wait_end_(std::make_shared<waitEnd>()),
      out_sink_(std::make_shared<streamSink>(STDOUT_FILENO, closed.output, streamSink::Failures::kKeep, wait_end_)),
      err_sink_(std::make_shared<streamSink>(STDERR_FILENO, closed.error, streamSink::Failures::kDrop, wait_end_)),
      out_(std::make_unique<core::MaskingStreambuf>(out_sink_.get(), core::ProcessSecrets(),
                                                    [sink = out_sink_.get()] { sink->AfterFailure(); })),
      err_(std::make_unique<core::MaskingStreambuf>(err_sink_.get(), core::ProcessSecrets(),
                                                    [sink = err_sink_.get()] { sink->AfterFailure(); })) {
  std::cout.rdbuf(out_.get());
  std::cerr.rdbuf(err_.get());
}

MaskedStandardStreams::~MaskedStandardStreams() {
  FlushAll();
  std::cout.rdbuf(out_original_);
  std::cerr.rdbuf(err_original_);
}

void MaskedStandardStreams::FlushAll() {
  std::cout.flush();
  std::cerr.flush();
}

void MaskedStandardStreams::EndWaitsWith(const core::Context& ctx) { wait_end_->EndWith(ctx); }

std::shared_ptr<core::log::Writer> MaskedStandardStreams::OutputLogWriter() const {
  return std::make_shared<outputLogWriter>(out_sink_);
}

std::shared_ptr<core::log::Writer> MaskedStandardStreams::ErrorLogWriter() const {
  return std::make_shared<errorLogWriter>(err_sink_);
}

core::Error MaskedStandardStreams::OutputFailure() const {
  const int cause = out_sink_->Failure();
  if (cause == 0 || cause == kWaitEnded) return {};
  return core::MakeSystemError("write", "standard output", cause);
}

}  // namespace pelmisto::cli
