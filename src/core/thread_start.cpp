/*
 * Keeps a thread starter in a context under a key private to this file, and starts threads through
 * it or through std::thread. A std::system_error from either becomes an error Result.
 */
#include "core/thread_start.h"

#include <system_error>

namespace pelmisto::core {

namespace {

// Key of the starter carried in a context.
struct threadStarterKey {
  using Value = ThreadStarter;
};

}  // namespace

Context WithThreadStarter(const Context& parent, ThreadStarter start) {
  return WithValue<threadStarterKey>(parent, std::move(start));
}

Result<std::thread> StartThread(const Context& ctx, std::function<void()> fn) {
  try {
    // A stored but empty function counts as no starter and falls back to std::thread.
    if (const ThreadStarter* start = ctx.Value<threadStarterKey>(); start && *start) return (*start)(std::move(fn));
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Error::New(std::string("cannot start a thread: ") + e.code().message());
  }
}

}  // namespace pelmisto::core
