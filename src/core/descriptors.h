// How many more files this process may open, and one budget of them that
// callers starting children side by side share.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/context.h"
#include "core/result.h"

namespace pelmisto::core {

// The soft limit on open files less the descriptors open now, or a large
// number when the limit cannot be read; 0 when even the count cannot be
// taken for want of a descriptor. A moment's figure: other threads may open
// or close files at any time.
size_t FreeDescriptors();

// True when `err` (or a cause it keeps) is the system's "too many open
// files", for the process or for the whole system.
bool OutOfDescriptors(const Error& err);

// The descriptors that callers starting children leave free for what the
// process does besides: its own files, the other children's pipes, the HTTP
// client.
inline constexpr size_t kReservedDescriptors = 16;

// How many of `wanted` children, each holding at most `each` descriptors,
// fit in the free descriptors beyond the reserve: never fewer than one, so
// that the work goes on, slower.
size_t ChildrenThatFit(size_t wanted, size_t each);

// Room for the descriptors of children that run side by side, shared by
// every caller in the process, so that callers starting children at once do
// not together pass the open-file limit. A caller takes room for one child
// before starting it and gives it back once done with the child's output.
class DescriptorBudget {
 public:
  // Held room; given back when destroyed or reset.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    // True while other leases of the same budget hold room too.
    bool Shared() const;

   private:
    friend class DescriptorBudget;
    Lease(DescriptorBudget* budget, size_t count) : budget_(budget), count_(count) {}
    DescriptorBudget* budget_ = nullptr;
    size_t count_ = 0;
  };

  // `reserve`: descriptors left free for everything else the process does.
  explicit DescriptorBudget(size_t reserve) : reserve_(reserve) {}
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // The budget of the whole process.
  static DescriptorBudget& Shared();

  // Takes room for `count` descriptors: at once when no lease holds any (one
  // child may always try), else once the open-file limit leaves `count` free
  // beyond the reserve and beyond all the room held (some of which may not
  // be open yet). Waits for that, looking again whenever room is given back
  // and every few milliseconds; the context's error when it ends first.
  Result<Lease> Take(const Context& ctx, size_t count);

  // Makes `attempt` (starting one child, using it, and ending it) holding
  // room for `count` descriptors. An attempt that fails for want of
  // descriptors is made again once another holder of room gave it back; when
  // none holds any, a few times after a short pause (descriptors outside the
  // budget may be free again by then), and then its failure stands. Returns
  // the last attempt's error (none on success), or the context's error when
  // it ended before the first attempt could be made; a context that ends
  // while waiting to try again leaves the last attempt's error.
  Error WithRoom(const Context& ctx, size_t count, const std::function<Error()>& attempt);

 private:
  // How many times room was given back so far; for awaitGiveBack.
  uint64_t giveBacks() const;
  // Waits until room was given back after `since` (a giveBacks value), at
  // most `limit`; false when the context ended first.
  bool awaitGiveBack(const Context& ctx, uint64_t since, Clock::duration limit);
  // Gives back a lease's room and wakes the callers waiting for room.
  void giveBack(size_t count);
  bool roomFor(size_t count) const;  // with mu_ held

  const size_t reserve_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;         // guarded by mu_
  size_t leases_ = 0;       // guarded by mu_
  uint64_t giveBacks_ = 0;  // guarded by mu_
};

}  // namespace pelmisto::core
