// Starting threads without exceptions: a system that cannot give one more
// thread is an error value that callers end through their normal failure path.
#pragma once

#include <functional>
#include <thread>

#include "core/context.h"
#include "core/result.h"

namespace pelmisto::core {

// Starts a thread running the given function; may throw std::system_error.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// A child context whose thread starts go through `start` (tests make them fail).
Context WithThreadStarter(const Context& parent, ThreadStarter start);

// Starts `fn` on a new thread with the context's starter, or std::thread when
// the context carries none. Fails with "cannot start a thread: <reason>".
Result<std::thread> StartThread(const Context& ctx, std::function<void()> fn);

}  // namespace pelmisto::core
