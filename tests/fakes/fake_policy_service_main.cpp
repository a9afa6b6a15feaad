// The stand-in policy service as a program, for tests of the built binary.
// See policy_service.h for its options.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "core/files.h"
#include "policy_service.h"

namespace {

// Writes the reason to stderr and returns exit status 2; every bad option and every failure before
// serving ends here.
int usage(const std::string& why) {
  std::cerr << "fake_policy_service: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using pelmisto::testing::CannedReply;
  std::string token, seed, repos, port_file;
  std::optional<CannedReply> all;
  // The reply for all stays nullopt unless a reply option appears. The first such option creates a
  // default reply, so `--delay-ms 50` alone gives status 200 with an empty body, delayed by 50 ms.
  auto canned = [&]() -> CannedReply& {
    if (!all) all.emplace();
    return *all;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument by advancing i. When the option is last, it yields "", so
    // `--token` alone fails the check below, and a trailing `--status` gives atoi("") = 0.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--token") {
      token = value();
    } else if (arg == "--seed") {
      seed = value();
    } else if (arg == "--repos") {
      repos = value();
    } else if (arg == "--port-file") {
      port_file = value();
    } else if (arg == "--status") {
      canned().status = std::atoi(value().c_str());
    } else if (arg == "--body") {
      canned().body = value();
    } else if (arg == "--delay-ms") {
      canned().delay = std::chrono::milliseconds(std::atoi(value().c_str()));
    } else if (arg == "--stall-body") {
      canned().stall_body = true;
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (token.empty()) return usage("--token is required");
  pelmisto::testing::FakePolicyService service(token);
  if (!seed.empty()) {
    auto text = pelmisto::core::ReadFile(seed);
    if (!text.ok()) return usage(text.error().Text());
    auto rules = pelmisto::testing::ParseRules(*text);
    if (!rules.ok()) return usage("seed: " + rules.error().Text());
    // AddRule replaces any rule with the same id, so a later duplicate in the seed wins.
    for (auto& r : *rules) service.AddRule(std::move(r));
  }
  if (!repos.empty()) {
    auto text = pelmisto::core::ReadFile(repos);
    if (!text.ok()) return usage(text.error().Text());
    auto list = pelmisto::testing::ParseRepositories(*text);
    if (!list.ok()) return usage("repos: " + list.error().Text());
    for (auto& r : *list) service.AddRepository(std::move(r));
  }
  // When no reply option was given, nullopt is passed, which lets the store answer.
  service.SetReplyForAll(all);
  if (auto err = service.Start()) return usage(err.Text());
  if (!port_file.empty()) {
    // The port is written only after Start, because Port is 0 before then.
    if (auto err = pelmisto::core::WriteFileAtomic(port_file, std::to_string(service.Port()), 0644)) {
      return usage(err.Text());
    }
  }
  // std::endl flushes, so a parent reading this through a pipe gets the port at once.
  std::cout << service.Port() << std::endl;
  char buf[256];
  // Input is discarded; the loop ends at end of file or on a read error, so closing stdin shuts
  // the service down.
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  // Wakes any delayed or stalled handlers and joins the server thread before exiting.
  service.Stop();
  return 0;
}
