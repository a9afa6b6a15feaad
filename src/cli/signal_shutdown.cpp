#include "cli/signal_shutdown.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iterator>

#include "core/leftovers.h"
#include "core/thread_start.h"

namespace pelmisto::cli {

namespace {

// The signals that end a run, in the order of SignalShutdown's tables.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// The byte that tells the watcher to stop; signals are passed as their number.
constexpr unsigned char kStopByte = 0;

// The pipe end the handler writes to; -1 while no handler is installed.
volatile std::sig_atomic_t gSignalPipe = -1;

// Only async-signal-safe work: pass the signal's number on to the watcher.
void onEndingSignal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  if (gSignalPipe >= 0) (void)!::write(gSignalPipe, &byte, 1);
  errno = saved;
}

// A pipe whose ends are closed on exec; the write end never blocks.
bool makePipe(core::UniqueFd& read_end, core::UniqueFd& write_end) {
  int fds[2] = {-1, -1};
  if (::pipe(fds) != 0) return false;
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  }
  return ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK) == 0;
}

// Reads one byte, waiting at most `limit` (negative: without limit); -1 on
// time-out or failure.
int readByte(int fd, int limit_ms) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, limit_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    unsigned char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? byte : -1;
  }
}

// The ending signals as a set.
sigset_t endingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

// Set by the first thread that walks the dying path.
std::atomic<bool> gDying{false};

// How long a thread that finds the dying path taken waits for the end it
// brings: well past the path's own wait for starts under way.
constexpr int kOtherWalkWaitMs = 10000;

// Walks the dying path, then dies of `sig`.
void dieNow(int sig) {
  if (gDying.exchange(true)) {
    // Another thread walks it (the watcher on SIGQUIT, a writer of a closed
    // standard output): two walks at once could each leave a path to the
    // other and die before it is gone. This thread does nothing more.
    for (int waited = 0; waited < kOtherWalkWaitMs; waited += 10) {
      timespec pause{0, 10L * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    SignalShutdown::DieOf(sig);
    return;
  }
  // The children (and their groups) may not have been ended yet, nor the
  // temporary files and folders removed: do it now, since nothing will once
  // this process is gone.
  core::EndLeftovers();
  SignalShutdown::DieOf(sig);
}

}  // namespace

static_assert(std::size(kEndingSignals) == SignalShutdown::kSignalCount);

SignalShutdown::SignalShutdown(core::CancelFunc cancel_root, std::chrono::milliseconds grace)
    : cancel_root_(std::move(cancel_root)) {
  if (!makePipe(read_end_, write_end_)) return;  // the run goes on with the default actions
  auto watcher = core::StartThread(core::Context::Background(), [this, grace] {
    // This thread takes the signals; every other one leaves them to it.
    const sigset_t ending = endingSet();
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    watch(grace);
  });
  if (!watcher.ok()) return;
  watcher_ = std::move(*watcher);
  gSignalPipe = write_end_.Get();
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction now = {};
    if (::sigaction(kEndingSignals[i], nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
    struct sigaction act = {};
    act.sa_handler = onEndingSignal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    installed_[i] = ::sigaction(kEndingSignals[i], &act, &old_[i]) == 0;
  }
  // The signals reach the watcher alone: this thread, and every thread it
  // starts from now on, blocks them (children start with none blocked). A
  // handler then always runs on a thread that waits for nothing but them,
  // never on one a long wait or a runtime could keep from acting on it.
  const sigset_t ending = endingSet();
  blocked_ = pthread_sigmask(SIG_BLOCK, &ending, &caller_mask_) == 0;
}

SignalShutdown::~SignalShutdown() { Finish(); }

void SignalShutdown::Finish() {
  if (!watcher_.joinable()) return;
  for (int i = 0; i < kSignalCount; ++i) {
    if (installed_[i]) ::sigaction(kEndingSignals[i], &old_[i], nullptr);
    installed_[i] = false;
  }
  const unsigned char stop = kStopByte;
  (void)!::write(write_end_.Get(), &stop, 1);
  watcher_.join();
  gSignalPipe = -1;
  // A signal that came since is taken now, by the old handler.
  if (blocked_) pthread_sigmask(SIG_SETMASK, &caller_mask_, nullptr);
  blocked_ = false;
}

void SignalShutdown::watch(std::chrono::milliseconds grace) {
  const int first = readByte(read_end_.Get(), -1);
  if (first <= 0) return;  // stopped, or the pipe failed
  received_.store(first);
  // SIGQUIT does not wait for the run to wind down.
  if (first == SIGQUIT) {
    dieNow(SIGQUIT);
    return;
  }
  cancel_root_();
  // The run now winds down and Finish stops this thread. A second signal, or
  // a run that does not end in time, ends the process at once; of SIGQUIT
  // when that is the second signal, else of the first.
  const int next = readByte(read_end_.Get(), static_cast<int>(grace.count()));
  if (next == kStopByte) return;
  if (next == SIGQUIT) received_.store(SIGQUIT);
  dieNow(received_.load());
}

void SignalShutdown::DieNowOf(int sig) { dieNow(sig); }

void SignalShutdown::DieOf(int sig) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
}

}  // namespace pelmisto::cli
