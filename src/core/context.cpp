#include "core/context.h"

#include <condition_variable>
#include <map>
#include <thread>

namespace pelmisto::core {

const Error& Canceled() {
  static const Error kErr = Error::New("context canceled");
  return kErr;
}

const Error& DeadlineExceeded() {
  static const Error kErr = Error::New("context deadline exceeded");
  return kErr;
}

// The callbacks of one cancellable context; shared with the DoneCallback
// handles so that unregistering never touches a dead context.
struct DoneCallback::State {
  std::mutex mu;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t running = 0;  // id of the callback being run; 0 when none
  std::thread::id runner;     // the thread running it
  std::condition_variable finished;
};

DoneCallback& DoneCallback::operator=(DoneCallback&& other) noexcept {
  if (this != &other) {
    DoneCallback old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

DoneCallback::~DoneCallback() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->callbacks.erase(id_);
  // A callback that is running may still use what its owner is about to
  // destroy: wait for it, unless it is this very thread that runs it.
  if (state_->running == id_ && state_->runner != std::this_thread::get_id()) {
    state_->finished.wait(lock, [&] { return state_->running != id_; });
  }
}

struct Context::State {
  std::shared_ptr<const State> parent;
  // Set for cancellable contexts: the nearest cancellable ancestor otherwise.
  std::shared_ptr<DoneCallback::State> cancel;
  std::optional<Clock::time_point> deadline;
  std::optional<std::type_index> key;
  std::shared_ptr<const void> value;
  // Keeps this context registered with its parent's cancellation.
  DoneCallback parent_link;
};

namespace {

// Runs the callbacks one at a time, outside the lock, each marked as running
// so that its handle's destructor can wait for it.
void cancelState(const std::shared_ptr<DoneCallback::State>& st) {
  std::unique_lock lock(st->mu);
  if (st->cancelled) return;
  st->cancelled = true;
  while (!st->callbacks.empty()) {
    auto first = st->callbacks.begin();
    std::function<void()> fn = std::move(first->second);
    st->running = first->first;
    st->runner = std::this_thread::get_id();
    st->callbacks.erase(first);
    lock.unlock();
    fn();
    lock.lock();
    st->running = 0;
    st->finished.notify_all();
  }
}

}  // namespace

Context Context::Background() {
  static const Context kBackground(std::make_shared<State>());
  return kBackground;
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!state_) return {};
  if (state_->cancel) {
    std::lock_guard lock(state_->cancel->mu);
    if (state_->cancel->cancelled) {
      return state_->deadline && Clock::now() >= *state_->deadline ? DeadlineExceeded() : Canceled();
    }
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return DeadlineExceeded();
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const { return state_ ? state_->deadline : std::nullopt; }

DoneCallback Context::OnCancel(std::function<void()> fn) const {
  if (!state_ || !state_->cancel) return {};
  auto& st = state_->cancel;
  std::lock_guard lock(st->mu);
  if (st->cancelled) return {};
  auto id = st->next_id++;
  st->callbacks.emplace(id, std::move(fn));
  return DoneCallback(st, id);
}

DoneCallback Context::onCancelNotify(std::condition_variable& cv, std::mutex& mu) const {
  return OnCancel([&cv, &mu] {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  });
}

bool Context::SleepFor(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  WaitUntil(cv, lock, Clock::now() + d, [] { return false; });
  return !Done();
}

const void* Context::findValue(std::type_index key) const {
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->key && *s->key == key) return s->value.get();
  }
  return nullptr;
}

Context Context::withValue(const Context& parent, std::type_index key, std::shared_ptr<const void> value) {
  auto base = parent.state_ ? parent.state_ : Background().state_;
  auto st = std::make_shared<State>();
  st->parent = base;
  st->cancel = base->cancel;
  st->deadline = base->deadline;
  st->key = key;
  st->value = std::move(value);
  return Context(std::move(st));
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto base = parent.state_ ? parent.state_ : Context::Background().state_;
  auto st = std::make_shared<Context::State>();
  st->parent = base;
  st->cancel = std::make_shared<DoneCallback::State>();
  st->deadline = base->deadline;
  if (deadline != Clock::time_point::max() && (!st->deadline || deadline < *st->deadline)) st->deadline = deadline;
  std::weak_ptr<DoneCallback::State> weak = st->cancel;
  Context parent_ctx(base);
  st->parent_link = parent_ctx.OnCancel([weak] {
    if (auto s = weak.lock()) cancelState(s);
  });
  // The link above may already be cancelling the new context on another
  // thread, so its flag is set under its own lock, never under the parent's.
  if (base->cancel) {
    bool parent_cancelled = false;
    {
      std::lock_guard lock(base->cancel->mu);
      parent_cancelled = base->cancel->cancelled;
    }
    if (parent_cancelled) {
      std::lock_guard lock(st->cancel->mu);
      st->cancel->cancelled = true;
    }
  }
  CancelFunc cancel = [cs = st->cancel] { cancelState(cs); };
  return {Context(std::move(st)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace pelmisto::core
