// Context: cancellation, an optional deadline and typed values, handed down
// every call that may wait, start a process or carry request-scoped data.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <utility>

#include "core/error.h"

namespace pelmisto::core {

// The error of a context that was cancelled.
const Error& Canceled();
// The error of a context whose deadline passed.
const Error& DeadlineExceeded();

using Clock = std::chrono::steady_clock;

class Context;

// Keeps a done-callback registered; unregisters it when destroyed.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(DoneCallback&&) noexcept = default;
  DoneCallback& operator=(DoneCallback&&) noexcept;
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  ~DoneCallback();

  // The shared registry of one cancellable context (defined in context.cpp).
  struct State;

 private:
  friend class Context;
  DoneCallback(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

// An immutable handle; children are derived with WithCancel, WithDeadline,
// WithTimeout and WithValue. A default-built Context is "absent" and behaves
// like Background().
class Context {
 public:
  Context() = default;
  // A context that is never cancelled and carries no values.
  static Context Background();

  // True for a default-built context (no context given).
  bool IsAbsent() const { return state_ == nullptr; }
  // True once cancelled or past its deadline.
  bool Done() const;
  // Canceled() or DeadlineExceeded() once done, else no error.
  Error Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under Key by this context or an ancestor, or null.
  // Key is a tag type naming its value type as Key::Value.
  template <typename Key>
  const typename Key::Value* Value() const {
    return static_cast<const typename Key::Value*>(findValue(typeid(Key)));
  }

  // Runs `fn` once, on the cancelling thread, when this context is cancelled
  // (a passed deadline does not call it: waiters watch Deadline() themselves).
  // When the context is already cancelled `fn` is not called: check Done()
  // after registering. Destroying the returned handle waits for a running
  // `fn` to finish (unless on the thread running it), so `fn` may use what the
  // handle's owner destroys after it.
  DoneCallback OnCancel(std::function<void()> fn) const;

  // Waits on `cv` (whose mutex `lock` holds) until `ready()` is true or the
  // context is done; returns false when the context ended the wait.
  template <typename Pred>
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred ready) const;

  // Like WaitFor, but also gives up at `until`; returns ready().
  template <typename Pred>
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point until,
                 Pred ready) const;

  // Sleeps for `d` or until the context is done; returns false when it ended.
  bool SleepFor(Clock::duration d) const;

 private:
  struct State;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
  template <typename Key>
  friend Context WithValue(const Context& parent, typename Key::Value value);
  static Context withValue(const Context& parent, std::type_index key, std::shared_ptr<const void> value);
  const void* findValue(std::type_index key) const;
  DoneCallback onCancelNotify(std::condition_variable& cv, std::mutex& mu) const;

  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A function that cancels its context; safe to call many times, from any thread.
using CancelFunc = std::function<void()>;

// A child that is cancelled by its CancelFunc or with its parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also done at `deadline`.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
// A child that is also done after `timeout`.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// A child that carries `value` under the tag type Key.
template <typename Key>
Context WithValue(const Context& parent, typename Key::Value value) {
  return Context::withValue(parent, typeid(Key), std::make_shared<const typename Key::Value>(std::move(value)));
}

template <typename Pred>
bool Context::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point until,
                        Pred ready) const {
  auto limit = until;
  if (auto d = Deadline(); d && *d < limit) limit = *d;
  for (;;) {
    if (ready()) return true;
    if (Done() || Clock::now() >= limit) return false;
    lock.unlock();
    DoneCallback wake = onCancelNotify(cv, *lock.mutex());
    lock.lock();
    while (!ready() && !Done() && Clock::now() < limit) {
      if (limit == Clock::time_point::max()) {
        cv.wait(lock);
      } else {
        cv.wait_until(lock, limit);
      }
    }
    // Unregister without the caller's lock: a notification that is running
    // takes it, and unregistering waits for that notification to finish, so
    // `cv` and the mutex are never touched once this returns. The state may
    // change meanwhile, hence the new round.
    lock.unlock();
    wake = DoneCallback();
    lock.lock();
  }
}

template <typename Pred>
bool Context::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred ready) const {
  return WaitUntil(cv, lock, Clock::time_point::max(), std::move(ready));
}

}  // namespace pelmisto::core
