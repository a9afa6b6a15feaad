#include "core/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "core/files.h"
#include "core/process.h"

namespace pelmisto::core {

size_t FreeDescriptors() {
  constexpr size_t kUnknown = 1 << 20;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnknown;
  // /dev/fd lists the open descriptors on Linux and macOS alike.
  DIR* dir = ::opendir("/dev/fd");
  if (dir == nullptr) return errno == EMFILE || errno == ENFILE ? 0 : kUnknown;
  size_t open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(dir);
  open = open > 0 ? open - 1 : 0;  // the listing's own descriptor
  const auto cur = static_cast<size_t>(limit.rlim_cur);
  return cur > open ? cur - open : 0;
}

bool OutOfDescriptors(const Error& err) {
  for (Error at = err; at; at = at.Cause()) {
    int code = 0;
    if (const auto* sys = dynamic_cast<const SystemError*>(at.Detail())) code = sys->code;
    if (const auto* start = dynamic_cast<const StartError*>(at.Detail())) code = start->code;
    if (code == EMFILE || code == ENFILE) return true;
  }
  return false;
}

size_t ChildrenThatFit(size_t wanted, size_t each) {
  const size_t free = FreeDescriptors();
  const size_t room = free > kReservedDescriptors && each > 0 ? (free - kReservedDescriptors) / each : 0;
  return std::max<size_t>(1, std::min(wanted, room));
}

DescriptorBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), count_(std::exchange(other.count_, 0)) {}

DescriptorBudget::Lease& DescriptorBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (budget_ != nullptr) budget_->giveBack(count_);
    budget_ = std::exchange(other.budget_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

DescriptorBudget::Lease::~Lease() {
  if (budget_ != nullptr) budget_->giveBack(count_);
}

bool DescriptorBudget::Lease::Shared() const {
  if (budget_ == nullptr) return false;
  std::lock_guard lock(budget_->mu_);
  return budget_->leases_ > 1;
}

DescriptorBudget& DescriptorBudget::Shared() {
  static DescriptorBudget budget(kReservedDescriptors);
  return budget;
}

bool DescriptorBudget::roomFor(size_t count) const {
  return leases_ == 0 || FreeDescriptors() >= reserve_ + held_ + count;
}

Result<DescriptorBudget::Lease> DescriptorBudget::Take(const Context& ctx, size_t count) {
  // The room also changes as descriptors outside the budget open and close,
  // which nothing announces: look again now and then.
  constexpr auto kLookAgain = std::chrono::milliseconds(20);
  std::unique_lock lock(mu_);
  while (!roomFor(count)) {
    const uint64_t seen = giveBacks_;
    ctx.WaitUntil(cv_, lock, Clock::now() + kLookAgain, [&] { return giveBacks_ != seen; });
    if (Error e = ctx.Err()) return e;
  }
  held_ += count;
  ++leases_;
  return Lease(this, count);
}

Error DescriptorBudget::WithRoom(const Context& ctx, size_t count, const std::function<Error()>& attempt) {
  // After a failed attempt: how long to wait for room given back by another
  // holder, and the pause when no other holds any.
  constexpr auto kAwaitOthers = std::chrono::seconds(1);
  constexpr auto kPause = std::chrono::milliseconds(50);
  constexpr int kTriesAlone = 5;
  int alone = 0;
  Error err;  // the last attempt's
  for (;;) {
    auto lease = Take(ctx, count);
    if (!lease.ok()) return err ? err : lease.error();
    // Room that another holder gives back from here on may be what the next
    // attempt needs; our own, given back below, counts one.
    const uint64_t since = giveBacks() + 1;
    err = attempt();
    if (!OutOfDescriptors(err)) return err;
    const bool others = lease->Shared();
    *lease = Lease();
    if (!others && ++alone >= kTriesAlone) return err;
    if (!awaitGiveBack(ctx, since, others ? kAwaitOthers : kPause)) return err;
  }
}

uint64_t DescriptorBudget::giveBacks() const {
  std::lock_guard lock(mu_);
  return giveBacks_;
}

bool DescriptorBudget::awaitGiveBack(const Context& ctx, uint64_t since, Clock::duration limit) {
  std::unique_lock lock(mu_);
  ctx.WaitUntil(cv_, lock, Clock::now() + limit, [&] { return giveBacks_ != since; });
  return !ctx.Done();
}

void DescriptorBudget::giveBack(size_t count) {
  {
    std::lock_guard lock(mu_);
    held_ -= count;
    --leases_;
    ++giveBacks_;
  }
  cv_.notify_all();
}

}  // namespace pelmisto::core
