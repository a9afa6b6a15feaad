// Looks in the system's process table: is a process still there?
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "core/process.h"

namespace pelmisto::test_support {

// True while `pid` is a live process (one that has died and waits to be
// reaped by its parent, a zombie, counts as gone). Asks `ps`, as a user would.
inline bool ProcessLives(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  core::ProcessSpec ps;
  ps.program = "ps";
  ps.args = {"-o", "stat=", "-p", std::to_string(pid)};
  ps.stderr_mode = core::OutputMode::kDiscard;
  auto listed = core::Run(core::Context::Background(), ps);
  size_t at = listed.out.find_first_not_of(" \t\n");
  return at != std::string::npos && listed.out[at] != 'Z';
}

// Waits up to `limit` (generous: a process killed with its group disappears
// as soon as the system has delivered the signal) for `pid` to be gone; true
// when it is.
inline bool ProcessGoneWithin(long pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (ProcessLives(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    // Polls the process table, which has no way to wake a waiter.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace pelmisto::test_support
