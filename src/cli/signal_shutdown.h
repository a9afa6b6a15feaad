// Ending a run on SIGTERM, SIGINT or SIGHUP without leaving children behind:
// the root context is cancelled, which ends every child started under it,
// and once the run has wound down the process dies of that same signal, so
// whoever started it sees how it ended. SIGQUIT (Ctrl-\) does not wind down:
// it ends every child and removes every temporary path at once, then the
// process dies of it by its default action (a core dump where the system
// makes one). A closed standard output takes that same dying path and the
// process dies of SIGPIPE (see DieNowOf).
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "core/context.h"
#include "core/unique_fd.h"

namespace pelmisto::cli {

// The process's handling of the four ending signals, for one run.
class SignalShutdown {
 public:
  // How long the run may take to wind down after a signal before the
  // process dies of it anyway.
  static constexpr std::chrono::seconds kGrace{5};
  // How many signals it handles: SIGTERM, SIGINT, SIGHUP and SIGQUIT.
  static constexpr int kSignalCount = 4;

  // Installs the handlers (a signal ignored at start stays ignored) and starts
  // the thread that acts on them, the only one that takes them. Call before
  // any other thread starts.
  explicit SignalShutdown(core::CancelFunc cancel_root, std::chrono::milliseconds grace = kGrace);
  // Finishes, when not done yet.
  ~SignalShutdown();
  SignalShutdown(const SignalShutdown&) = delete;
  SignalShutdown& operator=(const SignalShutdown&) = delete;

  // Stops and joins the watching thread and puts the old handlers and the
  // constructing thread's signal mask back; called on that thread.
  void Finish();
  // The signal that ended the run, or 0.
  int Received() const { return received_.load(); }
  // Restores the default action of `sig` and raises it: the process dies of
  // it. Returns only if it somehow survives.
  static void DieOf(int sig);
  // Walks the dying path (every child not yet reaped ended, every temporary
  // path removed) on the calling thread, then dies of `sig`: for an end that
  // no ending signal brought. When another thread walks it already, waits
  // (bounded) for the end it brings. Lock-free; returns only if the process
  // somehow survives.
  static void DieNowOf(int sig);

 private:
  // Reads the signals the handler passes on; acts on the first.
  void watch(std::chrono::milliseconds grace);

  core::CancelFunc cancel_root_;
  core::UniqueFd read_end_;
  core::UniqueFd write_end_;
  struct sigaction old_[kSignalCount] = {};
  bool installed_[kSignalCount] = {};
  sigset_t caller_mask_ = {};  // the constructing thread's mask before it blocked the signals
  bool blocked_ = false;       // the constructing thread blocks the signals until Finish
  std::atomic<int> received_{0};
  std::thread watcher_;
};

}  // namespace pelmisto::cli
