// Stores the access token or the policy cache under the ending-signal
// handling that the entry point sets up, and holds the write just before its
// rename (where a slow disk's sync keeps it), for tests that signal it there.
// Usage: held_write_probe token|cache GRACE_MS. Prints "held <temporary
// file>" once held; ends as the entry point does, dying of the signal that
// ended the run. With "dying" in place of GRACE_MS the process has already
// walked its dying path when it writes: it prints the write's error and
// ends with status 1 when the write failed.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "cli/auth/token_store.h"
#include "cli/commands/policy_cache.h"
#include "cli/signal_shutdown.h"
#include "core/context.h"
#include "core/files.h"
#include "core/leftovers.h"

namespace {

using namespace std::chrono_literals;

// Tells the test where the write is held, then stays there (at most a
// minute) as a write whose sync never ends would.
void holdHere(const std::string& tmp) {
  const std::string line = "held " + tmp + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);  // stands for a sync that does not return
  }
}

// A list of one policy, as a fetch returns it.
pelmisto::cli::PolicyList onePolicy() {
  pelmisto::cli::PolicyList list;
  list.given = true;
  pelmisto::cli::apiPolicy policy;
  policy.ID = "held";
  policy.Name = "Held";
  policy.EnabledStatus = "enabled";
  policy.PMXConfig = "{}";
  list.items.push_back(policy);
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelmisto;
  if (argc != 3) return 2;
  const std::string_view what = argv[1];
  // A SIGQUIT leaves no core file in the test's folders.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const auto write = [what] {
    return what == "token" ? cli::auth::SetAccessToken("tok-held-write") : cli::savePoliciesCache(onePolicy());
  };
  if (std::string_view(argv[2]) == "dying") {
    core::EndLeftovers();
    const core::Error err = write();
    if (err) std::printf("%s\n", err.Text().c_str());
    return err ? 1 : 0;
  }
  core::HoldAtomicWritesForTest(holdHere);
  auto [root, cancel_root] = core::WithCancel(core::Context::Background());
  cli::SignalShutdown shutdown(cancel_root, std::chrono::milliseconds(std::stol(argv[2])));
  const core::Error err = write();
  shutdown.Finish();
  if (const int sig = shutdown.Received(); sig != 0) cli::SignalShutdown::DieOf(sig);
  return err ? 1 : 0;
}
