#include "cli/output_masking.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "cli/signal_shutdown.h"
#include "core/files.h"
#include "core/secret_filter.h"

namespace pelmisto::cli {

// Standard output's descriptor, with no buffer of its own (the masking
// buffer before it passes whole lines and large pieces on): every write
// reaches the descriptor at once, and a failed one is seen on the thread that
// made it, with its cause.
class MaskedStandardStreams::outputSink : public std::streambuf {
 public:
  outputSink() {
    struct sigaction now = {};
    pipe_ignored_ = ::sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
  }

  // The cause (an errno value) of the first failed write, or 0.
  int Failure() const { return failure_.load(); }

  // Writes all of `data`; false when it could not (see Failure).
  bool Put(std::string_view data) {
    const auto size = static_cast<std::streamsize>(data.size());
    return xsputn(data.data(), size) == size;
  }

  // Called after a write failed, with no lock held: a closed pipe ends the
  // run here, through the dying path, when the process can die of SIGPIPE.
  void AfterFailure() const {
    if (failure_.load() == EPIPE && !pipe_ignored_) SignalShutdown::DieNowOf(SIGPIPE);
  }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Once a write failed, the rest of the output is lost: nothing more is
    // tried, so the failure is named once.
    if (failure_.load() != 0) return 0;
    // SIGPIPE for a write goes to the writing thread: blocked here, a closed
    // pipe is an EPIPE this code acts on, whichever thread wrote and whatever
    // the signal's action is this moment.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    std::streamsize done = 0;
    int cause = 0;
    while (done < n) {
      const ssize_t wrote = ::write(STDOUT_FILENO, s + done, static_cast<size_t>(n - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        cause = wrote < 0 ? errno : EIO;
        break;
      }
      done += wrote;
    }
    if (cause != 0) {
      int none = 0;
      failure_.compare_exchange_strong(none, cause);
    }
    // The SIGPIPE of a closed pipe stays blocked and pending on this thread
    // until the dying path lets the process die of it.
    if (cause != EPIPE || pipe_ignored_) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return done;
  }

 private:
  bool pipe_ignored_ = false;  // SIGPIPE was ignored when the process started
  std::atomic<int> failure_{0};
};

namespace {

// Log lines written to standard output: straight to the descriptor, each
// whole line beside (never inside) a report line that the masking buffer
// holds, and a failed write handled as the report's is.
class outputLogWriter : public core::log::Writer {
 public:
  explicit outputLogWriter(std::shared_ptr<MaskedStandardStreams::outputSink> sink) : sink_(std::move(sink)) {}
  core::Error Write(std::string_view data) override {
    if (sink_->Put(data)) return {};
    sink_->AfterFailure();
    return core::MakeSystemError("write", "standard output", sink_->Failure());
  }

 private:
  std::shared_ptr<MaskedStandardStreams::outputSink> sink_;
};

}  // namespace

MaskedStandardStreams::MaskedStandardStreams()
    : out_original_(std::cout.rdbuf()),
      err_original_(std::cerr.rdbuf()),
      out_sink_(std::make_shared<outputSink>()),
      out_(std::make_unique<core::MaskingStreambuf>(out_sink_.get(), core::ProcessSecrets(),
                                                    [sink = out_sink_.get()] { sink->AfterFailure(); })),
      err_(std::make_unique<core::MaskingStreambuf>(err_original_, core::ProcessSecrets())) {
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

std::shared_ptr<core::log::Writer> MaskedStandardStreams::OutputLogWriter() const {
  return std::make_shared<outputLogWriter>(out_sink_);
}

core::Error MaskedStandardStreams::OutputFailure() const {
  const int cause = out_sink_->Failure();
  return cause == 0 ? core::Error() : core::MakeSystemError("write", "standard output", cause);
}

}  // namespace pelmisto::cli
