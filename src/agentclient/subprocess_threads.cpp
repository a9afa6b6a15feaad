// The threads of one connection: the readers of the child's output, the
// watcher that kills the child when the context given to Connect ends, and
// the reaper that notices the child's end.
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "agentclient/subprocess_transport.h"

namespace pelmisto::agentclient::subprocess {

void Transport::startThreads(const core::Context& connect_ctx) {
  watchStop_ = false;
  threadsStopping_ = false;
  readersHalted_ = false;
  core::Child* child = cmd_.get();
  watcher_ = std::thread([this, connect_ctx, child] {
    std::unique_lock lock(watchMu_);
    bool stopped = connect_ctx.WaitFor(watchCv_, lock, [&] { return watchStop_; });
    if (!stopped) (void)child->Signal(SIGKILL);
  });
  const bool has_stderr = child->StderrFd() >= 0;
  {
    std::lock_guard wg(wgMu_);
    readersRunning_ = has_stderr ? 2 : 1;  // counted before any of them can end
  }
  stdoutThread_ = std::thread([this] { handleStdout(); });
  if (has_stderr && options_ && options_->StderrCallback) {
    stderrThread_ = std::thread([this] { handleStderrCallback(); });
  } else if (has_stderr) {
    stderrThread_ = std::thread([this] {
      copyStderr(StderrSink::kDebugWriter);
      readerDone();
    });
  }
  reaper_ = std::thread([this, child] { reapChild(*child); });
}

void Transport::reapChild(core::Child& child) {
  // Reaping the child ends its process group: whatever it started and left
  // running dies with it, and their ends of the output pipes close.
  child.Wait();
  std::unique_lock lock(wgMu_);
  bool settled = wgCv_.wait_for(lock, kOutputGrace, [&] { return readersRunning_ == 0 || threadsStopping_; });
  lock.unlock();
  // Something that left the group still holds the output open: read what is
  // waiting and stop.
  if (!settled) haltReaders();
}

void Transport::haltReaders() {
  if (stopWrite_) (void)!::write(stopWrite_.Get(), "x", 1);
}

void Transport::readerDone() {
  std::lock_guard lock(wgMu_);
  --readersRunning_;
  wgCv_.notify_all();
}

bool Transport::waitReaders(core::Clock::duration limit) {
  std::unique_lock lock(wgMu_);
  return wgCv_.wait_for(lock, limit, [&] { return readersRunning_ == 0; });
}

void Transport::stopThreads() {
  readersHalted_ = true;
  haltReaders();
  {
    std::lock_guard lock(wgMu_);
    threadsStopping_ = true;
    wgCv_.notify_all();
  }
  {
    std::lock_guard lock(watchMu_);
    watchStop_ = true;
    watchCv_.notify_all();
  }
  // The child has ended by now (Close and a failed Connect stop it first), so
  // the reaper returns.
  for (std::thread* t : {&stdoutThread_, &stderrThread_, &watcher_, &reaper_}) {
    if (t->joinable()) t->join();
  }
  stopRead_.Reset();
  stopWrite_.Reset();
}

}  // namespace pelmisto::agentclient::subprocess
