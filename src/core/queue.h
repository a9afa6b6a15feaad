// Bounded, closable first-in-first-out queues whose waits also end with a
// context, and a wait on several queues at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace pelmisto::core {

// The error of a Put on a closed queue.
const Error& QueueClosed();

// What a TryGet found.
enum class TakeStatus {
  kItem,    // an item was taken
  kEmpty,   // nothing queued yet, the queue is open
  kClosed,  // nothing queued and the queue is closed: nothing will come
};

// Wakes a thread that waits on several queues (see WaitAny); a queue notifies
// every watcher registered with it whenever an item or its closing arrives.
class QueueWatcher {
 public:
  // Marks the watcher fired and wakes its waiter.
  void Notify() {
    std::lock_guard lock(mu_);
    fired_ = true;
    cv_.notify_all();
  }

 private:
  template <typename... Queues>
  friend bool WaitAny(const Context& ctx, Queues&... queues);
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// A queue with room for `capacity` items (at least one). Put waits for room,
// Get for an item; both give up when the context ends. After Close, Put fails
// and Get hands out what is left, then reports the end. Safe for any number of
// producers and consumers.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds `item` once there is room. Fails with the context's error when it
  // ends first, or with QueueClosed() when the queue is (or gets) closed.
  Error Put(const Context& ctx, T item) {
    std::unique_lock lock(mu_);
    bool ready = ctx.WaitFor(not_full_, lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return QueueClosed();
    if (!ready) return ctx.Err();
    items_.push_back(std::move(item));
    changed();
    return {};
  }

  // Takes the oldest item, waiting for one. An empty optional means the queue
  // is closed and drained; an error is the context's, when it ended first.
  Result<std::optional<T>> Get(const Context& ctx) {
    std::unique_lock lock(mu_);
    bool ready = ctx.WaitFor(not_empty_, lock, [&] { return closed_ || !items_.empty(); });
    if (!items_.empty()) return std::optional<T>(take());
    if (closed_) return std::optional<T>();
    (void)ready;
    return ctx.Err();
  }

  // Adds `item` when there is room, without waiting; false (the item
  // dropped) when the queue is full or closed.
  bool TryPut(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    changed();
    return true;
  }

  // Takes the oldest item into `out` without waiting.
  TakeStatus TryGet(T& out) {
    std::lock_guard lock(mu_);
    if (!items_.empty()) {
      out = take();
      return TakeStatus::kItem;
    }
    return closed_ ? TakeStatus::kClosed : TakeStatus::kEmpty;
  }

  // Closes the queue: later Puts fail, waiting Puts give up, and Gets end once
  // the queued items are taken. Closing twice is harmless.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed();
  }

  // True once closed (items may still be queued).
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The number of queued items.
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // The most items the queue holds.
  std::size_t Capacity() const { return capacity_; }

 private:
  template <typename... Queues>
  friend bool WaitAny(const Context& ctx, Queues&... queues);

  T take() {
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }
  // Wakes every kind of waiter; the lock is held.
  void changed() {
    not_empty_.notify_all();
    not_full_.notify_all();
    for (QueueWatcher* w : watchers_) w->Notify();
  }
  // Registers `w` unless an item or the closing is already there; the
  // registration is undone by unwatch.
  bool watchOrReady(QueueWatcher* w) {
    std::lock_guard lock(mu_);
    if (closed_ || !items_.empty()) return true;
    watchers_.push_back(w);
    return false;
  }
  void unwatch(QueueWatcher* w) {
    std::lock_guard lock(mu_);
    std::erase(watchers_, w);
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  std::vector<QueueWatcher*> watchers_;
};

// Waits until one of `queues` holds an item or is closed, or `ctx` ends.
// Returns false when the context ended the wait. Take the item afterwards with
// TryGet, in the order of preference (another consumer may have been faster).
template <typename... Queues>
bool WaitAny(const Context& ctx, Queues&... queues) {
  QueueWatcher watcher;
  bool ready = false;
  // Register with every queue; stop early when one is ready already.
  std::vector<std::function<void()>> undo;
  auto visit = [&](auto& q) {
    if (ready) return;
    if (q.watchOrReady(&watcher)) {
      ready = true;
    } else {
      undo.push_back([&q, &watcher] { q.unwatch(&watcher); });
    }
  };
  (visit(queues), ...);
  bool woke = true;
  if (!ready) {
    std::unique_lock lock(watcher.mu_);
    woke = ctx.WaitFor(watcher.cv_, lock, [&] { return watcher.fired_; });
  }
  // Unregistering takes each queue's lock, under which it notifies: after
  // this no queue touches the watcher any more.
  for (auto& u : undo) u();
  return woke;
}

}  // namespace pelmisto::core
