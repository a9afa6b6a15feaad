// The threads of one connection: the readers of the child's output, the
// watcher that kills the child when the context given to Connect ends, the
// reaper that notices the child's end and, in streaming mode, the dispatcher
// of the program's control requests. Every one starts through the context's
// thread starter, so a system out of threads fails Connect.
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "agentclient/subprocess_transport.h"
#include "core/thread_start.h"

namespace pelmisto::agentclient::subprocess {

namespace {

using namespace std::chrono_literals;

// How long Close waits for the threads once the child has ended and the
// readers were told to stop: only a caller's callback can take longer.
constexpr auto kThreadStopWait = 2s;

// The transport whose reader runs on this thread, while it is counted as
// running: a Close called from a caller's callback on a reader does not wait
// for that reader.
thread_local const Transport* readerOnThisThread = nullptr;

}  // namespace

core::Error Transport::startThread(const core::Context& ctx, std::function<void()> fn) {
  auto tracked = std::make_unique<Tracked>();
  Tracked* slot = tracked.get();
  std::unique_lock lock(wgMu_);
  auto started = core::StartThread(ctx, [this, slot, fn = std::move(fn)] {
    fn();
    std::lock_guard done(wgMu_);
    slot->done = true;
    wgCv_.notify_all();
  });
  if (!started) return started.error();
  // Still under the lock: the thread notes its end only after this.
  slot->thread = std::move(*started);
  threads_.push_back(std::move(tracked));
  return {};
}

core::Error Transport::startThreads(const core::Context& connect_ctx) {
  {
    std::lock_guard lock(wgMu_);
    threadsStopping_ = false;
    exited_.reset();
    readersRunning_ = 0;
  }
  {
    std::lock_guard lock(watchMu_);
    watchStop_ = false;
  }
  readersHalted_ = false;
  core::Child* child = cmd_.get();
  // The reaper first: once it runs, Close learns of the child's end from it.
  {
    std::lock_guard lock(wgMu_);
    reaping_ = true;
  }
  if (core::Error err = startThread(connect_ctx, [this, child] { reapChild(*child); })) {
    std::lock_guard lock(wgMu_);
    reaping_ = false;
    return err;
  }
  core::Error err = startThread(connect_ctx, [this, connect_ctx, child] {
    std::unique_lock lock(watchMu_);
    bool stopped = connect_ctx.WaitFor(watchCv_, lock, [&] { return watchStop_; });
    if (!stopped) (void)child->Signal(SIGKILL);
  });
  if (err) return err;
  {
    std::lock_guard lock(wgMu_);
    ++readersRunning_;  // counted before it can end
  }
  if (core::Error failed = startThread(connect_ctx, [this] {
        readerOnThisThread = this;
        handleStdout();
      })) {
    readerDone();
    msgChan_->Close();
    errChan_->Close();
    return failed;
  }
  if (child->StderrFd() < 0) return {};
  {
    std::lock_guard lock(wgMu_);
    ++readersRunning_;
  }
  std::function<void()> body;
  if (options_ && options_->StderrCallback) {
    body = [this] {
      readerOnThisThread = this;
      handleStderrCallback();
    };
  } else {
    const StderrSink sink = options_ && options_->DebugWriter ? StderrSink::kDebugWriter : StderrSink::kFile;
    body = [this, sink] {
      readerOnThisThread = this;
      copyStderr(sink);
      readerDone();
    };
  }
  if (core::Error failed = startThread(connect_ctx, std::move(body))) {
    readerDone();
    return failed;
  }
  return {};
}

void Transport::reapChild(core::Child& child) {
  // Reaping the child ends its process group: whatever it started and left
  // running dies with it, and their ends of the output pipes close.
  noteExit(child.Wait());
  std::unique_lock lock(wgMu_);
  bool settled = wgCv_.wait_for(lock, kOutputGrace, [&] { return readersRunning_ == 0 || threadsStopping_; });
  lock.unlock();
  // Something that left the group still holds the output open: read what is
  // waiting and stop.
  if (!settled) haltReaders();
}

void Transport::noteExit(const core::ExitStatus& status) {
  {
    std::lock_guard lock(wgMu_);
    exited_ = status;
    wgCv_.notify_all();
  }
  // Nobody reads the input any more, whatever still holds it open: the write
  // under way and those waiting for their turn give up.
  core::CancelFunc stop;
  {
    std::lock_guard lock(inputMu_);
    agentEnded_ = true;
    stop = inputStop_;
    inputCv_.notify_all();
  }
  if (stop) stop();
}

void Transport::haltReaders() {
  if (stopWrite_) (void)!::write(stopWrite_.Get(), "x", 1);
}

void Transport::readerDone() {
  if (readerOnThisThread == this) readerOnThisThread = nullptr;
  std::lock_guard lock(wgMu_);
  --readersRunning_;
  wgCv_.notify_all();
}

bool Transport::waitReaders(core::Clock::duration limit) {
  // A reader does not wait for itself: it ends once its caller's callback
  // has returned.
  const int own = readerOnThisThread == this ? 1 : 0;
  std::unique_lock lock(wgMu_);
  return wgCv_.wait_for(lock, limit, [&] { return readersRunning_ <= own; });
}

bool Transport::stopThreads() {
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
  const auto self = std::this_thread::get_id();
  {
    std::unique_lock lock(wgMu_);
    // The child has ended by now (Close and a failed Connect stop it first),
    // so only a thread held in a caller's callback can keep us waiting.
    auto settled = [&] {
      for (const auto& t : threads_) {
        if (!t->done && t->thread.get_id() != self) return false;
      }
      return true;
    };
    wgCv_.wait_for(lock, kThreadStopWait, settled);
  }
  return joinEndedThreads();
}

bool Transport::joinEndedThreads() {
  std::vector<std::unique_ptr<Tracked>> ended;
  bool left = false;
  {
    std::lock_guard lock(wgMu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if ((*it)->done) {
        ended.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        left = true;
        ++it;
      }
    }
    if (!left) reaping_ = false;
  }
  // Their bodies have returned: these joins are short.
  for (auto& t : ended) t->thread.join();
  return !left;
}

bool Transport::onOwnThread() {
  const auto self = std::this_thread::get_id();
  {
    std::lock_guard lock(mu_);
    if (connecting_ && connectThread_ == self) return true;
  }
  std::lock_guard lock(wgMu_);
  for (const auto& t : threads_) {
    if (t->thread.get_id() == self) return true;
  }
  return false;
}

bool Transport::threadsLeft() {
  std::lock_guard lock(wgMu_);
  return !threads_.empty();
}

void Transport::joinAllThreads() {
  std::vector<std::unique_ptr<Tracked>> left;
  {
    std::lock_guard lock(wgMu_);
    left.swap(threads_);
    reaping_ = false;
  }
  for (auto& t : left) t->thread.join();
}

}  // namespace pelmisto::agentclient::subprocess
